#include "setup/keygen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/common/atomic_file.h"

namespace rerudad::setup {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) out += "<exit " + std::to_string(status) + ">";
  return out;
}

class KeygenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("rerudad-keygen-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    dir_ = (root_ / "conf").string();
    key_ = dir_ + "/snowflake_key.p8";
  }
  void TearDown() override { fs::remove_all(root_); }
  unsigned mode(const std::string& path) const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path root_;
  std::string dir_;
  std::string key_;
};

TEST_F(KeygenTest, WritesAPrivatePkcs8KeyAndTheStatementForItsPublicKey) {
  std::ostringstream out;
  auto path = Keygen(dir_, "", false, out);
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, key_);
  EXPECT_EQ(mode(key_), 0600u);
  EXPECT_EQ(mode(dir_), 0700u);
  const std::string pem = corvane::files::read_file(key_).value();
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(run("openssl pkey -in " + key_ + " -check -noout 2>&1"), "Key is valid\n");
  EXPECT_NE(run("openssl pkey -in " + key_ + " -text -noout").find("2048 bit"), std::string::npos);

  const std::string public_b64 =
      run("openssl pkey -in " + key_ + " -pubout -outform DER | base64 -w0");
  EXPECT_EQ(out.str(),
            "Private key: " + key_ +
                " (only you can read it; it never leaves this machine)\n\n"
                "Register the public key in Snowflake (or paste it into the Corvane Rerudads "
                "install\npanel, which shows the full SQL):\n\n  ALTER USER <rerudad service "
                "user> SET RSA_PUBLIC_KEY = '" +
                public_b64 + "';\n\n");
}

TEST_F(KeygenTest, KeepsAnExistingKeyUnlessForcedAndReplacesItWhole) {
  std::ostringstream out;
  ASSERT_TRUE(Keygen(dir_, "RERUDAD_SVC", false, out).has_value());
  EXPECT_NE(out.str().find("ALTER USER RERUDAD_SVC SET RSA_PUBLIC_KEY = '"), std::string::npos);
  const std::string first = corvane::files::read_file(key_).value();

  auto again = Keygen(dir_, "", false, out);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, key_ + ": File exists (use --force to replace it)");
  EXPECT_EQ(corvane::files::read_file(key_).value(), first);

  ::chmod(key_.c_str(), 0644);  // an old key someone loosened
  auto forced = Keygen(dir_, "", true, out);
  ASSERT_TRUE(forced.has_value()) << forced.error().message;
  const std::string second = corvane::files::read_file(key_).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(mode(key_), 0600u) << "a replaced key is owner-only again";
  EXPECT_EQ(run("openssl pkey -in " + key_ + " -check -noout 2>&1"), "Key is valid\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"snowflake_key.p8"}) << "no temporary left";
}

TEST_F(KeygenTest, ADirectoryThatCannotBeMadeIsReported) {
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "x";
  std::ostringstream out;
  auto r = Keygen((root_ / "file" / "sub").string(), "", false, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("mkdir "), std::string::npos) << r.error().message;
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace rerudad::setup

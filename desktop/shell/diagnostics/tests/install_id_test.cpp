/*
 * Checks install ids through the public functions and the `desktop-install-id` file they leave in
 * a temporary directory. The tests that loop over file contents or answers give each row a new
 * TempDir, so no stored id reaches the next row. A newly made id cannot be known beforehand, so
 * is_made_id checks its form instead. File and return value are compared separately, since a right
 * answer could hide a wrong file.
 */
#include "corvane/shell/diagnostics/install_id.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Also has the form of a made id: character 14 is 4 and character 19 is 9.
constexpr char kId[] = "3f2b8c1d-4e5f-4a6b-9c7d-0e1f2a3b4c5d";

// The temporary stream closes at the end of the statement, so the bytes can be read by the next
// one; binary mode keeps "\r\n" as it is.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A made id: the RFC 4122 version digit 4 and a variant digit of 8, 9, a or b.
bool is_made_id(const std::string& id) {
  // Validity comes first: it guarantees 36 characters before positions 14 and 19 are read.
  return is_valid_install_id(id) && id[14] == '4' &&
         std::string("89ab").find(id[19]) != std::string::npos;
}

// The rows with groups of 9 and 3 and with an empty piece still have 36 characters, so a check of
// length alone would let them through. The row of zeros is valid although its version digit is 0:
// validity asks for less than is_made_id does.
TEST(InstallIdTest, ValidFormsAreExactlyFiveLowerCaseHexGroups) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {kId, true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"3F2B8C1D-4E5F-4A6B-9C7D-0E1F2A3B4C5D", false},
      {"{3f2b8c1d-4e5f-4a6b-9c7d-0e1f2a3b4c5d}", false},
      {"3f2b8c1d-4e5f-4a6b-9c7d-0e1f2a3b4c5", false},     // 35 characters
      {"3f2b8c1d-4e5f-4a6b-9c7d-0e1f2a3b4c5d\n", false},  // no trimming here
      {" 3f2b8c1d-4e5f-4a6b-9c7d-0e1f2a3b4c5d", false},
      {"3f2b8c1d4-e5f-4a6b-9c7d-0e1f2a3b4c5d", false},   // groups 9 and 3
      {"3f2b8c1d-4e5f-4a6b-9c7d-0e1f-2a3b4c5d", false},  // six pieces
      {"3f2b8c1d-4e5f-4a6b-9c7d0e1f2a3b4c5d", false},    // four pieces
      {"3f2b8c1d--4e5f-4a6b-9c7d-0e1f2a3b4c5", false},   // an empty piece
      {"3f2b8c1d-4e5f-4a6b-9c7d-0e1f2a3b4c5g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_install_id(c.text), c.valid) << c.text;
}

TEST(InstallIdTest, HexAndMadeIdsCarryTheVersionAndVariant) {
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  // Zeros and ones together show which bits are forced. Byte 6 becomes 40 or 4f, its upper four
  // bits fixed at 0100, and byte 8 becomes 80 or bf, its top two bits fixed at 10; the other bits
  // come through unchanged.
  EXPECT_EQ(format_install_id(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(format_install_id(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

// Blanks around a stored id are tolerated here although is_valid_install_id refuses them, so the
// reader has to drop them before the check. Upper case and braces are not repaired: such a file
// gets a new id.
TEST(InstallIdTest, TheFileIsKeptWhenValidAndReplacedOtherwise) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool kept;
  } cases[] = {
      {"valid", std::string(kId), true},
      {"valid with a line break", std::string(kId) + "\n", true},
      {"surrounded by blanks", "  " + std::string(kId) + " \r\n", true},
      {"upper case", "3F2B8C1D-4E5F-4A6B-9C7D-0E1F2A3B4C5D", false},
      {"braces", "{" + std::string(kId) + "}", false},
      {"35 characters", std::string(kId).substr(0, 35), false},
      {"torn write", std::string(kId).substr(0, 20), false},
      {"not UTF-8", std::string(kId) + "\xff", false},
      {"empty", "", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "desktop-install-id";
    // The "missing" row writes nothing, while "empty" leaves a file of zero bytes; both must lead
    // to a new id.
    if (c.content) write(file, *c.content);
    const std::string id = current_install_id(dir.path());
    if (c.kept) {
      EXPECT_EQ(id, kId);
      EXPECT_EQ(dir.read("desktop-install-id"), *c.content);  // not rewritten
    } else {
      EXPECT_TRUE(is_made_id(id)) << id;
      EXPECT_EQ(dir.read("desktop-install-id"), id);  // the 36 characters, no line break
      EXPECT_EQ(current_install_id(dir.path()), id);  // and used from then on
    }
  }
}

TEST(InstallIdTest, MadeIdsDifferAndAnUnwritableDirectoryStillGivesOne) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // A new directory in each round forces a new id; a shared one would return the first id again.
    TempDir dir;
    const std::string id = current_install_id(dir.path());
    EXPECT_TRUE(is_made_id(id)) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so a size of 20 means that all ids differ.
  EXPECT_EQ(ids.size(), 20u);
  TempDir dir;
  const fs::path missing = dir / "no-such-dir";
  const std::string first = current_install_id(missing);
  EXPECT_TRUE(is_made_id(first));
  EXPECT_NE(current_install_id(missing), first);  // nothing stored, so the next one is new
}

TEST(InstallIdTest, ThreadsReadingFirstTogetherAgreeOnOneId) {
  TempDir dir;
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the first thread starts, so the references stay valid, and
  // each thread writes its own element without a lock. The joins come before the elements are
  // read.
  for (auto& s : seen) threads.emplace_back([&] { s = current_install_id(dir.path()); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(dir.read("desktop-install-id"), seen[0]);
  // A partial file left here would mean that a write was not carried through to the end.
  EXPECT_FALSE(fs::exists(dir / "desktop-install-id.partial"));
}

// The line break row holds a JSON escape that parses to a real line break: an id from the backend
// is not trimmed as the file's content is.
TEST(InstallIdTest, OnlyAValidBackendIdInsideDataIsAdopted) {
  constexpr char kOld[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  const struct {
    const char* name;
    std::optional<std::string> body;
    bool adopted;
  } cases[] = {
      {"valid", R"({"success":true,"data":{"install_id":")" + std::string(kId) + R"("}})", true},
      {"no body", std::nullopt, false},
      {"not JSON", "{", false},
      {"id not inside data", R"({"install_id":")" + std::string(kId) + R"("})", false},
      {"data not an object", R"({"data":[1]})", false},
      {"id null", R"({"data":{"install_id":null}})", false},
      {"id a number", R"({"data":{"install_id":7}})", false},
      {"id upper case", R"({"data":{"install_id":"3F2B8C1D-4E5F-4A6B-9C7D-0E1F2A3B4C5D"}})", false},
      {"id with a line break", R"({"data":{"install_id":")" + std::string(kId) + R"(\n"}})", false},
      {"body an array", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A valid id is stored first, so a refused body must leave it both in the file and in use. An
    // invalid one would be replaced by current_install_id and hide the difference.
    write(dir / "desktop-install-id", kOld);
    EXPECT_EQ(adopt_install_id_from_status(dir.path(), c.body), c.adopted);
    EXPECT_EQ(dir.read("desktop-install-id"), c.adopted ? kId : kOld);
    EXPECT_EQ(current_install_id(dir.path()), c.adopted ? kId : kOld);
  }
}

}  // namespace
}  // namespace corvane::desktop

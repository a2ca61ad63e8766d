#include "corvane/shell/diagnostics/report_post.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_https.h"

namespace corvane::desktop {
namespace {

constexpr char kPath[] = "/api/desktop/startup-failures";
constexpr char kId[] = "3f2b8c1d-4e5f-4a6b-9c7d-0e1f2a3b4c5d";

class ReportPostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }
  PostOptions trusted() const {
    PostOptions o;
    o.ca_file = server_.ca_file().string();
    return o;
  }
  std::string url() const { return server_.base_url() + kPath; }
  void answer(const nlohmann::json& a) {
    server_.set_routes({{std::string("POST ") + kPath, nlohmann::json::array({a})}});
  }
  testing::FakeHttps server_;
};

TEST_F(ReportPostTest, SendsTheHeadersAndBodyAndAnswersTheStatus) {
  for (int status : {200, 204, 400, 413, 422, 500, 503}) {
    answer({{"status", status}, {"body", "ignored"}});
    auto got = post_startup_report(url(), R"({"reason":"spawn_failed"})", kId, trusted());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, status);
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 7u);
  const auto& r = requests.back();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], kPath);
  EXPECT_EQ(r["body"], R"({"reason":"spawn_failed"})");
  EXPECT_EQ(r["headers"]["X-Corvane-Install-Id"], kId);
  EXPECT_EQ(r["headers"]["User-Agent"], "corvane-desktop/0.2.30");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
}

TEST_F(ReportPostTest, ARedirectIsAnAnswerNotFollowed) {
  answer({{"status", 307}, {"headers", {{"Location", server_.base_url() + "/elsewhere"}}}});
  auto got = post_startup_report(url(), "{}", kId, trusted());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 307);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ReportPostTest, TransportFailuresAnswerTheErrorText) {
  {
    SCOPED_TRACE("a certificate from a CA that is not trusted");
    PostOptions wrong;
    wrong.ca_file = server_.other_ca_file().string();
    auto got = post_startup_report(url(), "{}", kId, wrong);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("certificate"), std::string::npos) << got.error();
  }
  {
    SCOPED_TRACE("the system's roots do not know the test CA");
    auto got = post_startup_report(url(), "{}", kId, PostOptions{});
    EXPECT_FALSE(got);
  }
  {
    SCOPED_TRACE("plain http is never spoken");
    testing::FakeHttps plain(false);
    ASSERT_TRUE(plain.ok());
    auto got = post_startup_report(plain.base_url() + kPath, "{}", kId, trusted());
    EXPECT_FALSE(got);
    EXPECT_TRUE(plain.requests().empty());
  }
  {
    SCOPED_TRACE("a server that accepts but answers too late");
    answer({{"status", 200}, {"delay", 5}});
    PostOptions quick = trusted();
    quick.total_timeout = std::chrono::milliseconds(700);
    auto got = post_startup_report(url(), "{}", kId, quick);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
  }
  {
    SCOPED_TRACE("nobody listening");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);  // bound, never listening: the port refuses
    auto got = post_startup_report(
        "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + kPath, "{}", kId, trusted());
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().empty());
  }
  {
    SCOPED_TRACE("not a URL");
    auto got = post_startup_report("https://", "{}", kId, trusted());
    EXPECT_FALSE(got);
  }
}

TEST(ReportPostOptionsTest, SslCertFileNamesTheTrustedRoots) {
  auto env = [](std::optional<std::string> v) {
    return [v](std::string_view name) -> std::optional<std::string> {
      return name == "SSL_CERT_FILE" ? v : std::nullopt;
    };
  };
  EXPECT_EQ(post_options_from_env(env("/tmp/ca.pem")).ca_file, "/tmp/ca.pem");
  EXPECT_EQ(post_options_from_env(env("")).ca_file, std::nullopt);
  EXPECT_EQ(post_options_from_env(env(std::nullopt)).ca_file, std::nullopt);
}

}  // namespace
}  // namespace corvane::desktop

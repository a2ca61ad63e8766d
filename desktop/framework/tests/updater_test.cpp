/*
 * Tests the updater up to the download: reading the server's answer, admitting endpoints and
 * building the updater from configuration. evaluate_answer takes a status and a body and yields an
 * error, no update, or an update; parse_release_document is tried on its own with bad versions.
 * Endpoint expansion and the transport check are tested as free functions, then through
 * UpdaterBuilder, where settings may load but build() still refuses them.
 */
#include "corvane/framework/updater.h"

#include <gtest/gtest.h>

namespace corvane::framework::updater {
namespace {

// As a pre-release, 2.0.1-7 ranks below 2.0.1 in semantic versioning, so the plain release counts
// as an update.
SemVer current() { return *SemVer::parse("2.0.1-7"); }

TEST(ReleaseDocument, Outcomes) {
  // With both pointers null, a row expects success without an update; a row with an error is not
  // checked any further.
  struct Case {
    const char* name;
    long status;
    std::string body;
    const char* error;    // nullptr: no error
    const char* version;  // nullptr: no update
  };
  // A bare member without comma or brace, so the text before it ends in a comma and the closing
  // brace is added after it.
  const std::string sig = R"("signature":"c2ln")";
  // A version is offered only if it is newer, and it keeps the spelling of the document, as v2.1.0
  // shows. The 404 and 500 rows report the status rather than the unusable body. When a platforms
  // object is used, it must have an entry for linux-x86_64.
  const Case cases[] = {
      {"204 is no update", 204, "", nullptr, nullptr},
      {"older version", 200, R"({"version":"2.0.0","url":"https://h/a",)" + sig + "}", nullptr,
       nullptr},
      {"same version", 200, R"({"version":"2.0.1-7","url":"https://h/a",)" + sig + "}", nullptr,
       nullptr},
      {"release after the pre-release", 200,
       R"({"version":"2.0.1","url":"https://h/a",)" + sig + "}", nullptr, "2.0.1"},
      {"leading v", 200, R"({"version":"v2.1.0","url":"https://h/a",)" + sig + "}", nullptr,
       "v2.1.0"},
      {"platform entry", 200,
       R"({"version":"2.1.0","platforms":{"windows-x86_64":{"url":"https://h/w","signature":"w"},
           "linux-x86_64":{"url":"https://h/l","signature":"l"}}})",
       nullptr, "2.1.0"},
      {"404", 404, "", "update server answered HTTP 404", nullptr},
      {"500", 500, "{}", "update server answered HTTP 500", nullptr},
      {"not JSON", 200, "<html>", "release document: not a JSON object", nullptr},
      {"no version", 200, R"({"url":"https://h/a"})", "release document: no version", nullptr},
      {"no url", 200, R"({"version":"3.0.0",)" + sig + "}", "release document: no url", nullptr},
      {"no signature", 200, R"({"version":"3.0.0","url":"https://h/a"})",
       "release document: no signature", nullptr},
      {"no entry for this platform", 200,
       R"({"version":"3.0.0","platforms":{"windows-x86_64":{"url":"https://h/w","signature":"w"}}})",
       "release document: no platform linux-x86_64", nullptr},
  };
  for (const auto& c : cases) {
    auto r = evaluate_answer(c.status, c.body, current(), "2.0.1-7");
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    if (!c.version) {
      EXPECT_FALSE(r->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->version, c.version);
    EXPECT_EQ((*r)->current_version, "2.0.1-7");
  }
  auto r = evaluate_answer(200,
                           R"({"version":"2.1.0","notes":"N","pub_date":"2026-01-01T00:00:00Z",
          "platforms":{"linux-x86_64":{"url":"https://h/l","signature":"l"}}})",
                           current(), "2.0.1-7");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->download_url, "https://h/l");
  EXPECT_EQ((*r)->signature, "l");
  EXPECT_EQ((*r)->notes, "N");
  EXPECT_EQ((*r)->pub_date, "2026-01-01T00:00:00Z");
}

TEST(ReleaseDocument, VersionsMustBeBoundedSemvers) {
  // Versions end up in file names and in the window.
  for (const std::string bad :
       {std::string("../../evil"), std::string("3.0.0/../../x"),
        std::string("3.0.0-") + std::string(70, 'a'), std::string(""), std::string("3.0")}) {
    // Built through the JSON library so that an odd version is quoted correctly and the refusal is
    // about the version, not broken JSON.
    const std::string doc =
        nlohmann::json{{"version", bad}, {"url", "https://h/a"}, {"signature", "s"}}.dump();
    auto r = parse_release_document(doc, current(), "2.0.1-7");
    EXPECT_FALSE(r.has_value()) << bad;
  }
  // 6 characters plus 58 make 64, which is accepted; the long one refused above has 6 plus 70, or
  // 76.
  EXPECT_TRUE(parse_feed_version("3.0.0-" + std::string(58, 'a')).has_value());
}

TEST(UpdaterEndpoints, PlaceholdersAndTransport) {
  EXPECT_EQ(expand_endpoint("http://127.0.0.1:9/api/desktop/update/{{target}}/{{arch}}/"
                            "{{current_version}}?t={{target}}",
                            "2.0.1-7"),
            "http://127.0.0.1:9/api/desktop/update/linux/x86_64/2.0.1-7?t=linux");
  struct Case {
    const char* url;
    bool insecure_ok;
    bool admitted;
  };
  const Case cases[] = {
      {"https://downloads.example/latest.json", false, true},
      {"http://127.0.0.1:8000/x", true, true},
      {"http://127.9.8.7/x", true, true},
      {"http://LOCALHOST:1/x", true, true},
      {"http://[::1]:1/x", true, true},
      {"http://127.0.0.1:8000/x", false, false},
      // The insecure switch admits plain http to this machine only.
      {"http://downloads.example/x", true, false},
      {"http://127.0.0.1.evil.example/x", true, false},
      {"http://10.0.0.1/x", true, false},
      {"ftp://127.0.0.1/x", true, false},
      {"not a url", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admit_transport(c.url, c.insecure_ok).has_value(), c.admitted) << c.url;
  }
  EXPECT_FALSE(is_loopback_host("https://127.0.0.1.nip.example/"));
  EXPECT_FALSE(is_loopback_host("file:///etc/passwd"));
}

TEST(UpdaterBuilder, FromConfigurationHeadersAndBuild) {
  nlohmann::json plugins = {{"updater",
                             {{"endpoints", {"http://downloads.example/latest.json"}},
                              {"dangerousInsecureTransportProtocol", true}}}};
  // from_config accepts an endpoint that build() will refuse: the transport check comes at build
  // time, and the insecure switch does not help a host that is not local.
  auto b = UpdaterBuilder::from_config(plugins, "2.0.1-7");
  ASSERT_TRUE(b.has_value()) << b.error().message;
  auto built = b->build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message,
            "insecure transport refused for http://downloads.example/latest.json");

  ASSERT_TRUE(b->set_endpoints({"http://127.0.0.1:1/{{target}}"}));
  EXPECT_TRUE(b->build().has_value());
  EXPECT_FALSE(b->set_endpoints({"::"}).has_value());

  EXPECT_TRUE(b->header("X-Corvane-Desktop-Key", "abc").has_value());
  // Neither of these two is stored, so the count below stays at one. The first has a space in its
  // name, the second a line break in its value that would begin a new header line.
  EXPECT_FALSE(b->header("Bad Name", "x").has_value());
  EXPECT_FALSE(b->header("X-Key", "a\r\nInjected: 1").has_value());
  EXPECT_EQ(b->settings().headers.size(), 1u);

  EXPECT_FALSE(UpdaterBuilder::from_config(nlohmann::json::object(), "1.0.0").has_value());
  auto no_endpoints = UpdaterBuilder::from_config({{"updater", nlohmann::json::object()}}, "1.0.0");
  ASSERT_TRUE(no_endpoints.has_value());
  // An empty updater section loads while a missing one fails, so the lack of endpoints shows up
  // only at build().
  EXPECT_EQ(no_endpoints->build().error().message, "no updater endpoints configured");
}

}  // namespace
}  // namespace corvane::framework::updater

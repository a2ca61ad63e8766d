/*
 * Checks that an update archive is accepted only with a matching minisign signature whose trusted
 * comment names the announced version. The fixture signs one fixed archive with a fresh key pair,
 * wraps the public key in plugin settings and hands both to verify_update_signature, while the
 * last two tests call the parsers directly. Refusals are compared by their exact message, which
 * shows at which stage the input was turned down. Key and signature both travel as base64 of the
 * whole minisign text, comment lines included.
 */
#include "corvane/shell/updater/update_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "corvane/common/encoding.h"
#include "corvane/config/app_context.h"
#include "corvane/framework/minisign.h"
#include "minisign_tool.h"

namespace corvane::desktop {
namespace {

using testing::MinisignTool;

// The length is given because the text holds a NUL, where the plain constructor would stop: 15
// characters, 3 raw bytes and 6 more characters make 24. With the 5000 letters the archive is 5024
// bytes.
const std::string kArchive =
    std::string("update archive \x00\x01\xff bytes", 24) + std::string(5000, 'z');

// The key sits at updater.pubkey. The argument is passed on as it is, so tests can also put broken
// text there.
nlohmann::json plugins_with_key(const std::string& pubkey_b64) {
  return {{"updater", {{"pubkey", pubkey_b64}}}};
}

std::string b64(const std::string& s) { return encoding::base64_encode(s); }

class UpdateSignatureTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without a key
  // pair.
  void SetUp() override { ASSERT_TRUE(tool_.ok()) << "minisign could not make a key pair"; }

  // Signs and verifies with the same key pair, leaving the two version texts as the only thing
  // that can disagree.
  Result<void> check(const std::string& trusted_comment, const std::string& announced,
                     bool legacy = false) {
    std::string sig = tool_.sign(kArchive, trusted_comment, legacy);
    // ASSERT_FALSE would not compile here, since it returns without a value; an empty signature is
    // reported and the check goes on.
    EXPECT_FALSE(sig.empty());
    return verify_update_signature(plugins_with_key(tool_.public_key_b64()), kArchive, b64(sig),
                                   announced);
  }

  MinisignTool tool_;
};

// Every leading "v" is dropped on both sides before comparing: announced "vv1.4.0" and signed
// "v1.4.0" both become "1.4.0".
TEST_F(UpdateSignatureTest, AcceptsBothAlgorithmsAndStripsLowerCaseV) {
  for (bool legacy : {false, true}) {
    for (const char* announced : {"1.4.0", "vv1.4.0", "v1.4.0"}) {
      auto r = check("timestamp:1700000000\tfile:corvane-1.4.0.tar.gz\tversion:v1.4.0", announced,
                     legacy);
      // The message after << is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(r.has_value()) << "legacy=" << legacy << " announced=" << announced << ": "
                                 << r.error().message;
    }
  }
}

// The comment is split at tabs only, and the first field starting with exactly "version:" decides.
// So "x version:1.4.0" names no version, a later duplicate is ignored, and a trailing space or a
// capital V counts as a difference. An empty "version:" still names a version, one that matches
// nothing here. Messages quote both texts as given, before any "v" is dropped.
TEST_F(UpdateSignatureTest, VersionRuleOnTheTrustedComment) {
  struct Case {
    const char* comment;
    const char* announced;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"timestamp:1\tfile:a\tversion:1.5.0", "1.4.0",
       "signed for version 1.5.0, announced as 1.4.0"},
      {"timestamp:1\tfile:a\tversion:v1.4.0", "V1.4.0",
       "signed for version v1.4.0, announced as V1.4.0"},
      {"timestamp:1\tversion:1.4.0 ", "1.4.0", "signed for version 1.4.0 , announced as 1.4.0"},
      {"version:1.3.0\tversion:1.4.0", "1.4.0", "signed for version 1.3.0, announced as 1.4.0"},
      {"version:1.4.0\tversion:1.3.0", "1.4.0", nullptr},
      {"timestamp:1\tVersion:1.4.0", "1.4.0", "the signature names no version"},
      {"timestamp:1\tfile:a", "1.4.0", "the signature names no version"},
      {"", "1.4.0", "the signature names no version"},
      {"a\tversion:", "1.4.0", "signed for version , announced as 1.4.0"},
      {"x version:1.4.0", "1.4.0", "the signature names no version"},
  };
  for (const auto& c : cases) {
    auto r = check(c.comment, c.announced);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.comment << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.comment;
      EXPECT_EQ(r.error().message, c.error) << c.comment;
    }
  }
}

TEST_F(UpdateSignatureTest, RefusesTamperedArchiveKeyAndComment) {
  const std::string comment = "timestamp:1\tfile:a\tversion:1.4.0";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = tool_.sign(kArchive, comment, legacy);
    ASSERT_FALSE(sig.empty());
    const auto plugins = plugins_with_key(tool_.public_key_b64());

    // One byte of the archive changed.
    std::string changed = kArchive;
    // Byte 2512 of 5024 lies among the letters, so 'z' (0x7a) becomes '{' (0x7b) and the length
    // stays the same.
    changed[changed.size() / 2] ^= 0x01;
    auto r = verify_update_signature(plugins, changed, b64(sig), "1.4.0");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "signature: the data does not match the signature");

    // Another key pair's public key.
    MinisignTool other;
    ASSERT_TRUE(other.ok());
    // The key id stored in the signature differs from this key's, which gives a message of its own
    // instead of a failed match.
    r = verify_update_signature(plugins_with_key(other.public_key_b64()), kArchive, b64(sig),
                                "1.4.0");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "signature: made by a different key");

    // Another key's bytes under the signer's key id: the Ed25519 check itself must refuse.
    auto own = framework::minisign::parse_public_key(tool_.public_key_text());
    auto foreign = framework::minisign::parse_public_key(other.public_key_text());
    ASSERT_TRUE(own && foreign);
    // A minisign public key is 42 bytes: the algorithm "Ed", an 8-byte key id and the 32-byte key.
    // Public keys carry "Ed" for both signature algorithms, so this one serves both rounds of the
    // loop.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(own->key_id.data()), own->key_id.size());
    raw.append(reinterpret_cast<const char*>(foreign->key.data()), foreign->key.size());
    const std::string forged_key = "untrusted comment: forged\n" + b64(raw) + "\n";
    r = verify_update_signature(plugins_with_key(b64(forged_key)), kArchive, b64(sig), "1.4.0");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "signature: the data does not match the signature");

    // The trusted comment altered to name another version: the global signature fails.
    std::string altered = sig;
    auto at = altered.find("version:1.4.0");
    ASSERT_NE(at, std::string::npos);
    // Both version fields are 13 characters long. The announced version is changed to 1.9.9 as
    // well, so the version rule would be met and only the global signature, which covers the
    // trusted comment, can refuse.
    altered.replace(at, 13, "version:1.9.9");
    r = verify_update_signature(plugins, kArchive, b64(altered), "1.9.9");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "signature: the trusted comment does not match its global signature");
  }
}

// Each case spoils one input and leaves the other good, so the message belongs to that fault. A
// missing table, section or string key all count as no key configured. Bad base64 and bytes that
// are not UTF-8 share one message, and text that decodes but has the wrong form gets the parser's
// own.
TEST_F(UpdateSignatureTest, ConfigurationAndEncodingFailures) {
  const std::string sig = b64(tool_.sign(kArchive, "version:1.4.0"));
  const std::string key = tool_.public_key_b64();
  struct Case {
    const char* name;
    nlohmann::json plugins;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"no plugin table", nullptr, sig, "no updater public key configured"},
      {"no updater section",
       {{"deep-link", nlohmann::json::object()}},
       sig,
       "no updater public key configured"},
      {"updater not an object", {{"updater", "x"}}, sig, "no updater public key configured"},
      {"pubkey not a string",
       {{"updater", {{"pubkey", 7}}}},
       sig,
       "no updater public key configured"},
      {"key not base64", plugins_with_key("not base64!"), sig, "undecodable key or signature"},
      {"key not UTF-8", plugins_with_key(b64("\xff\xfe key")), sig, "undecodable key or signature"},
      {"signature not base64", plugins_with_key(key), "%%%", "undecodable key or signature"},
      {"signature not UTF-8", plugins_with_key(key), b64("\xc3\x28"),
       "undecodable key or signature"},
      {"key text not a key", plugins_with_key(b64("untrusted comment: x\nAAAA\n")), sig,
       "invalid public key: key line is not a key"},
      {"signature text cut short", plugins_with_key(key), b64("untrusted comment: x\n"),
       "invalid signature: expected four lines"},
  };
  for (const auto& c : cases) {
    auto r = verify_update_signature(c.plugins, kArchive, c.signature, "1.4.0");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST_F(UpdateSignatureTest, ParsersAcceptCrLfAndAMissingFinalLineEnd) {
  std::string sig = tool_.sign(kArchive, "version:1.4.0");
  ASSERT_FALSE(sig.empty());
  std::string crlf;
  for (char ch : sig) {
    // Turns each "\n" into "\r\n". The version is the end of the trusted comment, so a "\r" left
    // on that line would be read as part of it: "1.4.0\r" is not "1.4.0".
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  std::string key = tool_.public_key_text();
  while (!key.empty() && key.back() == '\n') key.pop_back();
  // The second form only loses its last character, the final line end; the key above has lost its
  // own too.
  for (const std::string& s : {crlf, sig.substr(0, sig.size() - 1)}) {
    auto r = verify_update_signature(plugins_with_key(b64(key)), kArchive, b64(s), "1.4.0");
    EXPECT_TRUE(r.has_value()) << r.error().message;
  }
}

// Parsing checks form alone, so filler letters can stand for key ids and signatures. Each text
// breaks one rule of the four-line layout.
TEST(MinisignParse, RefusesMalformedTexts) {
  using framework::minisign::parse_signature;
  // Algorithm, 8-byte key id and 64-byte signature: 2 + 72 = 74 bytes. The malformed cases below
  // are one byte short, with 71 after the algorithm or 63 in the global signature.
  const std::string sig_line = b64("ED" + std::string(72, 'a'));
  const std::string global = b64(std::string(64, 'g'));
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n" + global + "\nextra\n",
       "invalid signature: expected four lines"},
      {"comment: x\n" + sig_line + "\ntrusted comment: t\n" + global,
       "invalid signature: first line is not an untrusted comment"},
      {"untrusted comment: x\n" + b64("EX" + std::string(72, 'a')) + "\ntrusted comment: t\n" +
           global,
       "invalid signature: unsupported algorithm"},
      {"untrusted comment: x\n" + b64("ED" + std::string(71, 'a')) + "\ntrusted comment: t\n" +
           global,
       "invalid signature: signature line is malformed"},
      {"untrusted comment: x\n" + sig_line + "\ncomment: t\n" + global,
       "invalid signature: third line is not a trusted comment"},
      {"untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n" + b64(std::string(63, 'g')),
       "invalid signature: global signature is malformed"},
  };
  for (const auto& c : cases) {
    auto r = parse_signature(c.text);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // The length is right, 2 + 40 = 42 bytes, so the refusal comes from the algorithm "EX".
  auto key = framework::minisign::parse_public_key("untrusted comment: k\n" +
                                                   b64("EX" + std::string(40, 'k')) + "\n");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message, "invalid public key: unsupported algorithm");
}

// Guards the key the application is built with: if it could not be decoded or parsed, every update
// checked against it would be refused. This shows its form only, not which secret key it belongs
// to.
TEST(MinisignParse, BuiltInUpdateKeyIsAMinisignPublicKey) {
  auto plugins = config::builtin_plugin_settings();
  auto text = encoding::base64_decode(plugins["updater"]["pubkey"].get<std::string>());
  ASSERT_TRUE(text.has_value());
  auto key = framework::minisign::parse_public_key(*text);
  EXPECT_TRUE(key.has_value()) << key.error().message;
}

}  // namespace
}  // namespace corvane::desktop

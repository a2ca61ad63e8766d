/*
 * Decides whether an archive's signature holds and was made for the announced version. Key and
 * signature both arrive as base64 around minisign text, so each is decoded and then parsed before
 * the archive is checked. The version comes from the signature's trusted comment, which is read
 * only once the check has passed. The first failing step returns its message and the later ones do
 * not run.
 */
#include "corvane/shell/updater/update_signature.h"

#include <optional>

#include <fmt/format.h>

#include "corvane/common/encoding.h"
#include "corvane/common/utf8.h"
#include "corvane/framework/minisign.h"

namespace corvane::desktop {
namespace {

constexpr std::string_view kUndecodable = "undecodable key or signature";

// Bad base64 and decoded bytes that are not UTF-8 give the same empty result, which callers report
// as kUndecodable.
std::optional<std::string> decode_text(std::string_view b64) {
  auto raw = encoding::base64_decode(b64);
  if (!raw || !utf8::is_valid(*raw)) return std::nullopt;
  return raw;
}

// Drops each leading "v", so "v1.2.0" and "1.2.0" compare equal; a capital "V" stays and makes
// them differ.
std::string_view strip_lower_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// The text after "version:" of the first tab-separated field that starts with it.
std::optional<std::string_view> signed_version(std::string_view comment) {
  constexpr std::string_view kPrefix = "version:";
  // For "timestamp:1\tversion:1.2.0" the first field ends at the tab at 11, the search goes on
  // from 12 and "1.2.0" is returned. The result is a view into `comment`, so it must not outlive
  // that text.
  std::size_t start = 0;
  while (true) {
    std::size_t tab = comment.find('\t', start);
    std::string_view field =
        comment.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (field.starts_with(kPrefix)) return field.substr(kPrefix.size());
    if (tab == std::string_view::npos) return std::nullopt;
    start = tab + 1;
  }
}

}  // namespace

Result<void> verify_update_signature(const nlohmann::json& plugins, std::string_view archive,
                                     std::string_view signature_text,
                                     std::string_view announced_version) {
  const nlohmann::json* pubkey = nullptr;
  // A missing section, or a key that is not a string, leaves `pubkey` null and gives one message
  // for each such case.
  if (plugins.is_object()) {
    auto section = plugins.find("updater");
    if (section != plugins.end() && section->is_object()) {
      auto key = section->find("pubkey");
      if (key != section->end() && key->is_string()) pubkey = &*key;
    }
  }
  if (!pubkey) return fail("no updater public key configured");

  auto key_text = decode_text(pubkey->get_ref<const std::string&>());
  if (!key_text) return fail(std::string(kUndecodable));
  auto key = framework::minisign::parse_public_key(*key_text);
  if (!key) return fail(key.error());

  auto sig_text = decode_text(signature_text);
  if (!sig_text) return fail(std::string(kUndecodable));
  auto sig = framework::minisign::parse_signature(*sig_text);
  if (!sig) return fail(sig.error());

  if (auto ok = framework::minisign::verify(*key, *sig, archive); !ok) {
    return fail(fmt::format("signature: {}", ok.error().message));
  }

  auto version = signed_version(sig->trusted_comment);
  if (!version) return fail("the signature names no version");
  // Without this comparison a correctly signed archive of another release would pass under the
  // announced version.
  if (strip_lower_v(*version) != strip_lower_v(announced_version)) {
    return fail(fmt::format("signed for version {}, announced as {}", *version, announced_version));
  }
  return {};
}

}  // namespace corvane::desktop

/*
 * Holds the texts of the redaction patterns and hands out their compiled forms by index or by
 * name. The accessors keep patterns in function-local statics, so these compile on first call,
 * once even with several threads, and the same object is returned each time. Related patterns
 * share pieces of text or sit together in one struct, where asking for one compiles its siblings
 * too. A text that doesn't compile stops the process at that first call. The last function applies
 * the same once-only scheme to a different list, the system's error messages.
 */
#include "corvane/log_redaction/patterns.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace corvane::log_redaction {
namespace {

// The opening and closing encapsulation boundaries of a PEM private key.
#define CORVANE_KEY_BEGIN "-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----"
#define CORVANE_KEY_END "-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----"

// The secret-bearing key names shared by the two value-end patterns.
constexpr std::string_view kSecretNames =
    R"((?i:(?:[A-Za-z0-9_][A-Za-z0-9_.-]*)?(?:password|passwd|pwd|secret|token|passphrase|credentials?|signature|api[_-]?key|apikey|(?:access|private|account|encryption|master|signing|hmac|auth|ssh|session|priv|subscription)[_-]?key)(?:[_-]?(?:\d+|b64|base64|enc|value|prod\w*))?))";

// Builds the alternatives that end an unquoted or quoted value: a quote, escaped or not; blanks
// and a name with =; or blanks and a secret-bearing name, quoted or bare, with = or a colon. After
// such a name the colon counts only before a blank, quote, backslash or the end, so " token: x"
// ends a value but " token:8080" doesn't. A plain " note: x" isn't an end here either; the variant
// that puts ": |" in front of this text does stop there.
std::string value_end_text() {
  std::string t = R"(\\?"|[ \t]+\(?[A-Za-z_][\w.-]*=|[ \t]+\\?["'])";
  t += kSecretNames;
  t += R"(\\?["'][ \t]*[:=](?:[ \t"'\\]|$)|[ \t]+)";
  t += kSecretNames;
  t += R"([ \t]*(?:=|:(?:[ \t"'\\]|$)))";
  return t;
}

// The alternatives sit inside one group so that the blanks in front, and the \A added for the
// anchored form, apply to all of them. Each ends in its own \b, hence its own look-ahead group, of
// which one match sets at most one. " returned 404;" matches up to the semicolon, while " returned
// 4040" doesn't match, because the fourth digit is a word character.
constexpr std::string_view kKeptEnding =
    R"([ \t]+(?:returned \d{3}\b|status(?: code)?[ :=]+\d{3}\b|HTTP \d{3}\b|Access ?Denied\b|NoSuchKey\b|NoSuchBucket\b|Not Found\b|Forbidden\b|Permission denied\b|timed out\b|failed\b))";

// A text's position here is the index that redaction_pattern takes, so inserting or moving one
// changes what callers get. The array size is fixed by the count: too few texts would still
// compile and leave empty patterns, which match everywhere. The first three cover a whole private
// key, a key whose beginning is cut off and one whose end is cut off; (?s) lets the dot cross line
// breaks, and the lazy .*? stops at the first end marker, so two keys in a row give two matches.
constexpr std::array<std::string_view, kRedactionPatternCount> kEntries = {
    "(?s)" CORVANE_KEY_BEGIN ".*?" CORVANE_KEY_END,
    "(?s)\\A.*?" CORVANE_KEY_END,
    "(?s)" CORVANE_KEY_BEGIN ".*\\z",
    R"((?i)((?:proxy-)?authorization|set-cookie|cookie|x-api-key)(\\?['"]?\s*[:=]\s*\\?['"]?)(?:[^'"\\\r\n]|\\[^'"\r\n])+)",
    R"((?i)\b(bearer)([ \t]+)[^\s])",
    R"(\b(Basic|basic)\s+([A-Za-z0-9+/]{8,}={0,2}))",
    R"([0-9+/=])",
    R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,})",
    R"(\b(?:sk-[A-Za-z0-9_-]{16,}|(?:AKIA|ASIA)[0-9A-Z]{16}|(?:ghp|gho|ghs|ghu|ghr)_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|xox[abposr]-[A-Za-z0-9-]{10,}|dapi[0-9a-f]{32}|AIza[0-9A-Za-z_-]{35}|(?:sk|rk)_live_[A-Za-z0-9]{16,}|glpat-[A-Za-z0-9_-]{20,}|hf_[A-Za-z0-9]{30,}|dose[0-9a-f]{32}|SG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}|ATATT[A-Za-z0-9_=-]{20,}|xapp-[A-Za-z0-9-]{10,}))",
    R"((hooks\.slack\.com/)services/[^\s"'<>]+)",
    R"((?i)([?&](?:sig|code)=)[^&#\s"'<>]+)",
    R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/\s:@?#]+:[^/\s?#]*@)",
    R"((?i)(\\?["']?[A-Za-z0-9_.-]*(?:password|passwd|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|private[_-]?key|passphrase|credentials?|signature|account[_-]?key|shared[_-]?access[_-]?key|subscription[_-]?key|secret[_-]?key|private[_-]?key[_-]?pem|(?:encryption|master|signing|hmac|auth|ssh|session|priv)[_-]?key)(?:[_-]?(?:\d+|b64|base64|enc|value|prod\w*))?\\?["']?\s*[:=][\s:=]*)(\\"(?:[^"\\\r\n]|\\[^"\r\n])*\\"|"(?:[^"\\\r\n]|\\[^\r\n])*"|'(?:[^'\\\r\n]|\\[^\r\n])*'|\{[^}\r\n]*\}|\((?:not set|unset|none|empty|missing)\)[^\s,;&}\]\)]*|[^\s,;&}\]\)]+))",
    R"((?:\\?"([^"\\\r\n]{1,128})\\?"|\\?'([^'\\\r\n]{1,128})\\?'|\\?["']?([A-Za-z0-9_.-]+)\\?["']?)\s*[:=][\s:=]*)",
    R"(^(\\"(?:[^"\\\r\n]|\\[^"\r\n])*\\"|"(?:[^"\\\r\n]|\\[^\r\n])*"|'(?:[^'\\\r\n]|\\[^\r\n])*'|\{[^}\r\n]*\}|\((?:not set|unset|none|empty|missing)\)[^\s,;&}\]\)]*|[^\s,;&}\]\)]+))",
    R"(password|passwd|pwd|passphrase|passkey|secret|credential|apikey|privatekey|accesskey|(?:encryption|master|signing|hmac|auth|ssh|session|priv|account|subscription|signature)key)",
    R"(\b[\w.%+-]+?(?:@|%40|\x{FF20})[^\W_][\w-]*(?:\.[\w-]+)*\.[^\W\d_]{2,}\b)",
    // Windows spells the folder in any case; the user name must go either way.
    R"(/Users/|/home/|[A-Za-z]:\\{1,2}(?i:Users)\\{1,2})",
    R"((?m)(^|[\s'"(=,\[])~/)",
    R"([A-Za-z0-9_-]{40,}={0,2})",
    R"(^(?:\x1b\[[0-9;]*m)*\[(\d{4}-\d{2}-\d{2} [\d:,.]+)\]\[(?:\x1b\[[0-9;]*m)*([A-Z]+))",
    R"re(^\{"timestamp": ?"[^"\n]*", ?"level": ?"(DEBUG|INFO|WARNING|ERROR|CRITICAL|TELEMETRY|TRACE|NOTSET)", ?"logger": ?")re",
};

// The URL pattern is its prefix (scheme, host, port, then the separator that starts the tail)
// and the tail; the prefix alone is also a pattern, whose groups are the URL pattern's.
constexpr std::string_view kUrlPrefix =
    R"(((?:<[A-Za-z_][A-Za-z0-9_+.-]*>|(?-u:\b)[A-Za-z_][A-Za-z0-9_+.-]*)://(?:<[^\s<>/]*>|\[REDACTED EMAIL\]|[^/\\\s?#"'<>]*)|(?-u:\b)[A-Za-z_][A-Za-z0-9_+.-]+:[/\\]{1,2}[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+(?::[0-9]+)?|(?-u:\b)(?i:https?|ftp|s3[an]?|gs|gcs|abfss?|wasbs?|adl|hdfs|file|az|azure|oci|r2|snow):[/\\]{1,2}[^/\\\s?#"'<>]+|(?-u:\b)[A-Za-z_][A-Za-z0-9_+.-]+:/([^/\\\s?#"'<>]+))[/\\?#])";
constexpr std::string_view kUrlTail =
    R"((?:[^\s"'<>:]+|:+[^\s"'<>:])*(?:(?:[ \t\x{a0}\x{1680}\x{2000}-\x{200a}\x{202f}\x{205f}\x{3000}]{1,3}[^\s"'<>/]+){0,6}?[ \t\x{a0}\x{1680}\x{2000}-\x{200a}\x{202f}\x{205f}\x{3000}]{1,3}[^\s"'<>/]*\.[A-Za-z][A-Za-z0-9]{1,4}\b)?)";

// The full pattern is built by joining the two texts, so a capture group added to the prefix
// shifts the numbers in both patterns alike. One added to the tail must stand before its trailing
// \b, or the translation fails.
struct UrlPatterns {
  Pattern url{"url pattern", std::string(kUrlPrefix) + std::string(kUrlTail)};
  Pattern url_prefix{"url prefix pattern", kUrlPrefix};
  // Groups: 1 is the dbfs scheme, 2 the character before an @ path, 3 the @ name and 4 the "with
  // url: " label. The \b before the label is tested only when group 4 took part, so that capture
  // must stay even if no caller reads it; without a group there the translation fails.
  Pattern hostless_path{
      "hostless path pattern",
      R"((?m)(?-u:\b)(dbfs:)/[^\s"'<>]*|(^|[\s'"(=,\[])(@(?:~|%?[A-Za-z_][\w$."]*))/[^\s"'<>]*|\b(with url: )[^\s"'<>]+)"};
  // The two placeholders contain a blank, which the character class excludes, so they need
  // alternatives of their own. Without them a match on "mailto:[REDACTED EMAIL]" would stop after
  // "[REDACTED".
  Pattern hostless_url{
      "hostless url pattern",
      R"((?i)(?-u:\b)(mailto|data|tel|sms|blob|javascript):(?:\[REDACTED EMAIL\]|\[path withheld\]|[^\s"'<>])+)"};
};
const UrlPatterns& url_patterns() {
  static const UrlPatterns p;
  return p;
}

// Both are tied to the start and end of the whole text, so they fit only when given the path of a
// link alone, without scheme or host. "/2.5/v/int_parsing" matches the first and "/e/20/abcd" the
// second; a query or fragment behind either prevents the match.
struct HelpLinks {
  Pattern pydantic{"pydantic help link", R"(^/[0-9]+\.[0-9]+/v/[a-z_]+$)"};
  Pattern sqlalchemy{"sqlalchemy help link", R"(^/e/[0-9]+/[a-z0-9]{4}$)"};
};
const HelpLinks& help_links() {
  static const HelpLinks p;
  return p;
}

// One form finds an ending at any position; the other accepts it only at the start of the text it
// is given. Since \A means the start of the whole text and not of the search position, a caller
// tests a later place by passing the rest of the text as its own view.
struct KeptEndings {
  Pattern kept{"kept ending pattern", kKeptEnding};
  Pattern anchored{"anchored kept ending pattern", std::string("\\A") + std::string(kKeptEnding)};
};
const KeptEndings& kept_endings() {
  static const KeptEndings p;
  return p;
}

}  // namespace

// The index must lie from 0 to kRedactionPatternCount - 1; it isn't checked. The first call
// compiles the whole list, whichever entry is asked for. Entries are held by pointer because a
// Pattern can be neither copied nor moved, which a vector of plain objects would require.
const Pattern& redaction_pattern(int i) {
  struct List {
    std::vector<std::unique_ptr<Pattern>> entries;
    List() {
      for (auto text : kEntries) {
        entries.push_back(std::make_unique<Pattern>("redaction pattern", text));
      }
    }
  };
  static const List list;
  return *list.entries[static_cast<size_t>(i)];
}

// Gives each pattern an accessor and a static of its own, so using one doesn't compile the others.
// The pattern text must not contain a comma outside a string literal or parentheses, since the
// preprocessor would split it into a further argument.
#define CORVANE_NAMED_PATTERN(fn, name, text) \
  const Pattern& fn() {                       \
    static const Pattern p(name, text);       \
    return p;                                 \
  }

// The parameters may be absent, so the bare reset ESC[m matches as well as ESC[1;31m. Among the
// patterns that follow, the word and key patterns start with \A and one to three blanks: they read
// the next item from the front of the given text, and a gap of four blanks gives no match.
CORVANE_NAMED_PATTERN(sgr_pattern, "sgr pattern", R"(\x1B\[[0-9;]*m)")
CORVANE_NAMED_PATTERN(line_pattern, "line pattern", R"([^\r\n]+)")
CORVANE_NAMED_PATTERN(break_pattern, "break pattern", R"([\x0B\x0C\x1C-\x1F\x{2028}\x{2029}])")
CORVANE_NAMED_PATTERN(
    secret_word_pattern, "secret word pattern",
    R"((?i)password|passwd|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|private[_-]?key|passphrase|credential|account[_-]?key|(?:encryption|master|signing|hmac|auth|ssh|session|priv)[_-]?key)")
CORVANE_NAMED_PATTERN(
    placeholder_pattern, "placeholder pattern",
    R"(\A(?:<(?:\d+ chars|\d+-char document|[A-Za-z_][A-Za-z0-9_.-]{0,63})>|\{[A-Za-z_][A-Za-z0-9_]{0,63}(?::[A-Za-z_][A-Za-z0-9_]*)?\})\z)")
CORVANE_NAMED_PATTERN(location_pattern, "location pattern", R"(^(?:[A-Za-z_<][\w<>.-]*:)?\d+$)")
CORVANE_NAMED_PATTERN(glued_field_pattern, "glued field pattern",
                      R"([,;&][ \t]*(?:[A-Za-z_][\w.-]*=|\\?["'][\w.-]+\\?["'][ \t]*:))")
CORVANE_NAMED_PATTERN(
    corvane_label_pattern, "corvane label pattern",
    R"((?i)(?:^|[^A-Za-z0-9_])(?:spec|delta|boundary|scope|rule|package|differential|stimulus|envelope|commit|revision|snapshot|collection|handoff|thread|diff|certification|graded|promotion\s+of|comparison|family|rulings?|license\s+on|fact)\s*[:=]?\s*["']?$)")
CORVANE_NAMED_PATTERN(
    prefixed_id_pattern, "prefixed id pattern",
    R"(^(?:handoff|thread|chat|run|job|task|mission|todo|project|session|flow|litellm_msg|litellm_thread|cortex|room_hive)_(?:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{32})$|^ecrv(?:_prover)?_[0-9a-f]{64}$)")
CORVANE_NAMED_PATTERN(
    hash_field_pattern, "hash field pattern",
    R"((?i)(?:^|[^A-Za-z0-9])[A-Za-z0-9_]*(?:_hash|_sha|_sha1|_sha256|_digest|sha1|sha256|digest|hash)\\?["']?\s*[:=]\s*\\?["']?$)")
CORVANE_NAMED_PATTERN(retry_fraction, "retry fraction",
                      R"(^[0-9]+(?:\.[0-9]+)?/[0-9]+(?:\.[0-9]+)?s?;$)")
CORVANE_NAMED_PATTERN(
    spaced_host_pattern, "spaced host pattern",
    R"((?:(?-u:\b)([A-Za-z_][A-Za-z0-9_+.-]*)|<[A-Za-z_][A-Za-z0-9_+.-]*>)(:/{1,2})(?:\[REDACTED(?: EMAIL)?\]@?)?([^/\\\s?#"'<>]*))")
CORVANE_NAMED_PATTERN(
    storage_uri_pattern, "storage uri pattern",
    R"((?m)(?-u:\b)(?:([A-Za-z_][A-Za-z0-9_+.-]*)://(?:<[^\s<>/]*>|\[REDACTED EMAIL\]|[^\s/"'<>]*)|(?i:https?|ftp|s3[an]?|gs|gcs|abfss?|wasbs?|adl|hdfs|file|dbfs|az|azure|oci|r2|snow):(?:[/\\]{1,2}[^\s/\\"'<>]*)?|[A-Za-z_][A-Za-z0-9_+.-]+:/([^\s/\\"'<>]+))/\[path withheld\]|<[A-Za-z_][A-Za-z0-9_+.-]*>://(?:<[^\s<>/]*>|[^\s/"'<>]*)/\[path withheld\]|(?:^|[\s'"(=,\[])@(?:~|%?[A-Za-z_][\w$."]*)/\[path withheld\])")
CORVANE_NAMED_PATTERN(word_pattern, "word pattern",
                      R"(\A[ \t\x{a0}\x{1680}\x{2000}-\x{200a}\x{202f}\x{205f}\x{3000}]{1,3}(\S+))")
CORVANE_NAMED_PATTERN(
    key_pattern, "key pattern",
    R"(\A[ \t\x{a0}\x{1680}\x{2000}-\x{200a}\x{202f}\x{205f}\x{3000}]{1,3}([^\W\d_][\w.-]*)=)")
CORVANE_NAMED_PATTERN(value_end_pattern, "", value_end_text())
CORVANE_NAMED_PATTERN(value_or_colon_end_pattern, "", ": |" + value_end_text())

const Pattern& kept_ending_pattern() { return kept_endings().kept; }
const Pattern& anchored_kept_ending_pattern() { return kept_endings().anchored; }
const Pattern& url_pattern() { return url_patterns().url; }
const Pattern& url_prefix_pattern() { return url_patterns().url_prefix; }
const Pattern& hostless_path_pattern() { return url_patterns().hostless_path; }
const Pattern& hostless_url_pattern() { return url_patterns().hostless_url; }
const Pattern& pydantic_help_link() { return help_links().pydantic; }
const Pattern& sqlalchemy_help_link() { return help_links().sqlalchemy; }

// Asking for the list compiles every pattern in it, so a bad text among them shows up in this one
// call. The patterns reached by index aren't included. A new named pattern must be added here by
// hand.
std::vector<std::pair<std::string_view, const Pattern*>> all_named_patterns() {
  return {
      {"sgr pattern", &sgr_pattern()},
      {"line pattern", &line_pattern()},
      {"break pattern", &break_pattern()},
      {"secret word pattern", &secret_word_pattern()},
      {"placeholder pattern", &placeholder_pattern()},
      {"location pattern", &location_pattern()},
      {"glued field pattern", &glued_field_pattern()},
      {"corvane label pattern", &corvane_label_pattern()},
      {"prefixed id pattern", &prefixed_id_pattern()},
      {"hash field pattern", &hash_field_pattern()},
      {"retry fraction", &retry_fraction()},
      {"spaced host pattern", &spaced_host_pattern()},
      {"kept ending pattern", &kept_ending_pattern()},
      {"anchored kept ending pattern", &anchored_kept_ending_pattern()},
      {"storage uri pattern", &storage_uri_pattern()},
      {"word pattern", &word_pattern()},
      {"key pattern", &key_pattern()},
      {"value end pattern", &value_end_pattern()},
      {"value or colon end pattern", &value_or_colon_end_pattern()},
      {"url pattern", &url_pattern()},
      {"url prefix pattern", &url_prefix_pattern()},
      {"hostless path pattern", &hostless_path_pattern()},
      {"hostless url pattern", &hostless_url_pattern()},
      {"pydantic help link", &pydantic_help_link()},
      {"sqlalchemy help link", &sqlalchemy_help_link()},
  };
}

// Collects the distinct messages for codes 1 to 160, sorted by byte value. They are read once, in
// the message language in force at the first call; a later change of locale doesn't alter the
// list.
const std::vector<std::string>& os_error_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int code = 1; code <= 160; ++code) {
      char buf[256];
      // GNU strerror_r may return a static text instead of filling buf.
      const char* msg = strerror_r(code, buf, sizeof buf);
      std::string text = std::string(msg) + " (os error " + std::to_string(code) + ")";
      // Cuts at the first " (os error", which leaves the bare message: code 2 gives "No such file
      // or directory" on an English system.
      text = text.substr(0, text.find(" (os error"));
      // Codes without a message of their own yield "Unknown error" and the number, which would
      // only add noise to the list.
      if (text.empty() || text.rfind("Unknown error", 0) == 0) continue;
      out.push_back(std::move(text));
    }
    // unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return texts;
}

}  // namespace corvane::log_redaction

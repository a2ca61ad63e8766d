#pragma once
// IPC admission: which window (label pattern) showing which page (the embedded origin, or a
// remote URL pattern) may call which command. The table is filled once at start, compiling
// every pattern (a bad one fails the fill), and read by the IPC layer before any dispatch.
// Filling is not thread-safe; a filled table is immutable and safe to read from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/error.h"

namespace corvane::framework {

// Where the calling page came from: the embedded pages (Local) or any other URL (Remote).
struct Origin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Remote;
  std::string url;  // the page's full URL; empty for Local

  static Origin local() { return {Kind::Local, {}}; }
  static Origin remote(std::string url) { return {Kind::Remote, std::move(url)}; }
  bool is_local() const { return kind == Kind::Local; }
  bool operator==(const Origin&) const = default;
};

// A glob over window or web-view labels: `*` matches any run of characters, everything else
// matches itself exactly ("popup-*" matches "popup-7", not "popup").
class LabelPattern {
 public:
  // Fails on an empty pattern.
  static Result<LabelPattern> parse(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A remote URL pattern: scheme, host and port, then optionally a path. A port of `*` matches any
// port and a missing port means the scheme's default; in the path `*` matches any run of
// characters, `/` included; no path or "/" alone matches every path. The host is compared
// literally (case-insensitively); a URL's dot segments are resolved first, and its user info,
// query and fragment are never compared.
class UrlPattern {
 public:
  // Fails with a text naming the pattern when it has no scheme, no host or a bad port.
  static Result<UrlPattern> parse(std::string_view pattern);
  // False for a URL that does not parse.
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  bool any_port_ = false;
  std::optional<int> port_;  // explicit, else the scheme's default; nullopt: none
  std::string path_;         // empty: any path
};

// The text a refused call is answered with.
std::string acl_refusal_text(std::string_view command);

class CapabilityTable {
 public:
  // One entry of a command's row: the caller matches when one window pattern matches its
  // window label (or one web-view pattern its web-view label) and the context matches its
  // origin: `remote_url` nullopt admits Local origins only, a pattern admits Remote origins
  // whose URL matches it. Fails (and adds nothing) when a pattern does not compile.
  Result<void> allow(std::string command, const std::vector<std::string>& windows,
                     const std::vector<std::string>& webviews,
                     const std::optional<std::string>& remote_url);
  // Refuses `command` whatever its entries say.
  void deny(std::string command);

  // Whether the call may run. Commands without a row are refused.
  bool admits(std::string_view command, std::string_view window_label,
              std::string_view webview_label, const Origin& origin) const;

  bool empty() const { return rows_.empty(); }

 private:
  struct Entry {
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    std::optional<UrlPattern> remote;  // nullopt: Local
  };
  std::map<std::string, std::vector<Entry>, std::less<>> rows_;
  std::map<std::string, bool, std::less<>> denied_;
};

}  // namespace corvane::framework

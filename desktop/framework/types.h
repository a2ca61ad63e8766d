#pragma once
// Plain values shared by the framework's interfaces: sizes and positions (physical pixels are the
// screen's, logical ones are physical divided by the monitor's scale factor), monitors, colours,
// the small enumerations of page loads, permission requests and attention requests, and the
// values that cross the runtime seam for IPC answers, dialogs and later launches. Holding them
// here lets runtime.h stay below the plugins that use them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::framework {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// A size in either unit, as window commands accept it.
struct Size {
  double width = 0;
  double height = 0;
  bool logical = false;
  static Size physical(double w, double h) { return {w, h, false}; }
  static Size in_logical(double w, double h) { return {w, h, true}; }
  // Physical pixels at `scale`, rounded half away from zero and clamped to 0..UINT32_MAX.
  PhysicalSize to_physical(double scale) const;
};

struct Position {
  double x = 0;
  double y = 0;
  bool logical = false;
  static Position physical(double x, double y) { return {x, y, false}; }
  static Position in_logical(double x, double y) { return {x, y, true}; }
  // Physical pixels at `scale`, rounded half away from zero and clamped to the int32 range.
  PhysicalPosition to_physical(double scale) const;
};

struct WorkArea {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const WorkArea&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  WorkArea work_area;  // the monitor minus panels and docks
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

enum class PageLoadEvent { Started, Finished };

// A window's light or dark appearance, forced over the system's.
enum class Theme { Light, Dark };
// "Started" or "Finished", as log lines print the event.
std::string_view to_string(PageLoadEvent e);

// What a page asked for. Kinds the web view reports that have no name here arrive as Other.
enum class PermissionKind {
  Microphone,
  Camera,
  Geolocation,
  Notifications,
  ClipboardRead,
  Other,
};

// Allow or Deny answer the request; Default leaves it to the web view's own handling.
enum class PermissionDecision { Allow, Deny, Default };

enum class UserAttention { Informational, Critical };

// Window features of a page's window.open request, each present only when the page gave it.
struct NewWindowFeatures {
  std::optional<LogicalSize> size;
  std::optional<LogicalPosition> position;
};

// What reaches the page: a value, or a rejection carrying a plain string.
struct IpcOutcome {
  bool ok = true;
  // The value, or the rejection's JSON string. Ordered: an answer keeps its members in the
  // order they were made (a nlohmann::json, whose objects are sorted, converts implicitly).
  nlohmann::ordered_json value;
  bool operator==(const IpcOutcome&) const = default;
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageAnswer { Ok, Cancel, Yes, No };

struct MessageDialog {
  MessageKind kind = MessageKind::Info;
  std::string title;
  std::string text;
  MessageButtons buttons = MessageButtons::Ok;
  // With OkCancel: the buttons' own words in place of "OK" and "Cancel" (e.g. "Allow" and
  // "Don't Allow"); the answers stay Ok and Cancel.
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
  // Shown on its own rather than over the active window.
  bool parentless = false;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "png"
};

struct FileDialog {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directories = false;     // pick folders instead of files
  bool without_parent = false;  // not attached to the active window
};

using MessageCallback = std::function<void(MessageAnswer)>;
// nullopt: the user cancelled.
using FileCallback = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

// A later launch of the program: its arguments and working directory.
struct SecondLaunch {
  std::vector<std::string> args;
  std::filesystem::path cwd;
  bool operator==(const SecondLaunch&) const = default;
};

// A key press in the framework's spelling of keys (the key list of accelerator.h: "T", "9",
// "Tab", "[", "=", "F5"). Backends translate their key events into this form.
enum Modifier : std::uint8_t {
  kNoModifier = 0,
  kControl = 1,
  kShift = 2,
  kAlt = 4,
  kSuper = 8,
};

struct KeyPress {
  std::uint8_t modifiers = kNoModifier;
  std::string key;
};

// The menu items whose action the framework performs itself.
// The kinds of menu entry.
enum class MenuEntryKind { Item, Check, Separator, Submenu, Standard };

enum class StandardItem {
  Quit,
  CloseWindow,
  About,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  Maximize,
};

// What the standard About item's box shows.
struct AboutMetadata {
  std::string name;
  std::string version;
  std::string short_version;
  std::optional<std::string> copyright;
};

}  // namespace corvane::framework

/*
 * Streams a JSON text through nlohmann's SAX parser and records the pointer of each key already
 * seen in its object. A stack with one frame per open object or array holds the current key or
 * index, and joining the frames gives the pointer. Once the text has parsed, the pointers are
 * narrowed to those below the requested value.
 */
#include "corvane/framework/repeated_keys.h"

#include <set>

#include <nlohmann/json.hpp>

namespace corvane::framework {
namespace {

// Escapes a key for use in a JSON Pointer, where '/' separates tokens and '~' starts an escape:
// "a/b~c" becomes "a~1b~0c".
std::string escape_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Tracks the pointer of the value being read and the keys seen in each open object.
class Finder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    open(true);
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // Set before the duplicate test, since pointer() reads it. The set keeps the unescaped key,
    // and a third occurrence adds the same pointer again.
    f.token = escape_token(k);
    if (!f.keys.insert(k).second) found.push_back(pointer());
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open(false);
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    return false;
  }
  bool failed = false;

 private:
  struct Frame {
    bool object;
    std::size_t index = 0;
    std::string token;
    std::set<std::string> keys;
  };
  std::string pointer() const {
    std::string out;
    // In {"x":[0,{"k":1,"k":2}]} the second "k" gives "/x/1/k": the finished 0 has moved the
    // array's index to 1.
    for (const Frame& f : stack_) out += "/" + (f.object ? f.token : std::to_string(f.index));
    return out;
  }
  // An array's index counts its finished elements.
  void element_done() {
    if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
  }
  bool value() {
    element_done();
    return true;
  }
  void open(bool object) { stack_.push_back({object}); }
  bool close() {
    // Pop first: the closed container counts as an element of its parent, not of itself.
    stack_.pop_back();
    element_done();
    return true;
  }
  std::vector<Frame> stack_;
};

}  // namespace

std::vector<std::string> repeated_keys(std::string_view json_text, std::string_view under) {
  Finder finder;
  nlohmann::json::sax_parse(json_text, &finder);
  if (finder.failed) return {};
  std::vector<std::string> out;
  for (std::string& p : finder.found) {
    if (under.empty()) {
      out.push_back(std::move(p));
    } else if (p.size() > under.size() && p.starts_with(under) && p[under.size()] == '/') {
      out.push_back(p.substr(under.size()));
    }
  }
  return out;
}

}  // namespace corvane::framework

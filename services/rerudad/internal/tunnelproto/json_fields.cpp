/*
 * The Read overloads share one pattern: find the member, check its JSON type, and write the target
 * only once the whole value has converted. A failed read therefore leaves the target as it was,
 * just as a missing member does, and only the result tells the two apart. The errors made here are
 * plain ones, without the protocol kind. dump goes the other way, from JSON to text.
 */
#include "tunnelproto/json_fields.h"

#include <fmt/format.h>

#include <limits>

namespace rerudad::tunnelproto::json_fields {
namespace {

using nlohmann::json;

// Folds absent and null into nullptr. Otherwise the pointer leads into the object itself, so it is
// valid only while that object lives unchanged.
const json* member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_float:
      return "a fractional number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "an integer";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "null";
  }
}

corvane::Error wrongType(std::string_view key, const json& v, std::string_view want) {
  return corvane::Error(fmt::format("key \"{}\" holds {}, not {}", key, kindOf(v), want));
}

}  // namespace

corvane::Result<void> Read(const json& object, std::string_view key, std::string& out) {
  const json* v = member(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return std::unexpected(wrongType(key, *v, "a string"));
  out = v->get<std::string>();
  return {};
}

corvane::Result<void> Read(const json& object, std::string_view key, std::int64_t& out) {
  const json* v = member(object, key);
  if (v == nullptr) return {};
  // The library's is_number_integer is also true for unsigned values, hence the second test.
  // Parsed text gives -5 as signed, handled here, and 7 as unsigned, handled below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast below.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return corvane::fail(fmt::format("key \"{}\" holds an integer out of range", key));
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  // A number such as 1.0 is a float to the library and ends here, even though its value is whole.
  return std::unexpected(wrongType(key, *v, "an integer"));
}

corvane::Result<void> Read(const json& object, std::string_view key,
                           std::vector<std::string>& out) {
  const json* v = member(object, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return std::unexpected(wrongType(key, *v, "an array of strings"));
  // Collected aside, so a bad item halfway leaves the target untouched and a good list replaces
  // the old one.
  std::vector<std::string> items;
  for (const json& item : *v) {
    if (!item.is_string()) return std::unexpected(wrongType(key, item, "a string in the array"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

corvane::Result<void> Read(const json& object, std::string_view key,
                           std::map<std::string, std::string>& out) {
  const json* v = member(object, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return std::unexpected(wrongType(key, *v, "an object of strings"));
  std::map<std::string, std::string> items;
  for (const auto& [k, item] : v->items()) {
    // The error names the inner key k, not the key of the object around it.
    if (!item.is_string()) return std::unexpected(wrongType(k, item, "a string"));
    items[k] = item.get<std::string>();
  }
  out = std::move(items);
  return {};
}

corvane::Result<std::string> dump(const json& value) {
  try {
    // With its default settings the library throws on invalid UTF-8 while writing, not when the
    // value is built.
    return value.dump();
  } catch (const json::exception&) {
    return corvane::fail("a text to encode is not valid UTF-8");
  }
}

}  // namespace rerudad::tunnelproto::json_fields

/*
 * Converts stream messages between the Message variant and JSON. Encoding visits the variant with
 * ToJSON, checks the size of the text and puts the length in front. Decoding finds the type, lets
 * select() fill the matching record and then checks a refusal's reason against the known codes.
 * DecodeMessage expects the body without its prefix and checks no length, so the caller has to
 * strip the prefix and apply any bound itself.
 */
#include "tunnelproto/stream_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "corvane/common/quote.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/errors.h"
#include "tunnelproto/json_fields.h"

namespace rerudad::tunnelproto {
namespace {

using json_fields::Read;
using nlohmann::json;

// Needs an overload for each alternative of Message, or std::visit does not compile. The type
// texts must match those in select(); note that SessionEnding travels as "goaway" and
// StreamRefused as "refused".
struct ToJSON {
  json operator()(const Declare& m) const {
    return json{{"routes", json(m.routes)}, {"type", "declare"}};
  }
  json operator()(const Declared& m) const {
    return json{{"held", json(m.held)}, {"refused", json(m.refused)}, {"type", "declared"}};
  }
  json operator()(const SessionEnding& m) const {
    return json{{"reason", m.reason}, {"type", "goaway"}};
  }
  json operator()(const Open& m) const { return json{{"route", m.route}, {"type", "open"}}; }
  json operator()(const Opened&) const { return json{{"type", "opened"}}; }
  json operator()(const StreamRefused& m) const {
    return json{{"reason", m.reason}, {"type", "refused"}};
  }
  json operator()(const Unknown& m) const { return json{{"type", m.type}}; }
};

// Reads the members of the record that `type` selects; nullopt for a type this version does not
// know.
std::optional<corvane::Result<Message>> select(const json& doc, const std::string& type) {
  // Takes an empty record and pairs of key and member pointer, and returns the filled record as a
  // Message.
  auto read = [&](auto record, auto... fields) -> corvane::Result<Message> {
    // Starts as success. The fold below runs left to right and stops calling Read after the first
    // error, so a "declared" with both members bad reports "held". With no fields, as for Opened,
    // the fold does nothing and the record is accepted.
    corvane::Result<void> r;
    ((r = r ? Read(doc, fields.first, record.*(fields.second)) : r), ...);
    if (!r) {
      return std::unexpected(
          ProtocolError(fmt::format("malformed {}: {}", type, r.error().message)));
    }
    return Message(std::move(record));
  };
  auto field = [](std::string_view key, auto member) { return std::pair(key, member); };
  if (type == "open") return read(Open{}, field("route", &Open::route));
  if (type == "opened") return read(Opened{});
  if (type == "goaway") return read(SessionEnding{}, field("reason", &SessionEnding::reason));
  if (type == "declare") return read(Declare{}, field("routes", &Declare::routes));
  if (type == "declared") {
    return read(Declared{}, field("held", &Declared::held), field("refused", &Declared::refused));
  }
  if (type == "refused") return read(StreamRefused{}, field("reason", &StreamRefused::reason));
  // Kept apart from an error, because DecodeMessage turns nullopt into Unknown and lets the
  // message through.
  return std::nullopt;
}

}  // namespace

std::string_view RecordName(const Message& message) {
  // The order must follow the alternatives of Message, since index() selects the name.
  static constexpr std::string_view kNames[] = {"Declare", "Declared",      "SessionEnding", "Open",
                                                "Opened",  "StreamRefused", "Unknown"};
  return kNames[message.index()];
}

corvane::Result<std::string> EncodeMessage(const Message& message) {
  auto body = json_fields::dump(std::visit(ToJSON{}, message));
  if (!body) return body;
  // The limit covers the JSON alone, so the returned text may be 4 bytes longer.
  if (body->size() > kMaxStreamMessage) {
    return corvane::fail(
        fmt::format("a stream message carries at most {} bytes", kMaxStreamMessage));
  }
  // The check above keeps the size well within 32 bits. The bytes go out highest first: a body of
  // 30 bytes gets 00 00 00 1E.
  const auto n = static_cast<std::uint32_t>(body->size());
  std::string out;
  out.reserve(4 + body->size());
  out += static_cast<char>((n >> 24) & 0xFF);
  out += static_cast<char>((n >> 16) & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
  out += *body;
  return out;
}

corvane::Result<Message> DecodeMessage(std::string_view body) {
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  const auto type_it = doc.is_object() ? doc.find("type") : doc.end();
  // The object test comes first and short-circuits, so the iterator is dereferenced only when it
  // points at a member. Invalid JSON parses to a discarded value and is refused here too.
  if (!doc.is_object() || type_it == doc.end() || !type_it->is_string()) {
    return std::unexpected(ProtocolError("a stream message is not a JSON object with a type"));
  }
  const std::string type = type_it->get<std::string>();
  auto selected = select(doc, type);
  if (!selected) return Message(Unknown{type});
  // Two layers are opened in turn: the optional says whether the type is known, the Result whether
  // its members could be read.
  if (!*selected) return std::unexpected(selected->error());
  if (const auto* refused = std::get_if<StreamRefused>(&**selected)) {
    const auto& codes = kStreamRefusalCodes;
    // A missing reason reads as empty and is refused here, unlike a "goaway", whose reason is not
    // checked.
    if (std::find(std::begin(codes), std::end(codes), refused->reason) == std::end(codes)) {
      return std::unexpected(ProtocolError(
          fmt::format("unknown stream refusal {}", corvane::quoted_text(refused->reason))));
    }
  }
  // Moves the whole Result out of the optional, which avoids copying the message's strings and
  // containers.
  return std::move(*selected);
}

}  // namespace rerudad::tunnelproto

/*
 * Turns the four sign-in records into JSON text and back. DecodeSignIn bounds the size, parses,
 * picks the record by its "type" member, fills it through Reader and then applies the record's
 * value checks. A member of the wrong JSON type is therefore reported with its key, while a bad
 * value is reported with the record's name alone. The EncodeJSON overloads and NewAuth apply none
 * of these value checks, so a record with a slot of 0 still encodes and is refused on decoding.
 */
#include "tunnelproto/sign_in.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "corvane/common/encoding.h"
#include "corvane/common/quote.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/errors.h"
#include "tunnelproto/json_fields.h"
#include "tunnelproto/mac.h"

namespace rerudad::tunnelproto {
namespace {

using json_fields::Read;
using nlohmann::json;

// Collects the first fault while members are read in order.
class Reader {
 public:
  // Keeps a reference, so the JSON object must outlive the reader.
  explicit Reader(const json& object) : object_(object) {}
  template <typename T>
  Reader& operator()(std::string_view key, T& out) {
    // Once a fault is set, later members are skipped and keep their defaults. Chained calls can
    // thus run to the end, and the caller tests fault() once.
    if (fault_.empty()) {
      if (auto r = Read(object_, key, out); !r) fault_ = r.error().message;
    }
    return *this;
  }
  // Reads the nested object with a second Reader. An absent or null object is no fault and leaves
  // the limits at 0.
  Reader& limits(std::string_view key, Limits& out) {
    if (!fault_.empty()) return *this;
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return *this;
    if (!it->is_object()) {
      fault_ = fmt::format("key \"{}\" is not an object", key);
      return *this;
    }
    // The inner reader reports a bad member under its own key, so {"limits":{"max_routes":"a"}}
    // names "max_routes" and not "limits".
    Reader inner(*it);
    inner("max_data_frame", out.max_data_frame)("max_message", out.max_message)(
        "max_routes", out.max_routes)("max_streams", out.max_streams)("max_streams_per_route",
                                                                      out.max_streams_per_route)(
        "stream_open_burst", out.stream_open_burst)("stream_opens_per_second",
                                                    out.stream_opens_per_second);
    // Nothing is lost by overwriting here, since the first line of this method returned if a fault
    // was already set.
    fault_ = inner.fault_;
    return *this;
  }
  const std::string& fault() const { return fault_; }

 private:
  const json& object_;
  std::string fault_;
};

json limitsJSON(const Limits& l) {
  // nlohmann::json keeps object members sorted by key, so the ascending order of the output does
  // not depend on the order written here.
  return json{{"max_data_frame", l.max_data_frame},
              {"max_message", l.max_message},
              {"max_routes", l.max_routes},
              {"max_streams", l.max_streams},
              {"max_streams_per_route", l.max_streams_per_route},
              {"stream_open_burst", l.stream_open_burst},
              {"stream_opens_per_second", l.stream_opens_per_second}};
}

// Protocol ranges such as 1 to 9 or 1 to 1 pass, while 2 to 1 fails. The limits and ping_s are
// left unchecked, so both may be absent.
bool valid(const Hello& h) {
  return h.max_lanes > 0 && h.min_proto > 0 && h.max_proto >= h.min_proto &&
         corvane::encoding::is_lower_hex(h.server_nonce, kNonceHexSize);
}

// The version may be empty, as only its length is bounded. A missing slot or proto reads as 0 and
// fails here, but a missing lane reads as 0 and passes.
bool valid(const Auth& a) {
  return corvane::encoding::is_lower_hex(a.client_nonce, kNonceHexSize) &&
         corvane::encoding::is_lower_hex(a.key_id, kKeyIDSize) && a.lane >= 0 &&
         corvane::encoding::is_lower_hex(a.mac, kMacHexSize) && a.proto > 0 && a.slot >= kMinSlot &&
         a.slot <= kMaxSlot && a.version.size() <= kMaxVersionText;
}

// A welcome without max_lanes reads it as 0 and is refused by the lower bound.
bool valid(const Welcome& w) {
  return corvane::encoding::is_lower_hex(w.mac, kMacHexSize) && w.max_lanes > 0 &&
         corvane::encoding::is_lower_hex(w.session_id, kSessionIDSize);
}

// Used for faults found by Reader, whose text names the key. A failed valid() has no such detail
// and builds its shorter error in DecodeSignIn.
corvane::Result<SignInMessage> malformed(std::string_view type, const std::string& fault) {
  return std::unexpected(ProtocolError(fmt::format("malformed {}: {}", type, fault)));
}

}  // namespace

std::string_view RecordName(const SignInMessage& message) {
  // Indexed by the variant's position, so the order must match the alternatives of SignInMessage;
  // reordering one without the other gives wrong names.
  static constexpr std::string_view kNames[] = {"Hello", "Auth", "Welcome", "Refused"};
  return kNames[message.index()];
}

corvane::Result<Auth> NewAuth(std::string_view key, std::string_view server_nonce,
                              std::string_view hello_text, std::int64_t slot, std::int64_t lane,
                              std::string_view key_id, std::string_view client_nonce,
                              std::int64_t proto, std::string_view version) {
  // AuthMAC gets the raw client nonce, while the record carries it as hex. The other record fields
  // hold the same values that were passed here, so changing one afterwards leaves a mac computed
  // from different input.
  auto mac =
      AuthMAC(key, server_nonce, hello_text, slot, lane, key_id, client_nonce, proto, version);
  if (!mac) return std::unexpected(mac.error());
  Auth auth;
  auth.client_nonce = corvane::encoding::hex_lower(client_nonce);
  auth.key_id = std::string(key_id);
  auth.lane = lane;
  auth.mac = std::move(*mac);
  auth.proto = proto;
  auth.slot = slot;
  auth.type = "auth";
  auth.version = std::string(version);
  return auth;
}

corvane::Result<std::string> EncodeJSON(const Hello& h) {
  return json_fields::dump(json{{"limits", limitsJSON(h.limits)},
                                {"max_lanes", h.max_lanes},
                                {"max_proto", h.max_proto},
                                {"min_proto", h.min_proto},
                                {"ping_s", h.ping_s},
                                {"server_nonce", h.server_nonce},
                                {"type", "hello"}});
}

// An Auth built by hand with an empty type still goes out as "auth"; a type that is set is written
// as it stands.
corvane::Result<std::string> EncodeJSON(const Auth& a) {
  return json_fields::dump(json{{"client_nonce", a.client_nonce},
                                {"key_id", a.key_id},
                                {"lane", a.lane},
                                {"mac", a.mac},
                                {"proto", a.proto},
                                {"slot", a.slot},
                                {"type", a.type.empty() ? std::string("auth") : a.type},
                                {"version", a.version}});
}

corvane::Result<std::string> EncodeJSON(const Welcome& w) {
  return json_fields::dump(json{{"mac", w.mac},
                                {"max_lanes", w.max_lanes},
                                {"session_id", w.session_id},
                                {"type", "welcome"}});
}

corvane::Result<std::string> EncodeJSON(const Refused& r) {
  return json_fields::dump(json{{"code", r.code},
                                {"max_proto", r.max_proto},
                                {"min_proto", r.min_proto},
                                {"type", "refused"}});
}

corvane::Result<SignInMessage> DecodeSignIn(std::string_view text) {
  // Tested before parsing, so the parser's work is bounded by the limit. A text of exactly the
  // limit passes.
  if (text.size() > kMaxSignInMessage) {
    return std::unexpected(
        ProtocolError(fmt::format("sign-in message exceeds {} bytes", kMaxSignInMessage)));
  }
  // With exceptions off, a syntax error or trailing text gives a discarded value, which is not an
  // object and so fails the next check.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::string type;
  // A "type" that is not a string ends here. An absent one leaves `type` empty, matches no branch
  // and is reported at the end as an unknown type.
  if (!doc.is_object() || !Read(doc, "type", type)) {
    return std::unexpected(ProtocolError("not a JSON object"));
  }
  Reader read(doc);
  if (type == "hello") {
    Hello h;
    read.limits("limits", h.limits)("max_lanes", h.max_lanes)("max_proto", h.max_proto)(
        "min_proto", h.min_proto)("ping_s", h.ping_s)("server_nonce", h.server_nonce);
    // Must come before valid(): a fault leaves later members at their defaults, and the value
    // check would then hide which key was wrong.
    if (!read.fault().empty()) return malformed(type, read.fault());
    if (!valid(h)) return std::unexpected(ProtocolError("malformed hello"));
    return h;
  }
  if (type == "auth") {
    Auth a;
    read("client_nonce", a.client_nonce)("key_id", a.key_id)("lane", a.lane)("mac", a.mac)(
        "proto", a.proto)("slot", a.slot)("version", a.version);
    if (!read.fault().empty()) return malformed(type, read.fault());
    // Reader does not fill this member, so it is set here; without it a decoded Auth would differ
    // from one made by NewAuth.
    a.type = type;
    if (!valid(a)) return std::unexpected(ProtocolError("malformed auth"));
    return a;
  }
  if (type == "welcome") {
    Welcome w;
    read("mac", w.mac)("max_lanes", w.max_lanes)("session_id", w.session_id);
    if (!read.fault().empty()) return malformed(type, read.fault());
    if (!valid(w)) return std::unexpected(ProtocolError("malformed welcome"));
    return w;
  }
  if (type == "refused") {
    Refused r;
    read("code", r.code)("max_proto", r.max_proto)("min_proto", r.min_proto);
    if (!read.fault().empty()) return malformed(type, read.fault());
    // The code is the one member required here. The protocol bounds may be absent and then read as
    // 0.
    if (r.code.empty()) return std::unexpected(ProtocolError("refused without a code"));
    return r;
  }
  return std::unexpected(
      ProtocolError(fmt::format("unknown sign-in message type {}", corvane::quoted_text(type))));
}

}  // namespace rerudad::tunnelproto

/*
 * Plays the server's end of a yamux session carried in websocket messages: it opens streams to a
 * connector, sends each a known byte pattern and checks that the same bytes come back. Received
 * bytes enter through feed, which cuts them into frames and passes payload to on_data, and finish
 * records a stream's verdict. take_batch collects what goes out, queued control messages ahead of
 * stream data. Each connection needs begin_session, and each run begin_run before open_streams.
 * These calls, take_batch, can_send and queue take no lock, so their callers must hold mu.
 */
#include "bench_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "bench_wire.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/stream_message.h"

namespace corvane::bench {

namespace tp = rerudad::tunnelproto;
namespace ym = rerudad::yamux;
namespace ws = rerudad::wsframe;

namespace {

constexpr std::size_t kMaxFrameData = tp::kMaxDataFrame;

// Stored twice, so that any slice of up to kPeriod bytes from an offset below kPeriod is
// contiguous.
const std::vector<std::uint8_t>& pattern() {
  // The generator starts from a fixed value, so sender and checker use the same bytes. Reading
  // kPeriod bytes from offset kPeriod - 1 ends at index 2 * kPeriod - 2, still inside the doubled
  // table.
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(2 * kPeriod);
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      v[i] = v[i + kPeriod] = std::uint8_t(x >> 24);
    }
    return v;
  }();
  return p;
}

std::string yamux_header(ym::FrameType type, std::uint16_t flags, std::uint32_t id,
                         std::uint32_t length) {
  const auto h = ym::EncodeHeader(ym::MakeHeader(type, flags, id, length));
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

}  // namespace

void Engine::fail_session(std::string why) {
  std::lock_guard lock(mu);
  if (!failed) failed = true, failure = std::move(why);
  changed.notify_all();
}

void Engine::queue(std::string message) {
  control_out.push_back(std::move(message));
  cv.notify_one();
}

// Takes slices cut anywhere and keeps its place between calls: a 12-byte header arriving as 5 and
// 7 bytes is decoded in the second call. The parser's fields are not under mu, so only one thread
// at a time may call it. A non-empty result is an error of the whole session.
std::string Engine::feed(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (header_have < ym::kHeaderSize) {
      const std::size_t k = std::min(n, ym::kHeaderSize - header_have);
      std::memcpy(header + header_have, p, k);
      header_have += k, p += k, n -= k;
      if (header_have < ym::kHeaderSize) break;
      frame = ym::DecodeHeader(std::span<const std::uint8_t, ym::kHeaderSize>(header));
      if (auto error = on_header(); !error.empty()) return error;
      // Only DATA has payload; in the other types length is a credit or a ping value. Those
      // frames, and empty DATA, end with their header, as waiting for payload would swallow the
      // next one.
      if (frame.type != std::uint8_t(ym::FrameType::kData) || frame.length == 0) {
        if (auto error = end_frame(); !error.empty()) return error;
      }
      continue;
    }
    const std::size_t k = std::size_t(std::min<std::uint64_t>(payload_left, n));
    if (current) {
      if (auto error = on_data(*current, p, k); !error.empty()) return error;
    }
    p += k, n -= k, payload_left -= k;
    if (payload_left == 0) {
      if (auto error = end_frame(); !error.empty()) return error;
    }
  }
  return {};
}

std::string Engine::on_header() {
  if (frame.version != ym::kProtocolVersion) return "yamux: bad version";
  current.reset();
  const auto type = ym::FrameType(frame.type);
  if (type == ym::FrameType::kPing) {
    if ((frame.flags & ym::flag::kSyn) != 0) {
      std::lock_guard lock(mu);
      queue(ws_message(ws::Opcode::kBinary,
                       yamux_header(ym::FrameType::kPing, ym::flag::kAck, 0, frame.length)));
    }
    return {};
  }
  if (type == ym::FrameType::kGoAway) return "the connector sent GO_AWAY";
  if (type != ym::FrameType::kData && type != ym::FrameType::kWindowUpdate) {
    return "yamux: unknown frame type";
  }
  std::lock_guard lock(mu);
  if ((frame.flags & ym::flag::kSyn) != 0) {
    // The connector opens odd ids and this side even ones, so an even or already known id ends the
    // session. Streams the connector opens are treated as control streams.
    if (frame.stream_id % 2 == 0 || streams.count(frame.stream_id)) {
      return "yamux: a bad stream id in SYN";
    }
    auto st = std::make_shared<Stream>();
    st->id = frame.stream_id;
    st->control = true;
    st->opened = true;
    streams[st->id] = st;
    queue(ws_message(ws::Opcode::kBinary,
                     yamux_header(ym::FrameType::kWindowUpdate, ym::flag::kAck, st->id, 0)));
  }
  const auto it = streams.find(frame.stream_id);
  if (it == streams.end()) {
    // A late frame of a stream already gone; DATA for it is skipped.
    payload_left = type == ym::FrameType::kData ? frame.length : 0;
    return {};
  }
  current = it->second;
  if (type == ym::FrameType::kWindowUpdate && frame.length > 0) {
    current->send_window += frame.length;
    cv.notify_one();
  }
  payload_left = type == ym::FrameType::kData ? frame.length : 0;
  // The whole frame is charged to the window here, before its payload arrives; on_data gives the
  // room back as it grants credit.
  if (payload_left > current->recv_left) return "yamux: the connector overran a window";
  current->recv_left -= payload_left;
  return {};
}

// Flags are acted on only after the payload has been taken, so the last bytes of a DATA frame with
// FIN still count. Clearing header_have makes feed read a new header.
std::string Engine::end_frame() {
  header_have = 0;
  if (!current) return {};
  auto& st = *current;
  if ((frame.flags & ym::flag::kRst) != 0) {
    finish(st, fmt::format("stream {} reset by the connector", st.id));
  } else if ((frame.flags & ym::flag::kFin) != 0 && !st.peer_fin) {
    st.peer_fin = true;
    if (!st.control) {
      // With 1000 bytes to send and 600 back, a FIN is an error; with all 1000 back the error is
      // empty and the stream succeeds.
      finish(st, !st.answered ? "FIN before OPENED"
                 : st.received < st.to_send
                     ? fmt::format("FIN after {} of {} bytes", st.received, st.to_send)
                     : std::string());
    }
  }
  current.reset();
  return {};
}

// The first verdict stands; later calls for the stream do nothing. Failed streams count in
// finished too. It locks mu itself, so callers must have let go of it.
void Engine::finish(Stream& st, std::string error) {
  if (st.done) return;
  st.done = true;
  std::lock_guard lock(mu);
  st.judged = true;
  if (!error.empty() && !failed) failed = true, failure = std::move(error);
  if (!st.control) ++finished, run_received += st.received;
  changed.notify_all();
}

std::string Engine::on_data(Stream& st, std::uint8_t* p, std::size_t n) {
  // Credit the window for what is consumed, in halves as the connector's own side does.
  st.unacked += n;
  // No credit once every byte expected is in: the connector may already have let go.
  const bool more = st.control || st.received + n < st.to_send;
  if (more && st.unacked >= kWindow / 2) {
    std::lock_guard lock(mu);
    queue(ws_message(ws::Opcode::kBinary,
                     yamux_header(ym::FrameType::kWindowUpdate, 0, st.id, st.unacked)));
    st.recv_left += st.unacked;
    st.unacked = 0;
  }
  if (st.control) return on_control(st, p, n);
  if (st.done) return {};  // already judged; the rest is not compared
  if (!st.answered) {
    st.message.append(reinterpret_cast<char*>(p), n);
    // The answer follows a 4-byte big-endian length and may span several frames. With 00 00 00 05
    // it ends after 9 bytes; if 12 are in, the last 3 are echo and go on to verify.
    if (st.message.size() < 4) return {};
    const std::uint32_t len = (std::uint32_t(std::uint8_t(st.message[0])) << 24) |
                              (std::uint32_t(std::uint8_t(st.message[1])) << 16) |
                              (std::uint32_t(std::uint8_t(st.message[2])) << 8) |
                              std::uint32_t(std::uint8_t(st.message[3]));
    if (len > tp::kMaxStreamMessage) return "an oversized answer to OPEN";
    if (st.message.size() < 4 + len) return {};
    const auto answer = tp::DecodeMessage(std::string_view(st.message).substr(4, len));
    if (!answer || !std::holds_alternative<tp::Opened>(*answer)) {
      finish(st, fmt::format("stream {} was not opened", st.id));
      return {};
    }
    st.answered = true;
    std::string rest = st.message.substr(4 + len);
    st.message.clear();
    {
      std::lock_guard lock(mu);
      st.opened = true;
      open_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - st.open_at).count());
      if (!st.listed) st.listed = true, sending.push_back(current);
      cv.notify_one();
    }
    return rest.empty() ? std::string()
                        : verify(st, reinterpret_cast<std::uint8_t*>(rest.data()), rest.size());
  }
  return verify(st, p, n);
}

std::string Engine::verify(Stream& st, const std::uint8_t* p, std::size_t n) {
  if (st.received + n > st.to_send) {
    finish(st, fmt::format("stream {} echoed more than was sent", st.id));
    return {};
  }
  const auto& pat = pattern();
  while (n > 0) {
    // Byte i of a stream is pattern byte (pattern_base + i) % kPeriod, the rule take_batch also
    // follows, so nothing sent has to be kept for comparison.
    const std::size_t at = (st.pattern_base + st.received) % kPeriod;
    const std::size_t k = std::min(n, kPeriod);
    if (std::memcmp(p, pat.data() + at, k) != 0) {
      finish(st, fmt::format("stream {} echoed other bytes near offset {}", st.id, st.received));
      return {};
    }
    st.received += k, p += k, n -= k;
    progress.fetch_add(k, std::memory_order_relaxed);
  }
  return {};
}

// Grants every route a DECLARE asks for and adds it to declared, which is emptied only by
// begin_session. Messages of other types are ignored.
std::string Engine::on_control(Stream& st, const std::uint8_t* p, std::size_t n) {
  auto messages = st.control_reader.Feed(std::string_view(reinterpret_cast<const char*>(p), n));
  if (!messages) return "control stream: " + messages.error().message;
  for (const auto& m : *messages) {
    const auto* declare = std::get_if<tp::Declare>(&m);
    if (declare == nullptr) continue;
    tp::Declared answer;
    answer.held = declare->routes;
    const auto bytes = *tp::EncodeMessage(answer);
    std::lock_guard lock(mu);
    // Small and rare: sent at once, but still counted against the connector's window.
    if (bytes.size() > st.send_window) return "no window for DECLARED";
    st.send_window -= bytes.size();
    queue(ws_message(
        ws::Opcode::kBinary,
        yamux_header(ym::FrameType::kData, 0, st.id, std::uint32_t(bytes.size())) + bytes));
    declared.insert(declare->routes.begin(), declare->routes.end());
    changed.notify_all();
  }
  return {};
}

bool Engine::can_send() const {
  return std::any_of(sending.begin(), sending.end(), [](const auto& s) {
    return !s->fin_sent && (s->sent == s->to_send || s->send_window > 0);
  });
}

// The iov entries point into the batch's own messages and heads and into the pattern, so the batch
// must stay untouched until it is written.
void Engine::take_batch(Batch& batch) {
  const auto& pat = pattern();
  auto& messages = batch.messages;
  auto& heads = batch.heads;
  auto& iov = batch.iov;
  messages.clear();
  iov.clear();
  while (!control_out.empty() && messages.size() < 256) {
    messages.push_back(std::move(control_out.front()));
    control_out.pop_front();
  }
  // Built only once messages is complete: growth of the vector can move its strings, and short
  // ones may keep their bytes inside the object.
  for (const auto& m : messages) iov.push_back({const_cast<char*>(m.data()), m.size()});
  std::size_t frames = 0;
  bool any = true;
  // Each round gives a stream that can send one turn, and cursor then moves the starting place
  // along by one. A round in which none could send ends the loop.
  while (frames < kFramesPerBatch && any && !sending.empty()) {
    any = false;
    for (std::size_t i = 0; i < sending.size() && frames < kFramesPerBatch; ++i) {
      auto& st = *sending[(cursor + i) % sending.size()];
      const std::uint64_t left = st.to_send - st.sent;
      if (st.fin_sent || (left > 0 && st.send_window == 0)) continue;
      if (left > 0) {
        const std::size_t n =
            std::size_t(std::min<std::uint64_t>({left, st.send_window, kMaxFrameData}));
        auto& h = heads[frames++];
        const std::size_t wh = server_header(ws::Opcode::kBinary, ym::kHeaderSize + n, h.data());
        ym::EncodeHeader(ym::MakeHeader(ym::FrameType::kData, 0, st.id, std::uint32_t(n)),
                         std::span<std::uint8_t, ym::kHeaderSize>(h.data() + wh, 12));
        iov.push_back({h.data(), wh + ym::kHeaderSize});
        const std::size_t at = (st.pattern_base + st.sent) % kPeriod;
        iov.push_back({const_cast<std::uint8_t*>(pat.data() + at), n});
        st.sent += n, st.send_window -= n;
      }
      // A stream's last data and its FIN can both go out in one turn, with no check of frames
      // between them, so heads must have room for kFramesPerBatch + 1 entries.
      if (st.sent == st.to_send) {
        // FIN in a frame of its own, after the last byte, as the connectors' own yamux sends
        // it: a peer may act on a FIN before it takes the data of the same frame.
        auto& h = heads[frames++];
        const std::size_t wh = server_header(ws::Opcode::kBinary, ym::kHeaderSize, h.data());
        ym::EncodeHeader(ym::MakeHeader(ym::FrameType::kWindowUpdate, ym::flag::kFin, st.id, 0),
                         std::span<std::uint8_t, ym::kHeaderSize>(h.data() + wh, 12));
        iov.push_back({h.data(), wh + ym::kHeaderSize});
        st.fin_sent = true;
      }
      any = true;
    }
    cursor = sending.empty() ? 0 : (cursor + 1) % sending.size();
  }
  std::erase_if(sending, [](const auto& s) { return s->fin_sent; });
}

// A half-read header or payload from the old connection would shift every frame of the new one, so
// the parser starts empty. The failure and the run's counters are left to begin_run.
void Engine::begin_session() {
  declared.clear();
  control_out.clear();
  streams.clear();
  sending.clear();
  cursor = 0;
  next_id = 2;
  header_have = 0;
  frame = {};
  payload_left = 0;
  current.reset();
}

void Engine::begin_run() {
  finished = 0;
  run_received = 0;
  failed = false;
  failure.clear();
  open_us.clear();
  // Streams a failed run left behind are reset, so the connector lets go of them.
  for (const auto& [id, st] : streams) {
    if (!st->control && (!st->judged || !st->fin_sent)) {
      queue(ws_message(ws::Opcode::kBinary,
                       yamux_header(ym::FrameType::kWindowUpdate, ym::flag::kRst, id, 0)));
    }
  }
  // Control streams stay, so declared routes hold across runs. Late frames for the erased ids are
  // skipped by on_header, and next_id goes on from where it was, so new streams do not take old
  // ids.
  std::erase_if(streams, [](const auto& e) { return !e.second->control; });
  sending.clear();
}

std::vector<std::shared_ptr<Stream>> Engine::open_streams(const std::string& route, int count,
                                                          std::uint64_t bytes_each) {
  const auto open = *tp::EncodeMessage(tp::Open{route});
  std::vector<std::shared_ptr<Stream>> mine;
  for (int i = 0; i < count; ++i) {
    auto st = std::make_shared<Stream>();
    st->id = next_id;
    next_id += 2;
    st->to_send = bytes_each;
    // Spreads the streams' starting places over the pattern, which helps to show bytes echoed on
    // the wrong stream.
    st->pattern_base = (std::size_t(st->id) * 7919) % kPeriod;
    st->open_at = Clock::now();
    st->send_window -= open.size();  // OPEN takes its place in the connector's window
    streams[st->id] = st;
    mine.push_back(st);
    // SYN and OPEN go in one message without waiting for an ACK; the stream's data waits for
    // OPENED.
    queue(ws_message(ws::Opcode::kBinary,
                     yamux_header(ym::FrameType::kWindowUpdate, ym::flag::kSyn, st->id, 0) +
                         yamux_header(ym::FrameType::kData, 0, st->id, std::uint32_t(open.size())) +
                         open));
  }
  return mine;
}

}  // namespace corvane::bench

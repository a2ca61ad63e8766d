#include "bench_service.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "bench_wire.h"
#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"
#include "corvane/testing/loopback_listener.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/mac.h"
#include "tunnelproto/message_reader.h"
#include "tunnelproto/sign_in.h"
#include "tunnelproto/stream_message.h"
#include "wsframe/ws_codec.h"
#include "wsframe/ws_handshake.h"
#include "yamux/frame.h"

namespace corvane::bench {

namespace tp = rerudad::tunnelproto;
namespace ym = rerudad::yamux;
namespace ws = rerudad::wsframe;
using Clock = std::chrono::steady_clock;

namespace {

// The pattern repeats every kPeriod bytes, a length no frame size divides, and is stored twice
// so that any slice of up to kPeriod bytes from an offset below kPeriod is contiguous.
constexpr std::size_t kPeriod = 1000003;
constexpr std::size_t kMaxFrameData = tp::kMaxDataFrame;
constexpr std::size_t kFramesPerBatch = 64;
constexpr std::uint32_t kWindow = ym::kInitialStreamWindow;

const std::vector<std::uint8_t>& pattern() {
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

struct Stream {
  std::uint32_t id = 0;
  bool control = false;  // opened by the connector
  Clock::time_point open_at;
  std::size_t pattern_base = 0;
  std::uint64_t to_send = 0;
  // Under Impl::mu.
  std::uint64_t send_window = kWindow;
  std::uint64_t sent = 0;
  bool opened = false, fin_sent = false, listed = false, judged = false;
  // Reader thread only.
  std::uint64_t received = 0, unacked = 0, recv_left = kWindow;
  bool answered = false, peer_fin = false, done = false;
  std::string message;  // the answer to OPEN, or the control stream's bytes
  tp::MessageReader control_reader;
};

}  // namespace

struct BenchService::Impl {
  ServiceOptions options;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::uint16_t bound_port = 0;
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  // The session, under mu.
  mutable std::mutex mu;
  std::condition_variable cv;       // the writer's work
  std::condition_variable changed;  // declarations, stream progress, session end
  std::unique_ptr<Wire> wire;
  bool live = false;
  std::thread reader, writer;
  pthread_t reader_id{}, writer_id{};
  std::set<std::string> declared;
  std::deque<std::string> control_out;  // whole ws messages
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams;
  std::vector<std::shared_ptr<Stream>> sending;
  std::size_t cursor = 0;
  std::uint32_t next_id = 2;
  int finished = 0;
  std::uint64_t run_received = 0;  // echoed bytes of the streams done in this run
  bool failed = false;
  std::string failure;
  std::atomic<std::uint64_t> progress{0};

  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  void fail_session(std::string why) {
    std::lock_guard lock(mu);
    if (!failed) failed = true, failure = std::move(why);
    changed.notify_all();
  }

  void queue(std::string message) {
    control_out.push_back(std::move(message));
    cv.notify_one();
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      {
        std::lock_guard lock(mu);
        if (live || stopping) {
          ::close(fd);
          continue;
        }
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::unique_ptr<Wire> w = ctx != nullptr ? tls_wire(fd, ctx) : plain_wire(fd);
      if (!w) continue;
      auto in = std::make_shared<Inbound>();
      if (!upgrade(*w, *in) || !sign_in(*w, *in)) continue;
      const timeval none{0, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      std::unique_lock lock(mu);
      if (stopping) return;
      wire = std::move(w);
      live = true;
      failed = false;
      // A session before this one has ended; its threads are on their way out.
      std::thread old_reader = std::move(reader), old_writer = std::move(writer);
      lock.unlock();
      if (old_reader.joinable()) old_reader.join();
      if (old_writer.joinable()) old_writer.join();
      lock.lock();
      reader = std::thread([this, in, w = wire.get()] { read_loop(*in, *w); });
      writer = std::thread([this] { write_loop(); });
      reader_id = reader.native_handle();
      writer_id = writer.native_handle();
    }
  }

  bool upgrade(Wire& w, Inbound& in) {
    std::string_view head;
    for (;;) {
      head = std::string_view(reinterpret_cast<char*>(in.data()), in.size());
      if (head.find("\r\n\r\n") != std::string_view::npos) break;
      if (in.size() > 16384 || in.fill(w) <= 0) return false;
    }
    const auto head_end = head.find("\r\n\r\n") + 4;
    std::string key;
    bool protocol = false;
    std::size_t pos = head.find("\r\n") + 2;
    while (pos < head_end - 2) {
      const auto eol = head.find("\r\n", pos);
      const auto line = head.substr(pos, eol - pos);
      pos = eol + 2;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "sec-websocket-key") key = std::string(value);
      if (name == "sec-websocket-protocol" && value.find(tp::kProtocolName) != value.npos) {
        protocol = true;
      }
    }
    in.begin += head_end;
    if (key.empty() || !protocol) {
      const std::string no = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
      send_iov(w, no);
      return false;
    }
    const std::string yes = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\nSec-WebSocket-Protocol: {}\r\n\r\n",
        ws::AcceptFor(key), tp::kProtocolName);
    return send_iov(w, yes);
  }

  static bool send_iov(Wire& w, std::string_view bytes) {
    iovec v{const_cast<char*>(bytes.data()), bytes.size()};
    return w.write_all(&v, 1);
  }

  bool sign_in(Wire& w, Inbound& in) {
    const auto nonce = corvane::crypto::random_string(tp::kNonceSize);
    if (!nonce) return false;
    tp::Hello hello;
    hello.max_lanes = 1;
    hello.min_proto = hello.max_proto = 1;
    hello.ping_s = 20;
    hello.server_nonce = corvane::encoding::hex_lower(*nonce);
    const std::string hello_text = *tp::EncodeJSON(hello);
    if (!send_iov(w, ws_message(ws::Opcode::kText, hello_text))) return false;
    const auto auth_text = read_text(w, in);
    if (!auth_text) return false;
    const auto decoded = tp::DecodeSignIn(*auth_text);
    if (!decoded || !std::holds_alternative<tp::Auth>(*decoded)) return false;
    const auto& auth = std::get<tp::Auth>(*decoded);
    const auto client_nonce = corvane::encoding::hex_decode(auth.client_nonce);
    const auto mac = tp::AuthMAC(options.key, *nonce, hello_text, auth.slot, auth.lane, auth.key_id,
                                 client_nonce.value_or(""), auth.proto, auth.version);
    if (!client_nonce || !mac || !tp::MACsMatch(*mac, auth.mac) ||
        auth.key_id != tp::KeyID(options.key)) {
      send_iov(w, ws_message(ws::Opcode::kText, *tp::EncodeJSON(tp::Refused{"key_refused", 1, 1})));
      return false;
    }
    tp::Welcome welcome;
    welcome.max_lanes = 1;
    welcome.session_id = corvane::encoding::hex_lower(*corvane::crypto::random_string(8));
    const tp::Claim claim{auth.slot,  auth.lane,    auth.key_id,        *client_nonce,
                          auth.proto, auth.version, welcome.session_id, welcome.max_lanes};
    welcome.mac = *tp::ServerMAC(options.key, *nonce, hello_text, *auth_text, claim);
    return send_iov(w, ws_message(ws::Opcode::kText, *tp::EncodeJSON(welcome)));
  }

  // --- reading ---

  void read_loop(Inbound& in, Wire& w) {
    std::string why = read_frames(in, w);
    fail_session("session ended: " + why);
    std::lock_guard lock(mu);
    live = false;
    cv.notify_all();
    changed.notify_all();
  }

  // Parses ws frames, unmasking payloads in place, and feeds their bytes to the yamux parser.
  std::string read_frames(Inbound& in, Wire& w) {
    std::uint64_t left = 0;  // payload bytes of the current data frame still to come
    std::uint32_t mask = 0;
    std::size_t mask_pos = 0;
    for (;;) {
      if (left == 0) {
        auto f = parse_client_header(in.data(), in.size());
        if (!f) return f.error().message;
        if (!*f || ((**f).opcode & 0x8 && in.size() < (**f).header_size + (**f).length)) {
          const ssize_t n = in.fill(w);
          if (n <= 0) return n == 0 ? "the connector closed" : "read failed";
          continue;
        }
        const auto h = **f;
        in.begin += h.header_size;
        if (h.opcode & 0x8) {
          std::uint8_t* p = in.data();
          ws::Mask({p, std::size_t(h.length)}, h.mask);
          const std::string payload(reinterpret_cast<char*>(p), h.length);
          in.begin += h.length;
          if (h.opcode == std::uint8_t(ws::Opcode::kClose)) return "the connector sent close";
          if (h.opcode == std::uint8_t(ws::Opcode::kPing)) {
            std::lock_guard lock(mu);
            queue(ws_message(ws::Opcode::kPong, payload));
          }
          continue;
        }
        if (h.opcode != std::uint8_t(ws::Opcode::kBinary) &&
            h.opcode != std::uint8_t(ws::Opcode::kContinuation)) {
          return fmt::format("websocket opcode {} in the session", h.opcode);
        }
        left = h.length, mask = h.mask, mask_pos = 0;
        continue;
      }
      if (in.size() == 0) {
        const ssize_t n = in.fill(w);
        if (n <= 0) return n == 0 ? "the connector closed" : "read failed";
        continue;
      }
      const std::size_t n = std::size_t(std::min<std::uint64_t>(left, in.size()));
      std::uint8_t* p = in.data();
      mask_pos = ws::Mask({p, n}, mask, mask_pos);
      in.begin += n;
      left -= n;
      if (auto error = feed(p, n); !error.empty()) return error;
    }
  }

  // yamux parser state (reader thread only).
  std::uint8_t header[ym::kHeaderSize];
  std::size_t header_have = 0;
  ym::Header frame;
  std::uint64_t payload_left = 0;
  std::shared_ptr<Stream> current;

  std::string feed(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (header_have < ym::kHeaderSize) {
        const std::size_t k = std::min(n, ym::kHeaderSize - header_have);
        std::memcpy(header + header_have, p, k);
        header_have += k, p += k, n -= k;
        if (header_have < ym::kHeaderSize) break;
        frame = ym::DecodeHeader(std::span<const std::uint8_t, ym::kHeaderSize>(header));
        if (auto error = on_header(); !error.empty()) return error;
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

  std::string on_header() {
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
    if (payload_left > current->recv_left) return "yamux: the connector overran a window";
    current->recv_left -= payload_left;
    return {};
  }

  std::string end_frame() {
    header_have = 0;
    if (!current) return {};
    auto& st = *current;
    if ((frame.flags & ym::flag::kRst) != 0) {
      finish(st, fmt::format("stream {} reset by the connector", st.id));
    } else if ((frame.flags & ym::flag::kFin) != 0 && !st.peer_fin) {
      st.peer_fin = true;
      if (!st.control) {
        finish(st, !st.answered ? "FIN before OPENED"
                   : st.received < st.to_send
                       ? fmt::format("FIN after {} of {} bytes", st.received, st.to_send)
                       : std::string());
      }
    }
    current.reset();
    return {};
  }

  void finish(Stream& st, std::string error) {
    if (st.done) return;
    st.done = true;
    std::lock_guard lock(mu);
    st.judged = true;
    if (!error.empty() && !failed) failed = true, failure = std::move(error);
    if (!st.control) ++finished, run_received += st.received;
    changed.notify_all();
  }

  std::string on_data(Stream& st, std::uint8_t* p, std::size_t n) {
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

  std::string verify(Stream& st, const std::uint8_t* p, std::size_t n) {
    if (st.received + n > st.to_send) {
      finish(st, fmt::format("stream {} echoed more than was sent", st.id));
      return {};
    }
    const auto& pat = pattern();
    while (n > 0) {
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

  std::string on_control(Stream& st, const std::uint8_t* p, std::size_t n) {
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

  std::vector<double> open_us;  // under mu

  // --- writing ---

  void write_loop() {
    const auto& pat = pattern();
    std::vector<std::string> messages;
    std::vector<std::array<std::uint8_t, 16>> heads(kFramesPerBatch + 1);  // + a FIN
    std::vector<iovec> iov;
    for (;;) {
      messages.clear();
      iov.clear();
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !live || !control_out.empty() || can_send(); });
        if (!live) return;
        while (!control_out.empty() && messages.size() < 256) {
          messages.push_back(std::move(control_out.front()));
          control_out.pop_front();
        }
        for (const auto& m : messages) iov.push_back({const_cast<char*>(m.data()), m.size()});
        std::size_t frames = 0;
        bool any = true;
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
              const std::size_t wh =
                  server_header(ws::Opcode::kBinary, ym::kHeaderSize + n, h.data());
              ym::EncodeHeader(ym::MakeHeader(ym::FrameType::kData, 0, st.id, std::uint32_t(n)),
                               std::span<std::uint8_t, ym::kHeaderSize>(h.data() + wh, 12));
              iov.push_back({h.data(), wh + ym::kHeaderSize});
              const std::size_t at = (st.pattern_base + st.sent) % kPeriod;
              iov.push_back({const_cast<std::uint8_t*>(pat.data() + at), n});
              st.sent += n, st.send_window -= n;
            }
            if (st.sent == st.to_send) {
              // FIN in a frame of its own, after the last byte, as the connectors' own yamux
              // sends it: a peer may act on a FIN before it takes the data of the same frame.
              auto& h = heads[frames++];
              const std::size_t wh = server_header(ws::Opcode::kBinary, ym::kHeaderSize, h.data());
              ym::EncodeHeader(
                  ym::MakeHeader(ym::FrameType::kWindowUpdate, ym::flag::kFin, st.id, 0),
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
      if (!iov.empty() && !wire->write_all(iov.data(), int(iov.size()))) {
        fail_session("write failed");
        return;
      }
    }
  }

  // Under mu.
  bool can_send() const {
    return std::any_of(sending.begin(), sending.end(), [](const auto& s) {
      return !s->fin_sent && (s->sent == s->to_send || s->send_window > 0);
    });
  }
};

BenchService::BenchService(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

BenchService::~BenchService() { stop(); }

corvane::Result<void> BenchService::start() {
  auto& s = *impl_;
  if (!s.options.cert.empty()) {
    s.ctx = SSL_CTX_new(TLS_server_method());
    if (s.ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(s.ctx, s.options.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.ctx, s.options.cert_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return corvane::fail("bench service: cannot use " + s.options.cert);
    }
  }
  auto listener = corvane::testing::listen_loopback("127.0.0.1", 16);
  if (!listener) return corvane::fail("bench service: cannot listen: " + listener.error().message);
  s.listen_fd = listener->fd;
  s.bound_port = listener->port;
  s.acceptor = std::thread([&s] { s.accept_loop(); });
  return {};
}

std::uint16_t BenchService::port() const { return impl_->bound_port; }

bool BenchService::wait_declared(const std::string& route, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->declared.count(route) > 0; });
}

RunResult BenchService::run(const std::string& route, int streams, std::uint64_t bytes_each,
                            std::chrono::milliseconds stall) {
  auto& s = *impl_;
  RunResult r;
  const auto open = *tp::EncodeMessage(tp::Open{route});
  std::unique_lock lock(s.mu);
  if (!s.live) {
    r.error = "no connector session";
    return r;
  }
  s.finished = 0;
  s.run_received = 0;
  s.failed = false;
  s.failure.clear();
  s.open_us.clear();
  // Streams a failed run left behind are reset, so the connector lets go of them.
  for (const auto& [id, st] : s.streams) {
    if (!st->control && (!st->judged || !st->fin_sent)) {
      s.queue(ws_message(ws::Opcode::kBinary,
                         yamux_header(ym::FrameType::kWindowUpdate, ym::flag::kRst, id, 0)));
    }
  }
  std::erase_if(s.streams, [](const auto& e) { return !e.second->control; });
  s.sending.clear();
  std::vector<std::shared_ptr<Stream>> mine;
  const auto t0 = Clock::now();
  for (int i = 0; i < streams; ++i) {
    auto st = std::make_shared<Stream>();
    st->id = s.next_id;
    s.next_id += 2;
    st->to_send = bytes_each;
    st->pattern_base = (std::size_t(st->id) * 7919) % kPeriod;
    st->open_at = Clock::now();
    st->send_window -= open.size();  // OPEN takes its place in the connector's window
    s.streams[st->id] = st;
    mine.push_back(st);
    s.queue(ws_message(
        ws::Opcode::kBinary,
        yamux_header(ym::FrameType::kWindowUpdate, ym::flag::kSyn, st->id, 0) +
            yamux_header(ym::FrameType::kData, 0, st->id, std::uint32_t(open.size())) + open));
  }
  std::uint64_t seen = s.progress.load();
  auto last_progress = Clock::now();
  while (s.finished < streams && !s.failed && s.live) {
    s.changed.wait_for(lock, std::chrono::milliseconds(100));
    if (const auto now = s.progress.load(); now != seen) {
      seen = now, last_progress = Clock::now();
    } else if (Clock::now() - last_progress > stall) {
      s.failed = true;
      s.failure = fmt::format("no byte moved for {} ms", stall.count());
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& st : mine) r.sent += st->sent;
  r.received = s.run_received;
  r.intact = !s.failed && s.finished == streams;
  r.error = s.failed ? s.failure : (s.live ? "" : "the session ended");
  r.open_us = s.open_us;
  std::sort(r.open_us.begin(), r.open_us.end());
  return r;
}

std::vector<double> BenchService::thread_cpu() const {
  std::lock_guard lock(impl_->mu);
  std::vector<double> out;
  if (!impl_->reader.joinable()) return out;
  for (const pthread_t t : {impl_->reader_id, impl_->writer_id}) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(t, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
      out.push_back(double(ts.tv_sec) + double(ts.tv_nsec) / 1e9);
    }
  }
  return out;
}

void BenchService::stop() {
  auto& s = *impl_;
  if (s.stopping.exchange(true)) return;
  if (s.listen_fd >= 0) ::shutdown(s.listen_fd, SHUT_RDWR);
  if (s.acceptor.joinable()) s.acceptor.join();
  if (s.listen_fd >= 0) ::close(s.listen_fd);
  {
    std::lock_guard lock(s.mu);
    if (s.wire) s.wire->shutdown();
    s.live = false;
    s.cv.notify_all();
  }
  if (s.reader.joinable()) s.reader.join();
  if (s.writer.joinable()) s.writer.join();
}

}  // namespace corvane::bench

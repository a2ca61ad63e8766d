#pragma once
// The bench service's yamux engine, server role, at frame level: the session's streams and their
// windows both ways, the connector's DECLARE answered, the data streams' bytes taken from a fixed
// pattern when sent and compared with it chunk by chunk when echoed, and the outgoing frames
// gathered into batches. The reader thread feeds it the session's yamux bytes (`feed`); the
// writer thread takes batches (`take_batch`); `BenchService::run` opens streams and waits on
// `changed`. Shared state is under `mu`; the frame parser's state is the reader thread's.

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tunnelproto/message_reader.h"
#include "yamux/frame.h"

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

// The pattern repeats every kPeriod bytes, a length no frame size divides.
inline constexpr std::size_t kPeriod = 1000003;
inline constexpr std::size_t kFramesPerBatch = 64;
inline constexpr std::uint32_t kWindow = rerudad::yamux::kInitialStreamWindow;

struct Stream {
  std::uint32_t id = 0;
  bool control = false;  // opened by the connector
  Clock::time_point open_at;
  std::size_t pattern_base = 0;
  std::uint64_t to_send = 0;
  // Under Engine::mu.
  std::uint64_t send_window = kWindow;
  std::uint64_t sent = 0;
  bool opened = false, fin_sent = false, listed = false, judged = false;
  // Reader thread only.
  std::uint64_t received = 0, unacked = 0, recv_left = kWindow;
  bool answered = false, peer_fin = false, done = false;
  std::string message;  // the answer to OPEN, or the control stream's bytes
  rerudad::tunnelproto::MessageReader control_reader;
};

// One write's worth of whole ws messages: queued control messages, then DATA (and FIN) frames
// whose headers live in `heads` and whose payloads point into the pattern.
struct Batch {
  std::vector<std::string> messages;
  std::vector<std::array<std::uint8_t, 16>> heads =
      std::vector<std::array<std::uint8_t, 16>>(kFramesPerBatch + 1);  // + a FIN
  std::vector<iovec> iov;
};

struct Engine {
  mutable std::mutex mu;
  std::condition_variable cv;       // the writer's work
  std::condition_variable changed;  // declarations, stream progress, session end
  bool live = false;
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
  std::vector<double> open_us;  // OPEN to OPENED of this run's streams

  // Records the first failure of the session and wakes the waiters.
  void fail_session(std::string why);
  // Under mu: one whole ws message for the writer.
  void queue(std::string message);
  // Reader thread: a slice of the session's yamux bytes, already unmasked; an error ends it.
  std::string feed(std::uint8_t* p, std::size_t n);
  // Under mu: whether a stream has data (or its FIN) it may send now.
  bool can_send() const;
  // Under mu: empties `batch`, then fills it with queued messages and up to kFramesPerBatch
  // frames taken round-robin from the streams that may send.
  void take_batch(Batch& batch);
  // Under mu, with no reader or writer running: forgets the last session (its streams, queued
  // messages, declarations, stream ids and the frame parser's place), which may have ended in the
  // middle of a frame, so that a new connection is parsed from its first byte.
  void begin_session();
  // Under mu: clears the last run's outcome and resets the streams it left behind.
  void begin_run();
  // Under mu: opens `count` streams to `route`, each to carry `bytes_each` both ways.
  std::vector<std::shared_ptr<Stream>> open_streams(const std::string& route, int count,
                                                    std::uint64_t bytes_each);

 private:
  std::string on_header();
  std::string end_frame();
  void finish(Stream& st, std::string error);
  std::string on_data(Stream& st, std::uint8_t* p, std::size_t n);
  std::string verify(Stream& st, const std::uint8_t* p, std::size_t n);
  std::string on_control(Stream& st, const std::uint8_t* p, std::size_t n);

  // yamux parser state (reader thread only).
  std::uint8_t header[rerudad::yamux::kHeaderSize];
  std::size_t header_have = 0;
  rerudad::yamux::Header frame;
  std::uint64_t payload_left = 0;
  std::shared_ptr<Stream> current;
};

}  // namespace corvane::bench

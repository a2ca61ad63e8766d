#pragma once
// `TlsByteStream`: a `ByteStream` over TLS on a connected TCP socket, with OpenSSL driven by
// hand over buffers of our own (see TlsBuffers), so that one system call carries many records:
// `write` encrypts all its buffers into 16 KiB records and hands the lot to the socket at once
// (in 1 MiB slices when larger); `read_some` receives a large chunk and decrypts as much as fits
// in the caller's buffer.
//
// `Handshake` verifies the peer against the context's trust (verify_peer) and `host`, as a name
// (also sent as SNI) or as an IP address; its failures, like those of reads and writes, are
// error codes as asio's ssl::stream gives them (asio.ssl category from OpenSSL's error queue,
// asio::error::eof after the peer's close_notify, ssl::error::stream_truncated when the socket
// ends without one). Bytes the reader makes OpenSSL produce (alerts, such as the one refusing
// a renegotiation; OpenSSL answers a key update with the next write) join the writer's queue;
// the socket never has two writes outstanding.
//
// Running ahead (`Options::run_ahead`, on by default): after the handshake, which runs on the
// socket's executor, the socket moves to a thread of the stream's own ("rr-tls"), where every
// later SSL_* call and socket operation runs. From the first `read_some` or `write` on, that
// thread keeps receiving and decrypting into at most `kReadAhead` bytes of plaintext, which
// `read_some` takes at once (it waits only when none is there); `write` copies its bytes to the
// thread's queue and completes at once while fewer than `kWriteAhead` bytes wait to be
// encrypted, else it waits for the thread to drain them. So a send that fails after its write
// completed is reported by the next `write`, and by the next `read_some` that finds no
// plaintext waiting. A caller that waits is parked on its own context (see Parking): should
// that context be destroyed meanwhile, the waiting coroutine is destroyed with it, as it would
// be with a pending socket operation, and the thread never wakes it.
// `Close` ends pending calls at once, and every later one, with the error seen before it or
// else operation_aborted, as in line. The thread then closes for it, within kCloseGrace: the
// bytes of every write that completed go to the socket, then a close_notify and a FIN; what the
// peer still sends is read and dropped until its end, since closing a socket with input unread
// would answer with a reset that drops what the kernel had yet to send. Bytes of a write that
// Close cut short are not owed: when only those are on their way, the socket closes at once.
// `Handshake`, `read_some`, `write`, `Close` and the destructor are called on the socket's
// original executor (`get_executor`); the destructor closes as Close does but, instead of the
// peer's end, waits (within the same grace) only until the peer has taken every byte sent,
// dropping input meanwhile. Then it joins the thread. `native_handle` is for set-up and inspection
// before the first read or write.
// Each direction on a thread of its own (`Options::split`, on by default, running ahead only):
// when the context was prepared (`PrepareForSplit`) and the handshake ends in TLS 1.3 with
// AES-GCM or ChaCha20-Poly1305 and OpenSSL holds no record it has yet to hand out, the stream
// protects records itself (see tls13::RecordProtection) with the traffic secrets OpenSSL's key
// log gave it: "rr-tls" encrypts and sends, "rr-tls-read" receives (on a duplicate of the
// socket's descriptor) and decrypts, and OpenSSL is no longer called. After the handshake the
// peer may send session tickets (ignored), key updates (new read keys; one asking for ours too
// is answered before the next bytes sent) and alerts (close_notify ends the stream as in line;
// any other is an error); anything else is an error, which "rr-tls" answers, best-effort, with
// the matching fatal alert (bad_record_mac, record_overflow, unexpected_message, decode_error,
// ...) in place of a close_notify: writes fail from then on as reads do. Any other connection
// takes the path above, unchanged.
// Without running ahead everything, `Close` included, runs on the socket's executor. A write
// completes once its bytes are on the socket, so Close ends pending reads at once and, unless a
// write was cut short or the connection failed, sends a close_notify and a FIN and drops input
// until the peer's end, within kCloseGrace, on the socket's executor after the stream is gone;
// the destructor closes as Close does.

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wsframe/byte_stream.h"
#include "wsframe/parking.h"
#include "wsframe/tls_buffers.h"
#include "wsframe/tls_records.h"
#include "yamux/signal.h"

namespace rerudad::wsframe {

class TlsByteStream final : public ByteStream {
 public:
  struct Options {
    // While the handshake runs, set to a call that aborts it (the stream's Close), and emptied
    // when it ends, so a dial's deadline can stop it.
    std::function<void()>* abort = nullptr;
    std::size_t receive_chunk = 64 * 1024;  // bytes asked of the socket per receive
    bool run_ahead = true;                  // on a thread of its own, reading and writing ahead
    bool split = true;  // running ahead: each direction on its own thread where it can
  };

  static constexpr std::size_t kReadAhead = 4 * 64 * 1024;  // decrypted, not yet read
  static constexpr std::size_t kWriteAhead = 256 * 1024;    // written, not yet encrypted
  // How long a close may take to deliver what was written and end cleanly.
  static constexpr std::chrono::milliseconds kCloseGrace{1000};

  using HandshakeResult = std::expected<std::unique_ptr<TlsByteStream>, boost::system::error_code>;

  static boost::asio::awaitable<HandshakeResult> Handshake(boost::asio::ip::tcp::socket socket,
                                                           boost::asio::ssl::context& context,
                                                           const std::string& host,
                                                           Options options);
  static boost::asio::awaitable<HandshakeResult> Handshake(boost::asio::ip::tcp::socket socket,
                                                           boost::asio::ssl::context& context,
                                                           const std::string& host) {
    return Handshake(std::move(socket), context, host, Options{});
  }

  // Readies a client context for split directions: installs the key log that hands each
  // connection's traffic secrets to its stream alone (they are never written anywhere). Call it
  // where the context is made, before any connection uses it; a context not prepared, or whose
  // key log is someone else's (left alone), keeps OpenSSL's record path.
  static void PrepareForSplit(boost::asio::ssl::context& context);

  ~TlsByteStream() override;

  boost::asio::any_io_executor get_executor() override { return caller_; }
  boost::asio::awaitable<ReadResult> read_some(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<boost::system::error_code> write(
      std::span<const boost::asio::const_buffer> buffers) override;
  void Close() override;

  SSL* native_handle() { return ssl_; }

  // Asks for new keys both ways (TLS 1.3), sent ahead of the next bytes written; on the
  // stream's thread when running ahead, where OpenSSL is in use.
  void RequestKeyUpdate();

  // Plaintext decrypted ahead and not yet read (always 0 in line).
  std::size_t Buffered();

  // Whether the two directions run on threads of their own (fixed by the handshake).
  bool DirectionsSplit() const { return read_loop_ != nullptr; }

 private:
  TlsByteStream(boost::asio::ip::tcp::socket socket, SSL* ssl, std::size_t receive_chunk);

  // In line: the socket's executor. Running ahead: the stream's thread.
  boost::asio::awaitable<ReadResult> ReadInline(boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<boost::system::error_code> WriteInline(
      std::span<const boost::asio::const_buffer> buffers);
  // Encrypts all of `buffers` (sending 1 MiB slices on the way) without the final flush.
  boost::asio::awaitable<boost::system::error_code> EncryptAll(
      std::span<const boost::asio::const_buffer> buffers);
  void CloseInline();  // a clean end when there is one to make, else CloseSocket
  void CloseSocket();  // at once

  // Running ahead: the plaintext read ahead in buffers of one receive each; emptied write
  // buffers kept for reuse.
  static constexpr std::size_t kPlainBuffers = 4;
  static constexpr std::size_t kPlainBuffer = kReadAhead / kPlainBuffers;
  // Split directions: a record opens with its content type after the content, so a buffer
  // whose last record fills it exactly needs one byte more.
  static constexpr std::size_t kPlainSlack = 1;
  static constexpr std::size_t kSpareQueueBuffers = 4;
  // The thread and its one-thread executor.
  struct Loop {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        context.get_executor()};
    std::thread thread;
    explicit Loop(const char* name = "rr-tls");
  };
  struct Plain {  // one buffer of decrypted bytes, [at, size) unread
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::size_t at = 0;
  };
  boost::system::error_code MoveToLoop();
  void StartPumps();
  // Parks the caller until `ready()` holds (checked under mu_) or it is woken.
  template <typename Ready>
  boost::asio::awaitable<void> Park(Parking& slot, Ready ready);
  void Kick(yamux::detail::Signal& signal, boost::asio::io_context& context);
  boost::asio::io_context& ReaderContext() {
    return read_loop_ ? read_loop_->context : loop_->context;
  }
  void NotifyRoom();  // room_ on the thread that reads
  boost::asio::awaitable<ReadResult> ReadAhead(boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<boost::system::error_code> WriteAhead(
      std::span<const boost::asio::const_buffer> buffers);
  void CloseAhead();
  // On the stream's thread.
  void BeginClose();
  boost::asio::awaitable<void> Closer();
  boost::asio::awaitable<void> Discard();  // reads and drops until the socket's end
  void Hurry();  // the destructor waits: the close no longer waits for the peer's end
  boost::asio::awaitable<void> Linger();  // drops input until the peer took every byte
  bool Unsent();                          // the kernel holds bytes of ours the peer has yet to take
  boost::asio::awaitable<void> ReaderPump();
  bool HandOver();  // filling_ to ready_ if a buffer is free to take its place; under mu_
  boost::asio::awaitable<void> WriterPump();
  void CloseHere();
  // The writer failed with `ec`: writes end with it, and the parked writer and reader wake.
  void FailParked(boost::system::error_code ec);

  // Split directions (tls_byte_stream_split.cpp). Before the handshake: asks the context's key
  // log for the traffic secrets. After it: takes the split path if the connection allows.
  void WatchSecrets(SSL_CTX* context);
  boost::system::error_code TrySplit();
  void StartSplitReader();
  boost::asio::awaitable<void> SplitReader();  // on rr-tls-read
  boost::system::error_code OpenRecords(bool& full);
  boost::system::error_code OnControl(std::uint8_t type, std::span<const std::uint8_t> content);
  // A record refused: `ec`, remembering the fatal alert that answers it.
  boost::system::error_code Refuse(std::uint8_t alert, boost::system::error_code ec);
  boost::asio::awaitable<boost::system::error_code> ReceiveSplit();
  boost::asio::awaitable<void> DropInput();
  // On rr-tls: records of `data` (or a key update, or the close_notify) into the output.
  void SealRaw(const std::uint8_t* data, std::size_t size);
  void SealKeyUpdate(bool request);
  bool TakeKeyUpdate();  // under mu_: whether the writer owes a key update now
  bool SealCloseNotify();
  // The fatal alert the reader owes, if any and nothing ended the output yet; every later write
  // fails from then on.
  bool SealOwedAlert();

  boost::system::error_code Configure(const std::string& host);
  boost::asio::awaitable<boost::system::error_code> RunHandshake();
  // Everything OpenSSL has produced so far, on the socket (or the error that stopped it).
  boost::asio::awaitable<boost::system::error_code> Flush();
  boost::asio::awaitable<boost::system::error_code> SendAll(boost::asio::const_buffer bytes);
  // One receive from the socket into the buffers.
  boost::asio::awaitable<boost::system::error_code> Receive();
  // Encrypts a first part of `data` into records of 16 KiB, gathering small pieces into full
  // records first (the rest of a record waits in `staged_`); returns how much it took. A
  // failure is kept in `send_error_`.
  std::size_t Encrypt(const std::uint8_t* data, std::size_t size);
  void EncryptRaw(const std::uint8_t* data, std::size_t size);
  boost::system::error_code ErrorOf(int ret);

  std::unique_ptr<Loop> loop_;       // running ahead once set; first, so that it goes last
  std::unique_ptr<Loop> read_loop_;  // split directions once set: rr-tls-read
  boost::asio::any_io_executor caller_;
  boost::asio::ip::tcp::socket socket_;
  TlsBuffers buffers_;
  SSL* ssl_;
  std::vector<std::uint8_t> staged_;     // plaintext waiting to fill a record
  std::vector<std::uint8_t> in_flight_;  // ciphertext the socket is sending now
  std::uint64_t sent_ = 0;               // ciphertext bytes on the socket so far
  bool sending_ = false;
  yamux::detail::Signal send_done_;
  boost::system::error_code send_error_;  // the first failed send; every later write fails too
  boost::system::error_code read_error_;  // the end of the stream or a failure, kept
  bool closed_ = false;                   // running ahead: on the stream's thread
  // Running ahead, the stream's thread alone: the close, and where the writer stands, counted
  // in plaintext bytes queued since the start.
  bool closing_ = false;
  std::optional<boost::asio::steady_timer> grace_;
  std::uint64_t taken_total_ = 0;    // taken from the queue by the writer
  std::uint64_t flushed_total_ = 0;  // taken and on the socket
  bool writer_busy_ = false;         // a batch is being encrypted or sent
  bool reader_running_ = false;
  bool discarding_ = false;  // the close waits for the peer's end
  bool hurry_ = false;
  yamux::detail::Signal progress_;  // the writer flushed or stopped, or the reader ended

  // Running ahead: the caller's side alone.
  bool started_ = false;
  Plain reading_;  // taken from ready_, being read
  // The stream's thread alone.
  Plain filling_;
  yamux::detail::Signal room_;    // a plaintext buffer came free
  yamux::detail::Signal output_;  // bytes were queued, or the stream closed
  // Shared, under mu_.
  std::mutex mu_;
  std::deque<Plain> ready_;                       // decrypted, in order
  std::vector<Plain> free_;                       // empty plaintext buffers
  std::size_t filled_ = 0;                        // bytes in filling_, for Buffered
  bool wants_room_ = false;                       // the thread waits for a free buffer
  std::deque<std::vector<std::uint8_t>> queued_;  // plaintext to encrypt, in order
  std::vector<std::vector<std::uint8_t>> spare_;  // emptied queue buffers, for reuse
  std::size_t queued_bytes_ = 0;
  std::uint64_t queued_total_ = 0;     // every byte ever queued
  std::uint64_t completed_total_ = 0;  // queued by writes that completed: owed to the peer
  bool wants_output_ = false;          // the thread waits for queued bytes
  Parking reader_, writer_;
  bool shut_ = false;                    // Close was called
  boost::system::error_code read_end_;   // the reader's error, or aborted after Close
  boost::system::error_code write_end_;  // the first failed send, or aborted after Close

  // Split directions. Until the handshake ends: the secrets the key log gave.
  std::unique_ptr<tls13::TrafficSecrets> secrets_;
  // rr-tls-read alone: the read keys, its socket, handshake bytes of a message not yet whole.
  std::optional<tls13::RecordProtection> open_;
  std::optional<boost::asio::ip::tcp::socket> read_socket_;
  std::vector<std::uint8_t> handshake_in_;
  std::uint8_t refusal_ = 0;            // the fatal alert for the record refused; 0 for none
  std::atomic<bool> read_drop_{false};  // closing: what comes is dropped
  // rr-tls alone: the write keys; a key update asked for by RequestKeyUpdate.
  std::optional<tls13::RecordProtection> seal_;
  bool update_wanted_ = false;
  bool close_sealed_ = false;    // a close_notify or fatal alert is out: nothing may follow
  bool update_owed_ = false;     // under mu_: the peer asked for our new keys
  std::uint8_t alert_owed_ = 0;  // under mu_: the reader's fatal alert, for the writer to send
  bool alert_sealed_ = false;    // rr-tls alone: that alert is out in place of a close_notify
};

}  // namespace rerudad::wsframe

#pragma once
// `TlsBuffers`: the ciphertext buffers of a TLS connection run by hand, and a BIO over them. The
// BIO's reads take bytes from `received` (filled by the socket reader); its writes append to
// `outgoing` (sent by the socket writer). Nothing in it touches the socket, so OpenSSL never
// blocks and never makes a system call of its own; a read finding nothing asks to be retried.

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rerudad::wsframe {

class TlsBuffers {
 public:
  explicit TlsBuffers(std::size_t receive_capacity);

  // Room after the unread received bytes (which move to the front when the tail is short).
  std::span<std::uint8_t> ReceiveSpace();
  void Received(std::size_t n) { received_end_ += n; }
  std::size_t Unread() const { return received_end_ - received_begin_; }
  // The unread received bytes, for a reader of records other than OpenSSL; Consume takes n.
  std::span<const std::uint8_t> Unconsumed() const {
    return std::span(received_).subspan(received_begin_, Unread());
  }
  void Consume(std::size_t n) { received_begin_ += n; }

  std::vector<std::uint8_t>& outgoing() { return outgoing_; }

  // A new BIO over these buffers, for SSL_set_bio (which takes it over). The buffers must
  // outlive it.
  BIO* NewBio();

 private:
  static const BIO_METHOD* Method();
  static int Read(BIO* bio, char* data, std::size_t size, std::size_t* done);
  static int Write(BIO* bio, const char* data, std::size_t size, std::size_t* done);
  static long Control(BIO* bio, int cmd, long num, void* ptr);

  std::vector<std::uint8_t> received_;
  std::size_t received_begin_ = 0;
  std::size_t received_end_ = 0;
  std::vector<std::uint8_t> outgoing_;
};

}  // namespace rerudad::wsframe

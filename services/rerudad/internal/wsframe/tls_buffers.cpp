/*
 * Connects OpenSSL to plain memory through callbacks that find their `TlsBuffers` in the BIO's
 * data pointer. Received bytes lie between `received_begin_` and `received_end_`: the socket
 * reader fills the space after them and reports the count, and `Read` advances the beginning.
 * Ciphertext collects in `outgoing_` until the owner sends it.
 */
#include "wsframe/tls_buffers.h"

#include <algorithm>
#include <cstring>

namespace rerudad::wsframe {

TlsBuffers::TlsBuffers(std::size_t receive_capacity) : received_(receive_capacity) {}

std::span<std::uint8_t> TlsBuffers::ReceiveSpace() {
  if (received_begin_ == received_end_) {
    received_begin_ = received_end_ = 0;
  } else if (received_.size() - received_end_ < received_.size() / 2) {
    // With 100 bytes of capacity and 40 to 60 unread, the tail of 40 is under half, so the 20
    // bytes move to the front and leave room for 80. Spans of unread bytes taken earlier no longer
    // match after this.
    std::memmove(received_.data(), received_.data() + received_begin_, Unread());
    received_end_ -= received_begin_;
    received_begin_ = 0;
  }
  // Empty when unread bytes fill the whole buffer.
  return std::span(received_).subspan(received_end_);
}

// One method table for every connection, made on first use and never changed afterwards.
const BIO_METHOD* TlsBuffers::Method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls buffers");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, &Read);
      BIO_meth_set_write_ex(m, &Write);
      BIO_meth_set_ctrl(m, &Control);
    }
    return m;
  }();
  return method;
}

BIO* TlsBuffers::NewBio() {
  const BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  // The BIO keeps this address, so the object must not be moved or copied elsewhere while the BIO
  // is in use.
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  return bio;
}

int TlsBuffers::Read(BIO* bio, char* data, std::size_t size, std::size_t* done) {
  auto* self = static_cast<TlsBuffers*>(BIO_get_data(bio));
  // A retry flag left from an earlier empty read would otherwise outlive it.
  BIO_clear_retry_flags(bio);
  const std::size_t n = std::min(size, self->Unread());
  if (n == 0) {
    BIO_set_retry_read(bio);  // not the end of the stream: the socket reader fetches more
    *done = 0;
    return 0;
  }
  std::memcpy(data, self->received_.data() + self->received_begin_, n);
  self->received_begin_ += n;
  *done = n;
  return 1;
}

int TlsBuffers::Write(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
  auto* self = static_cast<TlsBuffers*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  // Takes everything by growing the vector, so a write never asks for a retry; growth may
  // invalidate pointers into `outgoing_`.
  self->outgoing_.insert(self->outgoing_.end(), bytes, bytes + size);
  *done = size;
  return 1;
}

long TlsBuffers::Control(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  auto* self = static_cast<TlsBuffers*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // the socket writer sends `outgoing` when the TLS call returns
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->Unread());
    default:
      return 0;
  }
}

}  // namespace rerudad::wsframe

#pragma once
// Cuts a byte stream into stream messages. `Feed` appends the bytes it is given and returns the
// messages completed so far, in arrival order (an empty list when none is complete yet). It fails
// with a protocol error when a prefix announces more than 65536 bytes ("stream message of %d
// bytes exceeds the limit", at once, before the body arrives) or a body does not decode; messages
// decoded earlier in the same call are then not returned. After a failure the reader must not be
// used again. One reader belongs to one thread.

#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/error.h"
#include "tunnelproto/stream_message.h"

namespace rerudad::tunnelproto {

class MessageReader {
 public:
  corvane::Result<std::vector<Message>> Feed(std::string_view bytes);

 private:
  std::string held_;
};

}  // namespace rerudad::tunnelproto

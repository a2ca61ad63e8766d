/*
 * Exercises the client that talks HTTP to the backend over loopback, and the functions that read
 * its answers. FakeBackend runs a real listener on its own thread, stores what each client sent,
 * and leaves the reply to a Respond function that answers, stays silent or trickles. A test starts
 * the server, calls backend_http_request on its port, then checks the result and, where the wire
 * form matters, the stored request. The readers of answers, status, activity and origins are
 * mostly fed fixed text without a socket.
 */
#include "corvane/shell/core/backend_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/core/launch_secret.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/testing/eventually.h"
#include "corvane/testing/free_port.h"

namespace corvane::desktop {
namespace {

using namespace std::chrono_literals;

// A one-thread loopback server: captures each request (head and Content-Length body) and hands
// the connection to `respond`, then closes it.
class FakeBackend {
 public:
  using Respond = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  // The address is left with port 0, so the kernel picks a free port and getsockname reads it
  // back. The socket is listening before the constructor returns, so a client may connect at once
  // and wait in the backlog until the thread accepts it.
  explicit FakeBackend(Respond respond) : respond_(std::move(respond)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses listener_ straight away.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBackend() {
    // The flag has to be set before the join, since serve() and the looping responders end on it.
    // The listener is closed after the join, so the thread does not poll a closed descriptor.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Counted on accept, before anything is read, so a client that connects and sends nothing shows
  // up too.
  int connections() const { return connections_.load(); }
  // The first request, waiting up to 5 s for it.
  std::string request() {
    // The condition is tested before the first wait, so a request stored before this call is found
    // at once. After 5 s without one the result is an empty string, and the caller's comparison
    // fails instead of hanging.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return !requests_.empty(); });
    return requests_.empty() ? std::string() : requests_.front();
  }

  // The answers carry no Content-Length; serve() closing the connection marks their end.
  static Respond answer(std::string bytes) {
    return [bytes = std::move(bytes)](int fd, const std::atomic<bool>&) { send_all(fd, bytes); };
  }
  // Holds the connection open without a word until the client gives up.
  static Respond silent() {
    return [](int fd, const std::atomic<bool>& stopping) {
      char buf[64];
      while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        // The 20 ms limit lets the loop notice `stopping`. Bytes that arrive are thrown away, and
        // a recv of 0 or less means that the client has closed or the connection has failed.
        if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
      }
    };
  }
  // One byte every 20 ms, for as long as the client listens.
  static Respond trickle() {
    return [](int fd, const std::atomic<bool>& stopping) {
      // The head goes out whole, so what trickles in is the body.
      send_all(fd, "HTTP/1.0 200 OK\r\n\r\n");
      while (!stopping && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(20ms);
    };
  }

 private:
  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // connection into an error return; without it SIGPIPE would end the test program.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  static std::string read_request(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      // Searched again over everything received so far, because the blank line may be split
      // between two reads.
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto cl = got.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". The name counts only when it stands before the
        // end of the head, so the same words in a body are not taken for a header.
        if (cl != std::string::npos && cl < head_end) length = std::stoul(got.substr(cl + 16));
        // The 4 covers the blank line itself. With a 12-byte body the request is complete at
        // head_end + 16 bytes; without the header, at head_end + 4.
        if (got.size() >= head_end + 4 + length) return got;
      }
      pollfd p{fd, POLLIN, 0};
      // After 2 s of silence whatever has arrived is returned, so a short request shows up in the
      // test's comparison.
      if (::poll(&p, 1, 2000) <= 0) return got;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // Waiting in 20 ms steps bounds how long the destructor's join takes while no client is
      // connected.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::string request = read_request(fd);
      {
        std::lock_guard lock(mu_);
        // Stored before the reply is sent, so once a client has its answer, request() finds the
        // request without waiting.
        requests_.push_back(std::move(request));
      }
      cv_.notify_all();
      respond_(fd, stopping_);
      ::close(fd);
    }
  }

  Respond respond_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  // Guards requests_, which the server thread fills and the test's thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}";

// Compares the request byte for byte, so the order of the headers counts too.
TEST(BackendHttp, RequestForms) {
  struct Case {
    const char* method;
    const char* path;
    // No secret means no key header. No body still gives a POST "Content-Length: 0", while a GET
    // gets no length at all.
    std::optional<std::string> secret, body;
    std::string want;  // with the port written as {port}
  };
  const Case cases[] = {
      {"GET", "/api/desktop/status", "S3cret", std::nullopt,
       "GET /api/desktop/status HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n"
       "X-Corvane-Desktop-Key: S3cret\r\nConnection: close\r\n\r\n"},
      {"GET", "/api/healthcheck", std::nullopt, std::nullopt,
       "GET /api/healthcheck HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"},
      {"POST", "/api/desktop/session/code", "k", std::nullopt,
       "POST /api/desktop/session/code HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n"
       "X-Corvane-Desktop-Key: k\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"POST", "/p?x=1", "k", R"({"paused":1})",
       "POST /p?x=1 HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\nX-Corvane-Desktop-Key: k\r\n"
       "Content-Type: application/json\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
       "{\"paused\":1}"},
  };
  for (const auto& c : cases) {
    FakeBackend backend(FakeBackend::answer(kOk));
    auto answer = backend_http_request(backend.port(), c.method, c.path, c.secret, c.body, 1s, 2s);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{\"ok\":true}");
    std::string want = c.want;
    // Filled in here because the port is known only once the server is listening; 6 is the length
    // of "{port}".
    want.replace(want.find("{port}"), 6, std::to_string(backend.port()));
    EXPECT_EQ(backend.request(), want);
  }
}

TEST(BackendHttp, AnswerParsing) {
  struct Case {
    std::string answer;
    std::uint16_t status;
    std::string body;
  };
  // The status is the second word, with any run of white space between words, and "+201" reads as
  // 201. It is 0 when the word is missing, is not a number ("2OO" has letters) or does not fit 16
  // bits (65536). The body starts after the first blank line; later blank lines belong to it, and
  // without one it is empty.
  const Case cases[] = {
      {kOk, 200, "{\"ok\":true}"},
      {"HTTP/1.1 404 Not Found\r\nServer: x\r\n", 404, ""},
      {"HTTP/1.0 +201 Created\r\n\r\n", 201, ""},
      {"HTTP/1.1\t\t503\r\n\r\nbusy", 503, "busy"},
      {"HTTP/1.1\xc2\xa0"
       "204\r\n\r\n",
       204, ""},  // U+00A0 is white space too
      {"word", 0, ""},
      {"", 0, ""},
      {"HTTP/1.1 2OO OK\r\n\r\nbody", 0, "body"},
      {"HTTP/1.1 65536 Big\r\n\r\n", 0, ""},
      {"HTTP/1.1 200 OK\r\n\r\nfirst\r\n\r\nsecond", 200, "first\r\n\r\nsecond"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_backend_answer(c.answer);
    EXPECT_EQ(parsed.status, c.status) << c.answer;
    EXPECT_EQ(parsed.body, c.body) << c.answer;
  }
  // The same readings come back through a real connection.
  FakeBackend backend(FakeBackend::answer("HTTP/1.1 404 Not Found\r\nServer: x\r\n"));
  auto answer =
      backend_http_request(backend.port(), "GET", "/x", std::nullopt, std::nullopt, 1s, 2s);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "");
}

TEST(BackendHttp, AnswerThatIsNotUtf8IsAnError) {
  // The byte 0xFF cannot occur in UTF-8. One such byte in the body fails the whole call, although
  // the status line is in order.
  FakeBackend backend(FakeBackend::answer("HTTP/1.1 200 OK\r\n\r\n{\"a\":\"\xff\"}"));
  auto answer =
      backend_http_request(backend.port(), "GET", "/x", std::nullopt, std::nullopt, 1s, 2s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "stream did not contain valid UTF-8");
}

TEST(BackendHttp, AnswerSizeIsCapped) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  BackendHttpLimits limits;
  // The cap counts head and body together. The head is 19 bytes, so a body of 4077 makes exactly
  // 4096 and passes, and one byte more is refused.
  limits.max_answer = 4096;
  {
    FakeBackend backend(FakeBackend::answer(head + std::string(4096 - head.size(), 'a')));
    auto answer = backend_http_request(backend.port(), "GET", "/x", std::nullopt, std::nullopt, 1s,
                                       2s, limits);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body.size(), 4096 - head.size());
  }
  {
    FakeBackend backend(FakeBackend::answer(head + std::string(4097 - head.size(), 'a')));
    auto answer = backend_http_request(backend.port(), "GET", "/x", std::nullopt, std::nullopt, 1s,
                                       2s, limits);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "the backend's answer is larger than 4096 bytes");
  }
  // The default cap is 1 MiB.
  FakeBackend backend(FakeBackend::answer(head + std::string(kMaxBackendAnswer, 'a')));
  // The body alone is as long as the cap, so the 19 bytes of the head push the answer over it.
  auto answer =
      backend_http_request(backend.port(), "GET", "/x", std::nullopt, std::nullopt, 1s, 5s);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message.find("larger than 1048576 bytes"), std::string::npos);
}

TEST(BackendHttp, SilentBackendFailsAfterTheReadTimeout) {
  FakeBackend backend(FakeBackend::silent());
  const auto start = std::chrono::steady_clock::now();
  auto answer =
      backend_http_request(backend.port(), "GET", "/x", std::nullopt, std::nullopt, 1s, 100ms);
  ASSERT_FALSE(answer);
  // Error 11 is EAGAIN, which Linux reports when a socket's receive timeout runs out. The 5 s
  // bound below is far above the 100 ms timeout, to leave room for a slow machine.
  EXPECT_EQ(answer.error().message, "Resource temporarily unavailable (os error 11)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(BackendHttp, TricklingBackendIsCutOffByTheOverallDeadline) {
  FakeBackend backend(FakeBackend::trickle());
  BackendHttpLimits limits;
  // A byte every 20 ms keeps each read well inside its 1 s timeout, so it takes the limit on the
  // whole exchange to end the call.
  limits.overall = 300ms;
  auto answer =
      backend_http_request(backend.port(), "GET", "/x", std::nullopt, std::nullopt, 1s, 1s, limits);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "the backend did not finish answering within 300 ms");
}

TEST(BackendHttp, RefusedConnectionIsTheRequestError) {
  auto answer = backend_http_request(corvane::testing::free_port(), "GET", "/x", std::nullopt,
                                     std::nullopt, 500ms, 1s);
  ASSERT_FALSE(answer);
  // Error 111 is ECONNREFUSED on Linux, reported when nothing listens on the port.
  EXPECT_EQ(answer.error().message, "Connection refused (os error 111)");
}

TEST(BackendHttp, UnsafeRequestsAreRefusedBeforeConnecting) {
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> secret;
  };
  // Each value would break the request line or a header if it were written out as it is. The NUL
  // case passes its length, 4, because a string built from the bare literal would stop at "GE".
  const Case cases[] = {
      {"CR LF in the path", "GET", "/a\r\nX-Evil: 1", std::nullopt},
      {"LF in the path", "GET", "/a\nb", std::nullopt},
      {"blank in the path", "GET", "/a b", std::nullopt},
      {"path without a slash", "GET", "a", std::nullopt},
      {"CR LF in the method", "GET\r\nX-Evil: 1\r\n", "/", std::nullopt},
      {"blank in the method", "GET /evil", "/", std::nullopt},
      {"empty method", "", "/", std::nullopt},
      {"NUL in the method", std::string("GE\0T", 4), "/", std::nullopt},
      {"CR LF in the secret", "GET", "/", "k\r\nX-Evil: 1"},
      {"DEL in the secret", "GET", "/", "k\x7f"},
      {"tab in the secret", "GET", "/", "k\tk"},
  };
  // One server serves all the cases, so its connection count at the end covers every call in this
  // test.
  FakeBackend backend(FakeBackend::answer(kOk));
  for (const auto& c : cases) {
    auto answer =
        backend_http_request(backend.port(), c.method, c.path, c.secret, std::nullopt, 1s, 1s);
    EXPECT_FALSE(answer) << c.name;
    if (!answer)
      EXPECT_TRUE(answer.error().message.starts_with("refused")) << answer.error().message;
  }
  // A zero timeout, for connecting or for reading, is refused in the same way, before any
  // connection is made.
  EXPECT_FALSE(
      backend_http_request(backend.port(), "GET", "/", std::nullopt, std::nullopt, 0s, 1s));
  EXPECT_FALSE(
      backend_http_request(backend.port(), "GET", "/", std::nullopt, std::nullopt, 1s, 0s));
  // A stray connection would show within a moment; there must be none.
  EXPECT_TRUE(corvane::testing::holds_throughout([&] { return backend.connections() == 0; }, 50ms));
}

TEST(BackendHttp, DesktopStatusReading) {
  // signed_in has to be a JSON boolean inside an object named data; otherwise there is no status
  // at all. The expiry is read more leniently: when it is missing, null or a number it is dropped
  // and the rest of the status stands.
  const std::pair<const char*, std::optional<DesktopStatus>> cases[] = {
      {R"({"data":{"signed_in":true,"token_expires_at":"2026-12-21T20:00:00Z"}})",
       DesktopStatus{true, "2026-12-21T20:00:00Z"}},
      {R"({"data":{"signed_in":false}})", DesktopStatus{false, std::nullopt}},
      {R"({"data":{"signed_in":true,"token_expires_at":null}})", DesktopStatus{true, std::nullopt}},
      {R"({"data":{"signed_in":true,"token_expires_at":17}})", DesktopStatus{true, std::nullopt}},
      {R"({"data":{"signed_in":"yes"}})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"({"data":[{"signed_in":true}]})", std::nullopt},
      {R"({"signed_in":true})", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(parse_desktop_status(body), want) << body;
}

TEST(BackendHttp, ActivityCountReading) {
  using Want = std::expected<std::uint32_t, std::string>;
  auto ok = [](std::uint16_t status, std::string body) {
    return Result<BackendAnswer>(BackendAnswer{status, std::move(body)});
  };
  struct Case {
    Result<BackendAnswer> answer;
    Want want;
  };
  // The counts are summed, and one that is negative, fractional or a string adds 0: 2 + 1 + 0
  // gives 3. Sums that do not fit 32 bits stop at 4294967295 instead of wrapping round. A 404
  // reads as no activity, whatever its body, while 500 and 0 are errors and a failed request
  // passes its own message on.
  const Case cases[] = {
      {ok(200,
          R"({"data":{"active_turns":2,"active_flow_runs":1,"active_background_commands":-3}})"),
       3u},
      {ok(200, R"({"data":{"active_turns":1.5,"active_flow_runs":"4"}})"), 0u},
      {ok(200, R"({"data":[1,2]})"), 0u},
      {ok(200, R"({"other":1})"), 0u},
      {ok(200, R"([1])"), 0u},
      {ok(200,
          R"({"data":{"active_turns":18446744073709551615,"active_flow_runs":18446744073709551615}})"),
       4294967295u},
      {ok(200, R"({"data":{"active_turns":4294967296}})"), 4294967295u},
      {ok(404, "not here"), 0u},
      {ok(500, ""), std::unexpected(std::string("the activity endpoint answered 500"))},
      {ok(0, ""), std::unexpected(std::string("the activity endpoint answered 0"))},
      {Result<BackendAnswer>(std::unexpected(Error("Connection refused (os error 111)"))),
       std::unexpected(std::string("Connection refused (os error 111)"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_activity_count(c.answer), c.want)
        << (c.answer ? c.answer->body : c.answer.error().message);
  }
  // Text that is not JSON is an error, unlike the valid JSON of another shape above, which reads
  // as 0.
  auto not_json = parse_activity_count(ok(200, "{oops"));
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().find("parse error"), std::string::npos) << not_json.error();
}

TEST(BackendHttp, BusyProbeUsesThePortAndTheLaunchSecret) {
  BackendRuntime rt;
  rt.launch_secret = make_launch_secret(process_env);
  // Before a port is stored the probe reports that as an error of its own.
  EXPECT_EQ(fetch_desktop_activity(rt), std::unexpected(std::string("no port chosen")));

  FakeBackend backend(FakeBackend::answer(
      "HTTP/1.0 200 OK\r\n\r\n{\"data\":{\"active_turns\":2,\"active_flow_runs\":3}}"));
  rt.port.store(backend.port());
  EXPECT_EQ(fetch_desktop_activity(rt), 5u);
  const std::string request = backend.request();
  EXPECT_TRUE(request.starts_with("GET /api/desktop/activity HTTP/1.0\r\n")) << request;
  ASSERT_TRUE(rt.launch_secret);
  // The line breaks on both sides make sure that the header holds exactly the launch secret and
  // nothing more.
  EXPECT_NE(request.find("\r\nX-Corvane-Desktop-Key: " + *rt.launch_secret + "\r\n"),
            std::string::npos)
      << request;
}

TEST(BackendHttp, BackendOrigin) {
  struct Case {
    const char* url;
    std::uint16_t port;
    bool want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:47081/x", 47081, true},
      {"http://localhost:47081/", 47081, true},
      {"HTTP://LOCALHOST:47081", 47081, true},
      {"http://127.0.0.1:47082/x", 47081, false},
      {"http://127.0.0.1/x", 47081, false},
      {"https://localhost:47081/", 47081, false},
      {"http://example.com:47081/", 47081, false},
      {"http://127.0.0.1.example.com:47081/", 47081, false},
      {"about:blank", 1, true},
      {"about:blank", 47081, true},
      {"about:blank#x", 47081, false},
      {"not a url", 47081, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_backend_origin(c.url, c.port), c.want) << c.url;
}

}  // namespace
}  // namespace corvane::desktop

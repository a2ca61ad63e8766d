#pragma once
// The control API's handler: door checks, authentication with the tunnel key (single-use
// challenge plus request MAC), the endpoints, the answer proof and the audit records. The HTTP
// layer (http_server.h) calls `Door` on the request head, reads the body through the 1 MiB
// limit, then calls `Serve`; every answer from `Serve` carries X-Rerudad-Proof.
//
//   GET /health, GET /route-check?host=&port=, GET /secret/<name>, POST /policy,
//   POST /token/aws; anything else 404 {"error":"not found"} (after authentication).
//
// `Door` and `Serve` are called concurrently from the connections' threads; the Server must
// outlive them. Secret and token calls run with no lock held.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "awstokens/sts.h"
#include "control/answer.h"
#include "control/challenges.h"
#include "control/route_check.h"
#include "control/routes.h"
#include "control/settings.h"
#include "corvane/common/clock.h"
#include "logging/logger.h"
#include "secrets/source.h"
#include "state/store.h"

namespace rerudad::control {

inline constexpr std::size_t kMaxBody = 1048576;  // the body is read through kMaxBody + 1

inline constexpr std::string_view kNotAuthenticated =
    "request is not authenticated with this Rerudad's tunnel key: if this is Corvane, upgrade "
    "it to a release that sends the request MAC";

// What the handler needs of a request's head.
struct RequestHead {
  std::string method;  // as sent
  std::string target;  // exactly as on the request line
  std::string host;    // the Host header ("" when absent)
  std::optional<std::string> origin;
  std::optional<std::string> sec_fetch_site;
  std::optional<std::string> content_type;
  std::optional<std::string> challenge;
  std::optional<std::string> request_mac;
  // How many Host headers came; a request with more is refused, since only one is checked.
  std::size_t host_headers = 1;
};

// The body as the HTTP layer read it: at most kMaxBody + 1 bytes, or a read error.
struct RequestBody {
  std::string bytes;
  std::optional<std::string> read_error;
};

class Server {
 public:
  using RefusalsFn = std::function<std::map<std::string, std::string>()>;

  struct Parts {
    Settings settings;
    std::shared_ptr<Routes> routes;
    std::shared_ptr<state::Store> store;        // may be null: nothing is saved
    std::shared_ptr<secrets::Source> secrets;   // may be null: every secret fails
    std::shared_ptr<awstokens::Issuer> tokens;  // may be null: every token fails
    RouteProbe probe;
    RefusalsFn refusals;  // the tunnel's refused routes; may be unset
    logging::Logger audit{logging::Format::kJson, nullptr, corvane::system_clock()};
    const corvane::Clock* clock = &corvane::system_clock();
  };

  explicit Server(Parts parts);

  // The door checks and the challenge's form. An answer here goes out as it is, with no proof;
  // nullopt means the body should be read and handed to `Serve`.
  std::optional<Answer> Door(const RequestHead& head) const;

  // Steps from the body read on; the answer carries the proof header.
  Answer Serve(const RequestHead& head, const RequestBody& body);

 private:
  Answer route(const RequestHead& head, const std::string& body);
  Answer health();
  Answer routeCheck(const std::string& query);
  Answer secret(const std::string& name);
  Answer policy(const std::string& body);
  Answer awsToken(const std::string& body);
  std::map<std::string, std::string> refusedAmong(const std::vector<std::string>& specs) const;

  Parts p_;
  UsedChallenges challenges_;
};

}  // namespace rerudad::control

#pragma once
// `Handoff`: hands closures from one executor to another with as few cross-thread posts as
// possible. A closure given during a round of the sender's handlers waits, with the others for
// the same receiver, until the sender's round ends; then each receiver gets one post carrying
// them all, run in the order given. Waking a thread that sleeps in its reactor costs far more
// than the closures themselves, so a sender that feeds many streams wakes each receiver once
// per round instead of once per chunk. Rounds that end before the receiver has taken the last
// post join it instead of posting again, and a round for several receivers costs the sender one
// post: the first receiver passes the others theirs.
//
// The closures queue in a service of the sender's execution context, so nothing outlives that
// context: closures still queued when it shuts down are dropped unrun, as posted handlers are;
// so are those handed over to a receiver whose context shuts down before taking them (never
// posted into it once its shutdown has begun), while the other receivers of that round still
// get theirs.
// Send may be called from any thread that runs `from`'s handlers.

#include <boost/asio/any_io_executor.hpp>
#include <functional>

namespace rerudad::tunnel {

// Runs `closure` on `to`, after the handler of `from` that calls this (and the rest of its
// round); closures from `from` to `to` keep their order.
void Handoff(const boost::asio::any_io_executor& from, const boost::asio::any_io_executor& to,
             std::move_only_function<void()> closure);

}  // namespace rerudad::tunnel

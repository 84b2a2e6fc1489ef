// The history loops' fixed limits, each with its reason. Those a class's
// contract quotes stay with it: HoldRule::kFewUnderWay and kShards,
// ReturnWindow::kForget; the quiet batch is beside --quiet (ops/options.h).
//
// Thread rules: none; constants.
#pragma once

#include <chrono>
#include <cstddef>

namespace natter::server {

// How long a loop stops accepting when descriptors ran out, unless the main
// loop says sooner that some came back.
inline constexpr std::chrono::milliseconds kAcceptPause{100};
// Connections one listener readiness takes before the loop turns again: a
// rush of connects waits in a backlog that holds a few thousand and then
// drops SYNs (a second's delay each), so accepting comes first; the
// requests already here wait a few milliseconds at most.
inline constexpr int kAcceptsPerTurn = 1024;
// A loop passes a history request to the least busy one only when it holds
// more than a quarter more than that one and two besides: loops whose
// addresses weigh alike keep their own, and a pass costs a wake-up.
inline constexpr std::size_t kShareAbove = 4;
inline constexpr std::size_t kShareSlack = 2;
// One turn sends a bounded share of a reply, so that one large reply never
// holds up the loop: level-triggered EPOLLOUT brings the rest back next turn.
inline constexpr std::size_t kSendShare = std::size_t{256} * 1024;
// How often a loop with released requests waiting looks at the return window
// again, for the natters it forgets (those that quit or are on long paths).
inline constexpr std::chrono::milliseconds kWindowRetry{5};
inline constexpr std::size_t kMinBlock = std::size_t{64} * 1024;

}  // namespace natter::server

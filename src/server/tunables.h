// The main loop's fixed limits, each with its reason: the stop's and the
// reload's times, the descriptors kept spare. The successor's time to say
// it is ready is Successor::kReadyWithin (ops/handover.h).
//
// Thread rules: none; constants.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>

namespace natter::server {

// Descriptors kept free besides those the server holds at start: for accept
// to fail into, a store's reconnect and the history file's directory.
inline constexpr std::size_t kSpareFds = 8;
// How many follow-up rounds one turn runs before leaving the rest to the next.
inline constexpr int kFollowUpRounds = 4;
// How long a stop, or a reload before it starts the new program, waits for
// the posts still arriving.
inline constexpr std::chrono::milliseconds kGrace{2'000};
// How long a handed-over program waits for the scrapes it accepted to be
// answered: a request comes within a second of its connect.
inline constexpr std::chrono::milliseconds kMetricsAnswered{1'000};
// How long the history loops have to let go of the listening sockets: each
// does at its next turn, which no loop's work delays by more than a moment.
inline constexpr std::chrono::milliseconds kAcceptsEndWithin{1'000};
// The soft descriptor limit Linux starts a process with, assumed where the
// limit cannot be read.
inline constexpr rlim_t kDefaultDescriptorLimit = 1024;

}  // namespace natter::server

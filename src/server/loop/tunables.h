// The loop core's fixed limits, each with its reason. What an operator sets
// is an option (ops/options.h); these stay put, and the usage text and the
// manual page quote them.
//
// Thread rules: none; constants.
#pragma once

#include <chrono>

namespace natter::server {

// The window over which --min-rate is judged: long enough that a slow
// link's bursts and pauses average out, short enough that a trickler is
// found within a few seconds.
inline constexpr std::chrono::milliseconds kRateWindow{3'000};
// How long a connection may take to send its request byte: natter sends it
// with the connection, so a second covers a busy client host, and a peer
// that connects and says nothing holds a descriptor no longer.
inline constexpr std::chrono::milliseconds kFirstByteWait{1'000};

}  // namespace natter::server

// The server's one clock. Deadlines, holds, the post rate, the log's pacing
// and every figure of time the metrics give go by it: monotonic, so that a
// change of the wall clock moves no deadline.
#pragma once

#include <chrono>

namespace natter::server {

using Clock = std::chrono::steady_clock;

}  // namespace natter::server

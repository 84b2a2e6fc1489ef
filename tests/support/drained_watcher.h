// natter watching an endpoint with its screen on a pipe that a thread of the
// test reads and throws away as it comes, keeping only what a check needs:
// how much it drew, the last bytes, and whether it said "Connection closed".
// For histories whose every redraw is megabytes, which a pseudo-terminal's
// whole screen could not keep.
//
// Thread rules: the accessors may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace natter::testing {

class DrainedWatcher {
 public:
  // Starts `natter` and types `endpoint` at its prompt.
  DrainedWatcher(const std::string& natter, const std::string& endpoint);
  // Ends its input, so that natter ends; killed if it has not within 5 s.
  ~DrainedWatcher();
  DrainedWatcher(const DrainedWatcher&) = delete;
  DrainedWatcher& operator=(const DrainedWatcher&) = delete;

  bool started() const { return pid_ > 0; }
  std::uint64_t bytes() const { return bytes_.load(); }
  bool connection_closed() const { return closed_.load(); }
  // The last few kilobytes it drew.
  std::string tail() const;

 private:
  void drain(int fd);

  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  std::string tail_;  // guarded by mutex_
};

}  // namespace natter::testing

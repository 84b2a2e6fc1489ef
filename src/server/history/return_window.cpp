// The released natters on their way back, per listening socket.
#include "server/history/return_window.h"

#include <algorithm>

namespace natter::server {

// Counts, per listening socket, the released natters not yet accepted, and refuses more once a
// socket's window is full. take adds to the count; arrived subtracts from it and stores the
// backlog it is told of. Both first drop entries older than forget_. A refusal sets a flag that
// only arrived clears, and clearing it runs the reopen callback.
ReturnWindow::ReturnWindow(const std::vector<Socket>& sockets, Clock::duration forget)
    : forget_(forget) {
  doors_.reserve(sockets.size());
  for (const Socket& socket : sockets)
    doors_.push_back(std::make_unique<Door>(socket.fd, socket.backlog));
}

std::size_t ReturnWindow::door_of(int fd) const noexcept {
  for (std::size_t door = 0; door < doors_.size(); ++door)
    if (doors_[door]->fd == fd) return door;
  return doors_.size();
}

void ReturnWindow::Door::forget_before(Clock::time_point oldest) {
  while (!out.empty() && out.front().first < oldest) {
    // on_way stays equal to the sum of the counts in out, so both change together.
    on_way -= out.front().second;
    out.pop_front();
  }
}

bool ReturnWindow::take(std::size_t door, Clock::time_point now) {
  if (door >= doors_.size()) return true;
  Door& at = *doors_[door];
  const std::lock_guard lock(at.mutex);
  at.forget_before(now - forget_);
  // The larger of the two counts, not their sum: with a backlog of 4096, size is 2048, and either
  // count reaching it refuses.
  if (std::max(at.on_way, at.waiting) >= at.size) {
    at.refused = true;
    return false;
  }
  ++at.on_way;
  if (!at.out.empty() && at.out.back().first == now) {
    ++at.out.back().second;
  } else {
    at.out.emplace_back(now, 1);
  }
  return true;
}

void ReturnWindow::arrived(std::size_t door, std::size_t count, std::size_t waiting,
                           Clock::time_point now) {
  if (door >= doors_.size()) return;
  Door& at = *doors_[door];
  bool reopened = false;
  {
    const std::lock_guard lock(at.mutex);
    at.forget_before(now - forget_);
    // The oldest released come back first: natters on alike paths return in
    // the order they were answered.
    for (std::size_t left = count; left != 0 && !at.out.empty();) {
      // With entries of 3 and 4 and a count of 5, the first is popped and the second keeps 2.
      // Arrivals beyond what out holds are ignored.
      auto& [when, released] = at.out.front();
      const std::size_t back = std::min(left, released);
      released -= back;
      at.on_way -= back;
      left -= back;
      if (released == 0) at.out.pop_front();
    }
    at.waiting = waiting;
    // Woken at half the window, so that one wake-up answers many.
    if (at.refused && std::max(at.on_way, at.waiting) <= at.size / 2) {
      at.refused = false;
      reopened = true;
    }
  }
  // The lock is released by now, so the callback may call take on this door without deadlock.
  if (reopened && reopen_) reopen_();
}

std::size_t ReturnWindow::on_way(std::size_t door, Clock::time_point now) {
  if (door >= doors_.size()) return 0;
  Door& at = *doors_[door];
  const std::lock_guard lock(at.mutex);
  at.forget_before(now - forget_);
  return std::max(at.on_way, at.waiting);
}

}  // namespace natter::server

// A client's socket and the slot it takes in the server's descriptor budget.
// The slot is taken when the socket is accepted and given back when it
// closes, on whichever loop and whatever path that happens, so the budget
// always counts what the server really holds.
//
// Thread rules: a ClientSocket belongs to one loop at a time and moves between
// them through an Inbox; FdBudget's counter may be read and changed from any
// thread, its limit is set once before the loops start.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/fd.h"

namespace natter::server {

// The two queues of a socket that the kernel will measure: bytes received
// that the server has not read, and bytes sent that the peer has not
// acknowledged.
enum class SocketQueue : unsigned long {
  kUnread = FIONREAD,
  kUnacknowledged = SIOCOUTQ,
};
// How many bytes stand in that queue of `fd`; 0 if the kernel will not say.
inline std::uint64_t queued_bytes(int fd, SocketQueue queue) noexcept {
  int queued = 0;
  if (::ioctl(fd, static_cast<unsigned long>(queue), &queued) != 0 || queued < 0) return 0;
  return static_cast<std::uint64_t>(queued);
}

class FdBudget {
 public:
  void set_limit(std::size_t clients) noexcept { limit_.store(clients, std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }
  bool full() const noexcept { return open() >= limit(); }
  // Takes a slot for a socket about to be accepted, if one is free, so that
  // loops accepting at once never pass the limit. A ClientSocket made with
  // kReserved keeps it; give_back() returns it if no socket came.
  bool reserve() noexcept {
    for (std::size_t seen = open(); seen < limit();)
      if (open_.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return true;
    return false;
  }
  void give_back() noexcept { open_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  friend class ClientSocket;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> limit_{0};  // set once at start; a scrape reads it too
};

class ClientSocket {
 public:
  ClientSocket() noexcept = default;
  ClientSocket(int fd, FdBudget& budget) noexcept : fd_(fd), budget_(&budget) {
    budget.open_.fetch_add(1, std::memory_order_relaxed);
  }
  struct Reserved {};
  static constexpr Reserved kReserved{};
  // With a slot that reserve() took.
  ClientSocket(int fd, FdBudget& budget, Reserved /*slot*/) noexcept : fd_(fd), budget_(&budget) {}
  ClientSocket(ClientSocket&& other) noexcept
      : fd_(std::move(other.fd_)), budget_(std::exchange(other.budget_, nullptr)) {}
  ClientSocket& operator=(ClientSocket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::move(other.fd_);
      budget_ = std::exchange(other.budget_, nullptr);
    }
    return *this;
  }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;
  ~ClientSocket() { reset(); }

  int get() const noexcept { return fd_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
  void reset() noexcept {
    if (!fd_) return;
    fd_.reset();  // out of epoll too, once no child holds a copy (event_loop.h)
    budget_->open_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  UniqueFd fd_;
  FdBudget* budget_ = nullptr;
};

}  // namespace natter::server

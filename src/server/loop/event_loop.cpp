// The loop core: epoll, the coalescing wake-up and the order of a turn.
#include "server/loop/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace natter::server {
namespace {

// Each registration stores its handler's address in epoll, and turn() calls that handler straight
// from the event it gets back. Wake-ups from other threads take the same path: wake() writes an
// eventfd whose handler, the Waker, passes them to the loop's owner. run() repeats turns until the
// stop flag is seen between two of them.
Result<void> control(int epoll, int op, int fd, unsigned events, EventLoop::Handler* handler) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = handler;
  if (::epoll_ctl(epoll, op, fd, &event) != 0) return fail(Error::last_system());
  return {};
}

}  // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::create() {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return fail(Error::last_system());
  UniqueFd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd) return fail(Error::last_system());
  // The waker is registered by address, so the loop is put on the heap first, where it stays.
  // Registering can fail, which a constructor could not return.
  std::unique_ptr<EventLoop> loop(new EventLoop(std::move(epoll), std::move(wake_fd)));
  if (auto added = loop->add(loop->wake_fd_.get(), EPOLLIN, loop->waker_); !added)
    return fail(added.error());
  return loop;
}

EventLoop::EventLoop(UniqueFd epoll, UniqueFd wake_fd)
    : epoll_(std::move(epoll)), wake_fd_(std::move(wake_fd)) {}

Result<void> EventLoop::add(int fd, unsigned events, Handler& handler) noexcept {
  return control(epoll_.get(), EPOLL_CTL_ADD, fd, events, &handler);
}

Result<void> EventLoop::change(int fd, unsigned events, Handler& handler) noexcept {
  // EPOLL_CTL_MOD replaces the stored pointer as well as the events, so the handler must be given
  // again.
  return control(epoll_.get(), EPOLL_CTL_MOD, fd, events, &handler);
}

Result<void> EventLoop::remove(int fd) noexcept {
  return control(epoll_.get(), EPOLL_CTL_DEL, fd, 0, nullptr);
}

void EventLoop::wake() noexcept {
  // Only the first wake-up since the loop last looked writes the eventfd.
  if (woken_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void EventLoop::stop() noexcept {
  stop_.store(true, std::memory_order_release);
  // Clearing the flag makes wake() write even if an earlier wake-up is still marked; stop_ is set
  // first, so the loop finds it when it wakes.
  woken_.store(false, std::memory_order_release);
  wake();
}

void EventLoop::Waker::on_event(unsigned /*events*/) {
  // The read must come before the flag is cleared. The other way round, it could swallow the write
  // of a wake() in between and leave the flag set, and later wake-ups would write nothing.
  std::uint64_t count;
  (void)!::read(loop.wake_fd_.get(), &count, sizeof count);
  // Cleared before the owner looks at its inboxes, so that work pushed while
  // it looks brings another wake-up.
  loop.woken_.store(false, std::memory_order_release);
  loop.turns_->on_wake();
}

Result<void> EventLoop::turn(Turns& turns, std::chrono::milliseconds wait) {
  const auto next = turns.next_deadline();
  auto timeout = wait;
  if (next != Clock::time_point::max()) {
    // Rounding up keeps the loop from spinning through the last fraction of a millisecond: 12.3 ms
    // left waits 13. A deadline already past clamps to 0, since a negative timeout would make
    // epoll_wait block without limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now());
    timeout = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  std::array<epoll_event, 256> events;
  const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(timeout.count()));
  // An interrupted wait leaves `ready` at -1: no handler is called, but the deadlines and the
  // closing phase still run.
  if (ready < 0 && errno != EINTR) return fail(Error::last_system());
  turns_ = &turns;
  for (int i = 0; i < ready; ++i) {
    const epoll_event& event = events[static_cast<std::size_t>(i)];
    static_cast<Handler*>(event.data.ptr)->on_event(event.events);
  }
  // The clock is read afresh, so deadlines that passed while the handlers ran are met in this
  // turn.
  turns.on_time(now());
  turns.end_turn();
  return {};
}

Result<void> EventLoop::run(Turns& turns) {
  // An idle loop still looks at its deadlines once a minute.
  constexpr std::chrono::milliseconds kLongest{60'000};
  while (!stopping()) {
    if (auto done = turn(turns, kLongest); !done) return done;
  }
  return {};
}

}  // namespace natter::server

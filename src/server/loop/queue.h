// Queues that say where a connection is. A Member stands in at most one Queue
// at a time and knows which, so that whatever closes a connection can always
// take it out of the queue it is in, without asking a state field where that
// might be.
//
// Thread rules: a Queue and its members belong to one loop's thread.
#pragma once

#include <cstddef>
#include <vector>

#include "server/loop/check.h"

namespace natter::server {

class QueueBase;

class Member {
 public:
  Member() = default;
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  ~Member() { leave(); }

  bool in(const QueueBase& queue) const noexcept { return queue_ == &queue; }
  // Out of whatever queue it is in; nothing if none.
  void leave() noexcept;

 private:
  friend class QueueBase;
  Member* prev_ = nullptr;
  Member* next_ = nullptr;
  QueueBase* queue_ = nullptr;
};

class QueueBase {
 public:
  QueueBase() = default;
  QueueBase(const QueueBase&) = delete;
  QueueBase& operator=(const QueueBase&) = delete;
  ~QueueBase() {
    while (head_ != nullptr) head_->leave();
  }

  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }

 protected:
  // Moves `member` to the back of this queue, out of the one it was in.
  void link_back(Member& member) noexcept {
    member.leave();
    member.queue_ = this;
    member.prev_ = tail_;
    member.next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = &member;
    tail_ = &member;
    ++size_;
  }
  Member* head() const noexcept { return head_; }
  Member* tail() const noexcept { return tail_; }
  static Member* next_of(const Member& member) noexcept { return member.next_; }

 private:
  friend class Member;
  void unlink(Member& member) noexcept {
    NATTER_CHECK(member.queue_ == this && size_ > 0);
    (member.prev_ != nullptr ? member.prev_->next_ : head_) = member.next_;
    (member.next_ != nullptr ? member.next_->prev_ : tail_) = member.prev_;
    member.prev_ = member.next_ = nullptr;
    member.queue_ = nullptr;
    --size_;
  }

  Member* head_ = nullptr;
  Member* tail_ = nullptr;
  std::size_t size_ = 0;
};

inline void Member::leave() noexcept {
  if (queue_ != nullptr) queue_->unlink(*this);
}

// A queue of T, oldest first; T derives from Member.
template <typename T>
class Queue : public QueueBase {
 public:
  void push_back(T& item) noexcept { link_back(item); }
  T* front() const noexcept { return static_cast<T*>(head()); }
  T* back() const noexcept { return static_cast<T*>(tail()); }
  // The first member, oldest first, for which `match` holds, or null; `match`
  // must leave the queue as it is.
  template <typename Match>
  T* find_first(Match match) const {
    for (Member* at = head(); at != nullptr; at = next_of(*at))
      if (match(*static_cast<T*>(at))) return static_cast<T*>(at);
    return nullptr;
  }
  // The members as they stand now, for a pass that may move them elsewhere.
  std::vector<T*> snapshot() const {
    std::vector<T*> items;
    items.reserve(size());
    for (Member* at = head(); at != nullptr; at = next_of(*at))
      items.push_back(static_cast<T*>(at));
    return items;
  }
};

}  // namespace natter::server

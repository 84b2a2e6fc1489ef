// The shared bans, and each asker's copy.
#include "server/moderation/bans.h"

#include <chrono>

namespace natter::server {

std::int64_t unix_now() noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Bans::replace(BanList list) {
  auto shared = std::make_shared<const BanList>(std::move(list));
  const bool any = !shared->empty();
  {
    const std::lock_guard lock(mutex_);
    list_ = std::move(shared);
    // Raised under the lock together with the list, so current() cannot return the new list before
    // the count has moved.
    version_.fetch_add(1, std::memory_order_release);
  }
  any_.store(any, std::memory_order_release);
}

std::shared_ptr<const BanList> Bans::current() const {
  const std::lock_guard lock(mutex_);
  return list_;
}

const Ban* Bans::View::covering(const AddressKey& key) {
  if (!bans_->any_.load(std::memory_order_acquire)) return nullptr;
  const std::uint64_t version = bans_->version_.load(std::memory_order_acquire);
  if (!list_ || version != version_) {
    // The version was read before the list: a replace() in between leaves a newer list under an
    // older number, which only costs another copy. The other order could keep a stale list.
    version_ = version;
    list_ = bans_->current();
  }
  return list_->covering(key, unix_now());
}

}  // namespace natter::server

// The bans in force, shared by every loop that lets connections in. The main
// loop sets them (from the admin socket, or as the store hands them back);
// the accepting loops ask each connection's address. Asking costs one atomic
// load while nothing is banned, and a look at the list otherwise; each asker
// keeps its own copy of the list (a View), renewed only when it changed.
//
// Thread rules: replace() on the main loop's thread; a View belongs to the
// thread that asks through it. A lock guards the current list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/thread_annotations.h"
#include "server/moderation/ban_list.h"

namespace natter::server {

class Bans {
 public:
  void replace(BanList list);
  std::shared_ptr<const BanList> current() const;

  class View {
   public:
    explicit View(const Bans& bans) : bans_(&bans) {}
    // The ban that covers `key` now, none when none does; valid until the
    // next call.
    const Ban* covering(const AddressKey& key);

   private:
    const Bans* bans_;
    std::shared_ptr<const BanList> list_;
    std::uint64_t version_ = 0;
  };

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const BanList> list_ NATTER_GUARDED_BY(mutex_) = std::make_shared<BanList>();
  std::atomic<std::uint64_t> version_{0};  // bumped by each replace()
  std::atomic<bool> any_{false};
};

// Unix seconds now, by the system's clock, as bans are kept.
std::int64_t unix_now() noexcept;

}  // namespace natter::server

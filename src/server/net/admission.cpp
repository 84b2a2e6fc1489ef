// Per-address seats, the descriptor budget and its eviction.
#include "server/net/admission.h"

#include <algorithm>

namespace natter::server {

// A client takes a seat at once or queues under its address. leave() gives the place back and
// marks the address dirty; next_seated() then moves waiting clients into the free seats, so it
// must follow or they stay unread. Eviction drops a waiting client, or has held requests answered
// when none waits.
Admission::Admission(const Options& options, Door& door, Clients& clients)
    : options_(options), door_(door), clients_(clients) {}

void Admission::start(std::size_t clients_limit) { budget_.set_limit(clients_limit); }

void Admission::out_of_descriptors() { (void)evict_one(); }

std::vector<std::pair<AddressKey, std::size_t>> Admission::open_by_address() const {
  std::vector<std::pair<AddressKey, std::size_t>> open;
  open.reserve(seats_.size());
  for (const auto& [key, seats] : seats_)
    open.emplace_back(key, seats.served + seats.waiting.size());
  return open;
}

bool Admission::enter(Client& client) {
  Seats& seats = seats_[client.key];
  client.seats = &seats;
  // A newcomer queues behind those already waiting even if a seat has just come free, which keeps
  // arrival order until next_seated() runs.
  if (seats.waiting.empty() && seats.served < options_.max_per_address) {
    ++seats.served;
    return true;
  }
  seats.waiting.push_back(client);
  ++waiting_;
  return false;
}

void Admission::leave(Client& client) {
  // Clearing the pointer makes a second leave() harmless.
  Seats* seats = std::exchange(client.seats, nullptr);
  if (seats == nullptr) return;
  freed_ = true;
  if (client.in(seats->waiting)) {
    client.leave();
    --waiting_;
  } else {
    --seats->served;
  }
  // The flag lists an address once per round, however many of its clients leave.
  if (!seats->dirty) {
    seats->dirty = true;
    dirty_.push_back(client.key);
  }
}

std::vector<Client*> Admission::next_seated() {
  std::vector<Client*> ready;
  for (const AddressKey& key : dirty_) {
    const auto found = seats_.find(key);
    if (found == seats_.end()) continue;
    Seats& seats = found->second;
    seats.dirty = false;
    while (!seats.waiting.empty() && seats.served < options_.max_per_address) {
      Client* next = seats.waiting.front();
      next->leave();
      --waiting_;
      ++seats.served;
      ready.push_back(next);
    }
    // Nobody holds or waits for a seat here, so no client still points at the record.
    if (seats.served == 0 && seats.waiting.empty()) seats_.erase(found);
  }
  dirty_.clear();
  freed_ = false;
  return ready;
}

// Descriptors ran out: close the newest waiting connection of the address that
// holds the most, so that one host cannot shut out the others. With none
// waiting, every seat is taken: the held requests are answered first, which
// drops nobody, and one seated post goes.
bool Admission::evict_one() {
  Seats* heaviest = nullptr;
  for (auto& [key, seats] : seats_) {
    if (!seats.waiting.empty() &&
        (heaviest == nullptr ||
         seats.served + seats.waiting.size() > heaviest->served + heaviest->waiting.size()))
      heaviest = &seats;
  }
  if (heaviest == nullptr) {
    door_.release_held();
    return door_.evict_seated();
  }
  Client& newest = *heaviest->waiting.back();
  clients_.drop(newest, Cause::kEvicted,
                "closed unserved: out of descriptors, and this address holds the most");
  return true;
}

}  // namespace natter::server

// The reload's stages and what each holds.
#include "server/reload.h"

#include <utility>

namespace natter::server {

void Reload::begin(Clock::time_point until) noexcept {
  stage_ = Stage::kDraining;
  until_ = until;
}

void Reload::keep(UniqueFd memory, UniqueFd bans) noexcept {
  memory_ = std::move(memory);
  bans_ = std::move(bans);
}

Successor& Reload::started(Successor successor, Clock::time_point until) {
  // The returned reference points into the optional, so it holds only until let_go() empties it.
  successor_.emplace(std::move(successor));
  stage_ = Stage::kStarting;
  until_ = until;
  return *successor_;
}

void Reload::hand_over() noexcept {
  let_go();
  stage_ = Stage::kHandedOver;
  until_ = Clock::time_point::max();
}

void Reload::reset() noexcept {
  let_go();
  stage_ = Stage::kNone;
  // Server::next_deadline() takes the minimum with this, so a time left in the past would keep the
  // loop from sleeping.
  until_ = Clock::time_point::max();
}

// Also runs when a drain is abandoned before anything was kept: resetting empty members does
// nothing.
void Reload::let_go() noexcept {
  successor_.reset();
  memory_.reset();
  bans_.reset();
}

}  // namespace natter::server

// A reload's course and what it holds while it runs: the program to start,
// the stage it has reached, the deadline of that stage, the successor once
// started, and the descriptors handed to it (the chat in memory, the bans as
// text), which must stay open until it has read them.
//
// The stages: kNone (serving as usual); kDraining (no loop accepts, the posts
// on the main loop finish, until the grace ends); kStarting (the successor
// runs and has until kReadyWithin to say it is ready); kHandedOver (it
// serves, and this program answers what it holds and leaves). A successor
// that will not serve brings the reload back to kNone, and this program
// serves on.
//
// The Server carries the reload out (it owns the sockets, the store and the
// loops); this class keeps its state in one place, so that every stage's
// resources are let go together.
//
// Thread rules: the main loop's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "common/fd.h"
#include "server/loop/clock.h"
#include "server/ops/handover.h"

namespace natter::server {

class Reload {
 public:
  enum class Stage : std::uint8_t { kNone, kDraining, kStarting, kHandedOver };

  Stage stage() const noexcept { return stage_; }
  bool idle() const noexcept { return stage_ == Stage::kNone; }
  bool handed_over() const noexcept { return stage_ == Stage::kHandedOver; }
  // When the stage under way ends unless something happens first; max() in
  // kNone and kHandedOver.
  Clock::time_point deadline() const noexcept { return until_; }

  // The program a reload starts: the one named at start, or a test's.
  const Program& program() const noexcept { return program_; }
  void set_program(Program program) noexcept { program_ = std::move(program); }

  // kNone to kDraining, until `until`.
  void begin(Clock::time_point until) noexcept;
  // What the successor is handed that only this program holds open.
  void keep(UniqueFd memory, UniqueFd bans) noexcept;
  int memory_fd() const noexcept { return memory_.get(); }
  int bans_fd() const noexcept { return bans_ ? bans_.get() : -1; }
  // kDraining to kStarting: `successor` runs and has until `until`.
  Successor& started(Successor successor, Clock::time_point until);
  Successor& successor() noexcept { return *successor_; }
  // kStarting to kHandedOver: what was kept for the successor is let go.
  void hand_over() noexcept;
  // Back to kNone from any stage but kHandedOver, everything let go (a
  // successor that never said it was ready is killed and reaped).
  void reset() noexcept;

 private:
  void let_go() noexcept;

  Stage stage_ = Stage::kNone;
  Clock::time_point until_ = Clock::time_point::max();
  Program program_;
  std::optional<Successor> successor_;
  UniqueFd memory_;  // the chat in memory, while the successor starts
  UniqueFd bans_;    // likewise the bans, when no store keeps them
};

}  // namespace natter::server

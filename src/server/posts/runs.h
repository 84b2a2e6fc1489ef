// A sender's posts that wait for its tokens, and the turn they take them in.
//
// A sender that is one person (an address, a login, a balanced client) has
// one run: its posts are stored in the order they came. The machine (every
// loopback post whose owner is gone, net/sender.h) stands for everyone on
// it, whom the server cannot tell apart, so its posts form runs: posts from
// one address, each within kRunGap of the one before (a paste or a flood,
// since natter posts each line as soon as it has read it). Each run keeps its
// order, and the runs take the tokens in turn, so that a line that comes on
// its own is stored after at most about one post of each other busy run,
// however long a paste is. The cost: a line typed while one's own paste is
// still waiting is a run of its own, and may be stored before the paste's end.
//
// The turn is start-time fair queueing with posts of one weight: each post
// has a tag, a new run's first post one more than the tag stored last, each
// later post of a run one more than the one before it; the lowest tag goes
// first, a tie to the run that has stored fewer, then to the older. So a run
// that starts while others wait goes next or after one post of each, and no
// run is starved by those that start after it: it gets a post at least each
// time every run waiting beside it has had one.
//
// A post's arrival is when its bytes came by the kernel's clock, so that a
// loop busy for a while does not cut a paste in two; a run whose posts are
// being refused goes on across kRefusedGap, since a flood that fills the
// backlog has its connections sent again a second later by its kernel.
//
// Thread rules: the main loop's; a value with its posts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>

#include "server/address/network.h"
#include "server/loop/clock.h"
#include "server/posts/pending.h"

namespace natter::server {

class Runs {
 public:
  // Longer than natter takes between two lines of a paste, or a flooder
  // between two posts, on a loaded machine (a connection each, well under a
  // millisecond unloaded, but a process may wait hundreds of milliseconds
  // for a core), and shorter than a person takes to type a line.
  static constexpr std::chrono::milliseconds kRunGap{500};
  // A run whose posts are being refused goes on across a longer pause: a
  // flood that fills the server's backlog has its connections dropped and
  // sent again by its kernel a second later, and is still one flood.
  static constexpr std::chrono::seconds kRefusedGap{4};

  // `shared`: the sender stands for many people, and its posts form runs.
  explicit Runs(bool shared) : shared_(shared) {}

  bool empty() const noexcept { return runs_.empty(); }
  // Posts waiting, and runs.
  std::size_t size() const noexcept { return size_; }
  std::size_t runs() const noexcept { return runs_.size(); }

  // Whether a post of `key` arriving at `now` would start a run of its own.
  bool starts_run(const RunKey& key, Clock::time_point now) const noexcept {
    return joined(key, now) == nullptr;
  }
  // Whether the run such a post would join holds the most posts of any.
  bool joins_largest(const RunKey& key, Clock::time_point now) const noexcept;

  // A post from `key` arrived at `now` and was refused: the run it would
  // have joined goes on, across kRefusedGap, so that a flood refused for a
  // while does not start a second run of its own beside its first.
  void refused(const RunKey& key, Clock::time_point now) noexcept;
  // Moves `post` out of `from` into its run, arriving at `now` from `key`.
  // A run of one post may go before an older run of its address (a line on
  // its own); its second post joins it back to that older run, so that a
  // flood or a paste that paused keeps its order.
  void add(std::list<Pending>& from, std::list<Pending>::iterator post, const RunKey& key,
           Clock::time_point now);
  // The post whose turn it is; not empty().
  const Pending& next() const noexcept { return best()->posts.front(); }
  // Takes it out; not empty().
  Pending take();

 private:
  struct Run {
    RunKey key{};
    std::list<Pending> posts;
    std::uint64_t tag = 0;       // its first post's
    std::uint64_t stored = 0;    // posts of it stored so far
    std::uint64_t sequence = 0;  // its place among the runs begun
    Clock::time_point last{};    // when its newest post came, or was refused
    bool refusing = false;       // posts that would join it were refused since
  };
  const Run* joined(const RunKey& key, Clock::time_point now) const noexcept;
  std::list<Run>::const_iterator best() const noexcept;

  bool shared_;
  std::list<Run> runs_;  // oldest first
  std::size_t size_ = 0;
  std::uint64_t stored_tag_ = 0;  // the tag stored last
  std::uint64_t begun_ = 0;
};

}  // namespace natter::server

// The runs of a sender's waiting posts, and their turn.
#include "server/posts/runs.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace natter::server {

const Runs::Run* Runs::joined(const RunKey& key, Clock::time_point now) const noexcept {
  if (!shared_) return runs_.empty() ? nullptr : &runs_.front();
  // The newest run of the address, if its newest post came just before.
  const auto newest =
      std::find_if(runs_.rbegin(), runs_.rend(), [&](const Run& run) { return run.key == key; });
  if (newest == runs_.rend()) return nullptr;
  const Clock::duration gap = newest->refusing ? Clock::duration(kRefusedGap) : kRunGap;
  return now - newest->last <= gap ? &*newest : nullptr;
}

bool Runs::joins_largest(const RunKey& key, Clock::time_point now) const noexcept {
  const Run* run = joined(key, now);
  if (run == nullptr) return false;
  return std::none_of(runs_.begin(), runs_.end(),
                      [&](const Run& other) { return other.posts.size() > run->posts.size(); });
}

void Runs::refused(const RunKey& key, Clock::time_point now) noexcept {
  if (auto* run = const_cast<Run*>(joined(key, now))) {
    run->last = std::max(run->last, now);
    run->refusing = true;
  }
}

void Runs::add(std::list<Pending>& from, std::list<Pending>::iterator post, const RunKey& key,
               Clock::time_point now) {
  auto* run = const_cast<Run*>(joined(key, now));
  if (run == nullptr) {
    run = &runs_.emplace_back();
    run->key = key;
    run->tag = stored_tag_ + 1;
    run->sequence = ++begun_;
  }
  // A second post in a run of an address that has an older run still
  // waiting is no line on its own: a flooder or a paster that paused (a
  // loaded machine, a full backlog) goes on, so the two runs become one
  // again, in the order their posts came.
  if (shared_ && !run->posts.empty()) {
    const auto older = std::find_if(runs_.begin(), runs_.end(), [&](const Run& other) {
      return other.key == key && &other != run && !other.posts.empty();
    });
    if (older != runs_.end() && older->sequence < run->sequence) {
      older->posts.splice(older->posts.end(), run->posts);
      older->last = std::max(older->last, run->last);
      older->refusing = older->refusing || run->refusing;
      const auto gone =
          std::find_if(runs_.begin(), runs_.end(), [&](const Run& other) { return &other == run; });
      runs_.erase(gone);
      run = &*older;
    }
  }
  run->posts.splice(run->posts.end(), from, post);
  run->last = std::max(run->last, now);
  ++size_;
}

std::list<Runs::Run>::const_iterator Runs::best() const noexcept {
  return std::min_element(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) {
    return std::tie(a.tag, a.stored, a.sequence) < std::tie(b.tag, b.stored, b.sequence);
  });
}

Pending Runs::take() {
  const auto found = best();
  auto run = runs_.erase(found, found);  // the same run, mutable
  stored_tag_ = run->tag++;
  ++run->stored;
  Pending post = std::move(run->posts.front());
  run->posts.pop_front();
  --size_;
  if (run->posts.empty()) runs_.erase(run);
  return post;
}

}  // namespace natter::server

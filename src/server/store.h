// A place other than memory that holds the history: posts are handed to it,
// and what it hands back (lines to show, posts settled or refused, its own
// faults) is taken on the event loop's thread when ready_fd() is readable.
//
// Thread rules: submit(), ready_fd() and take() belong to the event loop's
// thread; a store's own threads are private to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace natter::server {

struct StoreEvent {
  std::string line;  // with `show`: a line that joins the served history
  bool show = false;
  std::uint64_t settled = 0;  // bytes of submitted posts that are no longer pending
  std::string problem;        // when not empty: a line for the log
  bool refused = false;       // the problem is a post refused (else a store fault)
};

class Store {
 public:
  virtual ~Store() = default;
  virtual void submit(std::string line) = 0;
  virtual int ready_fd() const noexcept = 0;
  virtual std::vector<StoreEvent> take() = 0;
};

}  // namespace natter::server

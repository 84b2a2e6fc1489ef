// The threads of natter-server as roles that clang's thread-safety analysis
// checks: a function that must run on the main loop's thread requires
// kMainLoop, and a call to it from a function that does not (a history
// loop's, a store's, the metrics listener's) fails the clang build.
//
// Thread rules: a thread says it plays a role with assume(), where it starts
// to (the main loop's run, its set-up, a test that drives its turns); the
// analysis then takes the role as held to the end of that function.
#pragma once

#include "common/thread_annotations.h"

namespace natter::server {

class NATTER_CAPABILITY("thread role") ThreadRole {
 public:
  void assume() const NATTER_ASSERT_CAPABILITY(this) {}
};

// The main loop's thread: admission, posts, the history's tail and store,
// signals and reloads.
inline constexpr ThreadRole kMainLoop{};

}  // namespace natter::server

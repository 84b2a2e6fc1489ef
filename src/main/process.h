// Process set-up and ending: the standard descriptors, SIGPIPE, and an exit that
// does not wait for the receiver thread.
#pragma once

#include <string_view>

#include "common/error.h"

namespace natter {

// Opens each closed standard descriptor on /dev/null and ignores SIGPIPE.
// Aborts if a standard descriptor cannot be made valid.
void prepare_process() noexcept;

// Ends the process with `status`, without running destructors that a still
// running receiver thread might need.
[[noreturn]] void end_process(int status) noexcept;

// The fatal diagnostic ("<message>: <description>") on standard error, then
// exit status 101.
[[noreturn]] void fail_fatally(std::string_view message, const Error& error) noexcept;

}  // namespace natter

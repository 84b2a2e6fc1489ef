// Standard output and standard error: the process-wide standard-output lock and
// unbuffered writes that either deliver every byte or report why not.
#pragma once

#include <mutex>
#include <string_view>

#include "common/error.h"

namespace natter {

// Held by whoever writes to standard output, for the whole of what it writes,
// so that no redraw is ever interleaved with other output.
std::mutex& stdout_lock() noexcept;

// Writes every byte to `fd`, continuing partial writes and retrying interrupted
// ones. Output is unbuffered, so a successful return means that the bytes have
// reached the descriptor and nothing is left to flush.
Result<void> write_all(int fd, std::string_view bytes);

// One diagnostic line on standard error, written in one call and without the lock.
void write_diagnostic(std::string_view message, const Error& error);

}  // namespace natter

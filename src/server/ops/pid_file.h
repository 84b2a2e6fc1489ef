// The pid file (--pid-file): the pid of the program that serves, for an
// operator's tools. Written once a program serves, by the new program at a
// reload, and removed at a stop only while it still names the one stopping.
//
// Thread rules: none; the main loop's thread calls both.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace natter::server {

// Writes "PID\n" to `path` whole or not at all: into a file beside it, 0644,
// then renamed over it, so that a reader never finds it empty or half written.
Result<void> write_pid_file(const std::string& path, pid_t pid);

// Removes `path` if it names `pid`: a newer program's file stays.
void remove_pid_file(const std::string& path, pid_t pid);

}  // namespace natter::server

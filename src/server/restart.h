// A restart in place, for machines without a service manager: the program
// at the path it was started from (so a newly installed file takes over, not
// the image running now) execed with the same arguments and the same pid,
// handed its listening sockets as LISTEN_FDS and the history file, whose lock
// goes with the open file, as NATTER_HISTORY_FD, so that no second server can
// take the file in between and no connection is refused.
//
// Thread rules: exec_in_place() only once every other thread of the server
// has stopped, bar the log's writer.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace natter::server {

struct Handover {
  std::vector<UniqueFd> listeners;
  UniqueFd history;  // none without --history-file
};

// The path that `argv0` names now, made absolute (symbolic links are not
// followed: the link is what an upgrade replaces).
std::string program_path(const char* argv0);

// Execs `path` with `argv`; returns only when that failed, with why. The
// descriptors stay handed over as for the new program (LISTEN_FDS from 3),
// so a server created again serves on them.
Error exec_in_place(const std::string& path, char** argv, Handover handover);

// The history file a restart handed over, when it is the one at `path`:
// already open, and already locked.
UniqueFd inherited_history(const std::string& path);

}  // namespace natter::server

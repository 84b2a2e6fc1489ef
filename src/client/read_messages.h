// One history request: the whole chat history fetched, its last 100 lines kept.
#pragma once

#include <chrono>
#include <string_view>

#include "client/connection.h"
#include "client/history_lines.h"
#include "common/error.h"

namespace natter {

// `spare` is memory the fetch may fill (the bytes of an earlier fetch).
Result<HistoryLines> read_messages(std::string_view endpoint,
                                   std::chrono::milliseconds timeout = kIoTimeout,
                                   ByteBuffer spare = {});

}  // namespace natter

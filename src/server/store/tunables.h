// The history file's fixed limits, each with its reason; the Redis store's
// are at the top of redis/redis_store.cpp, with the commands they go with.
//
// Thread rules: none; constants.
#pragma once

#include <cstddef>
#include <cstdint>

namespace natter::server {

// The file is scanned (for its last line feed, for what a copy carried
// over) this much at a time: a few pages, and a bounded buffer however
// long the file.
inline constexpr std::size_t kFileChunk = std::size_t{64} * 1024;
// How much of the old file a compaction copies between two batches of posts.
inline constexpr std::uint64_t kCompactChunk = std::uint64_t{4} << 20;
// How long a path may name no file before the server makes one: a rotation
// renames the file and creates the next one at once.
inline constexpr std::int64_t kMissingGraceMs = 1000;
// A compaction that could not be made (no room on the disk, a lock) is
// tried again this much later, not at every batch.
inline constexpr std::int64_t kCompactRetryMs = 10'000;
// A bans file longer than this is no list of bans this server wrote.
inline constexpr std::uint64_t kMostBansBytes = std::uint64_t{16} << 20;

}  // namespace natter::server

// Reading a small file whole: the options file, /proc and cgroup files.
// Bounded, so that a path naming something huge (or endless, like a device)
// costs at most `most` bytes.
//
// Thread rules: none.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace natter::server {

// The file's text, or why it cannot be read ("longer than 1 MiB" past a
// `most` of 1 MiB).
std::expected<std::string, std::string> read_file(const std::string& path, std::size_t most);

}  // namespace natter::server

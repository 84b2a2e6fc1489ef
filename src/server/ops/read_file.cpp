// Reading a small file whole.
#include "server/ops/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/error.h"
#include "common/fd.h"

namespace natter::server {
namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Only whole multiples are shortened: 1048576 gives "1 MiB", 1048577 gives "1048577 bytes", and
  // 0 stays "0 bytes".
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::string& path, std::size_t most) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::last_system().description());
  std::string text;
  std::array<char, 8192> chunk{};
  // Reads until the end instead of asking for the size first, since files in /proc report a size
  // of 0.
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::last_system().description());
    if (n == 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    // Checked after each chunk, so an endless file stops here; exactly `most` bytes still pass.
    if (text.size() > most) return std::unexpected("longer than " + size_text(most));
  }
}

}  // namespace natter::server

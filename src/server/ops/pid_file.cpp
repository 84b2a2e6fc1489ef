// Writing and removing the pid file.
#include "server/ops/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace natter::server {

Result<void> write_pid_file(const std::string& path, pid_t pid) {
  // Beside `path`, since rename() cannot cross file systems: pid 412 turns /run/n.pid into
  // /run/n.pid.412.new.
  const std::string temporary = path + "." + std::to_string(pid) + ".new";
  (void)::unlink(temporary.c_str());  // left by a process of that pid that died
  // O_EXCL fails if the name exists, even as a symbolic link, so what is written here is a new
  // file.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::last_system());
  // The mode as asked, whatever the umask.
  (void)::fchmod(fd, 0644);
  const std::string text = std::to_string(pid) + "\n";
  const ssize_t written = ::write(fd, text.data(), text.size());
  // Kept now, because close() and unlink() may overwrite errno; used only when write() returned
  // -1.
  const int write_error = errno;
  const bool closed = ::close(fd) == 0;
  // close() can report a failed write late, so it counts too; `path` still holds its earlier
  // content here.
  if (written != static_cast<ssize_t>(text.size()) || !closed) {
    (void)::unlink(temporary.c_str());
    return fail(written < 0 ? Error::system(write_error) : Error::fixed("short write"));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const Error error = Error::last_system();
    (void)::unlink(temporary.c_str());
    return fail(error);
  }
  return {};
}

void remove_pid_file(const std::string& path, pid_t pid) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::array<char, 32> text{};
  const ssize_t n = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  if (n <= 0) return;
  // The whole text must match, line feed included: "412\n" is not taken for pid 41.
  if (std::string_view(text.data(), static_cast<std::size_t>(n)) == std::to_string(pid) + "\n")
    (void)::unlink(path.c_str());
}

}  // namespace natter::server

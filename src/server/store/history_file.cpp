// The history file: recovery of its tail at start, then group commit on a
// writer thread of its own.
#include "server/store/history_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "server/moderation/bans.h"
#include "server/ops/restart.h"

namespace natter::server {
namespace {

constexpr const char* kLengthAttribute = "user.natter.length";

constexpr std::size_t kChunk = std::size_t{64} * 1024;
constexpr const char* kBansSuffix = ".bans";
constexpr const char* kRemovingSuffix = ".removing";
constexpr std::uint64_t kMostBansBytes = std::uint64_t{16} << 20;

std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : std::string(path, 0, slash + 1);
}

Result<void> sync_directory(const std::string& path) {
  const UniqueFd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return fail(Error::last_system());
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_system());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// `text` as the whole file at `path`, or the file as it was: written beside
// it, synced, renamed over it, and the rename synced. The new file, open.
Result<UniqueFd> replace_file(const std::string& path, const std::string& temporary,
                              std::string_view text, int flags) {
  (void)::unlink(temporary.c_str());
  UniqueFd fd(
      ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | flags, 0600));
  if (!fd) return fail(Error::last_system());
  const auto written = write_all(fd.get(), text);
  if (!written || ::fdatasync(fd.get()) != 0) {
    const Error error = written ? Error::last_system() : written.error();
    (void)::unlink(temporary.c_str());
    return fail(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const Error error = Error::last_system();
    (void)::unlink(temporary.c_str());
    return fail(error);
  }
  if (auto synced = sync_directory(path); !synced) return fail(synced.error());
  return fd;
}

Result<std::size_t> pread_all(int fd, char* data, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_system());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Visits the offset just after each line feed before `end`, the newest first,
// reading backwards chunk by chunk, until `visit` says to stop.
template <typename Visit>
Result<void> each_line_feed_back(int fd, std::uint64_t end, Visit visit) {
  std::vector<char> chunk(kChunk);
  for (std::uint64_t at = end; at > 0;) {
    const std::uint64_t from = at > kChunk ? at - kChunk : 0;
    const auto got = pread_all(fd, chunk.data(), static_cast<std::size_t>(at - from), from);
    if (!got) return fail(got.error());
    for (std::uint64_t i = at; i > from; --i) {
      if (chunk[static_cast<std::size_t>(i - 1 - from)] == '\n' && !visit(i)) return {};
    }
    at = from;
  }
  return {};
}

// Where the newest `keep_lines` whole lines begin, at most `max_bytes` back
// from `end` (which follows a line feed).
Result<std::uint64_t> tail_start(int fd, std::uint64_t end, std::uint64_t keep_lines,
                                 std::uint64_t max_bytes) {
  std::uint64_t lines = 0;
  std::uint64_t start = end;  // the start of the oldest line taken so far
  // The line feed at end - 1 ends the newest line; every one before it starts a line.
  std::uint64_t skip = 1;
  bool done = false;
  const auto scanned = each_line_feed_back(fd, end, [&](std::uint64_t i) {
    if (skip != 0) {
      --skip;
      return true;
    }
    // A line [i, start) is whole: take it if it still fits.
    if (end - i > max_bytes + 1) {
      done = true;
      return false;
    }
    start = i;
    done = ++lines == keep_lines;
    return !done;
  });
  if (!scanned) return fail(scanned.error());
  if (done) return start;
  // The first line of the file has no line feed before it.
  if (end > max_bytes + 1) return start;
  return std::uint64_t{0};
}

// Where the file's whole lines end: just after its last line feed, 0 when
// it has none.
Result<std::uint64_t> whole_lines_end(int fd, std::uint64_t length) {
  std::uint64_t last = 0;
  const auto scanned = each_line_feed_back(fd, length, [&](std::uint64_t i) {
    last = i;
    return false;
  });
  if (!scanned) return fail(scanned.error());
  return last;
}

// A last line without its line feed (a crash in the middle of an append, or
// another writer's) is cut off, so that the next post starts a line of its
// own; the bytes cut.
Result<std::uint64_t> cut_torn_line(int fd, std::uint64_t& length) {
  if (length == 0) return std::uint64_t{0};
  const auto good = whole_lines_end(fd, length);
  if (!good) return fail(good.error());
  if (*good == length) return std::uint64_t{0};
  if (::ftruncate(fd, static_cast<off_t>(*good)) != 0 || ::fdatasync(fd) != 0)
    return fail(Error::last_system());
  return std::exchange(length, *good) - *good;
}

}  // namespace

std::expected<std::unique_ptr<HistoryFile>, std::string> HistoryFile::open(const std::string& path,
                                                                           std::uint64_t keep_lines,
                                                                           std::uint64_t max_bytes,
                                                                           Recovered& recovered,
                                                                           Inbox<StoreEvent>& out) {
  const auto failed = [&](const std::string& what) {
    return std::unexpected("history file " + path + ": " + what);
  };
  // The chat is for those who may connect, not for every local user; and the
  // file is the one at the path, never where a link there points.
  // A reload hands the file over open, and locked.
  UniqueFd fd = inherited_history(path);
  bool created = !fd;
  if (!fd)
    fd.reset(
        ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd && errno == EEXIST) {
    created = false;
    fd.reset(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  }
  if (!fd && errno == ELOOP) return failed("is a symbolic link; name the file itself");
  if (!fd) return failed(Error::last_system().description());
  // One writer: a second server on the same file would interleave appends.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return failed("in use by another natter-server");
    return failed(Error::last_system().description());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(Error::last_system().description());
  if (!S_ISREG(info.st_mode)) return failed("not a regular file");
  if (created) {
    // The new name must survive a power cut too.
    const auto slash = path.find_last_of('/');
    const std::string directory =
        slash == std::string::npos ? std::string(".") : std::string(path, 0, slash + 1);
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0)
      return failed("syncing its directory: " + Error::last_system().description());
  }

  auto length = static_cast<std::uint64_t>(info.st_size);
  // The length the last server recorded after its last sync: another length
  // means another process appended to the file or cut it since.
  char recorded[32] = {};
  const ssize_t got_record = ::fgetxattr(fd.get(), kLengthAttribute, recorded, sizeof recorded - 1);
  if (got_record > 0 && std::strtoull(recorded, nullptr, 10) != length) {
    recovered.changed = path + " is " + std::to_string(length) +
                        " bytes, but natter-server last wrote it at " + recorded +
                        ": another process appended to it or cut it (or a crash came between "
                        "a write and its record)";
  }
  // A crash in the middle of an append leaves a last line without its line
  // feed: cut it off, and nothing else.
  const auto torn = cut_torn_line(fd.get(), length);
  if (!torn) return failed("cutting a torn last line: " + torn.error().description());
  recovered.torn_bytes = *torn;

  const auto start = tail_start(fd.get(), length, keep_lines, max_bytes);
  if (!start) return failed(start.error().description());
  std::string text(static_cast<std::size_t>(length - *start), '\0');
  const auto got = pread_all(fd.get(), text.data(), text.size(), *start);
  if (!got) return failed(got.error().description());
  std::string_view rest(text.data(), *got);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    recovered.lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }

  // A removal that a crash cut short left its new file unrenamed: the old
  // one is whole, and the removal was never told done.
  (void)::unlink((path + kRemovingSuffix).c_str());
  (void)::unlink((path + kBansSuffix + kRemovingSuffix).c_str());
  const std::string bans_path = path + kBansSuffix;
  if (UniqueFd bans(::open(bans_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); bans) {
    struct stat bans_info {};
    if (::fstat(bans.get(), &bans_info) != 0 || !S_ISREG(bans_info.st_mode) ||
        static_cast<std::uint64_t>(bans_info.st_size) > kMostBansBytes) {
      recovered.bans_problem = bans_path + ": not a regular file of bans; no bans loaded";
    } else {
      std::string text(static_cast<std::size_t>(bans_info.st_size), '\0');
      const auto read = pread_all(bans.get(), text.data(), text.size(), 0);
      if (!read) return failed(bans_path + ": " + read.error().description());
      text.resize(*read);
      std::size_t bad = 0;
      recovered.bans = BanList::parse(text, bad);
      if (bad != 0)
        recovered.bans_problem =
            bans_path + ": skipped " + std::to_string(bad) + " lines that are not bans";
    }
  } else if (errno != ENOENT) {
    recovered.bans_problem = bans_path + ": " + Error::last_system().description();
  }

  std::unique_ptr<HistoryFile> history(new HistoryFile(path, std::move(fd), length, out));
  history->bans_ = recovered.bans;
  history->writer_ = std::thread([raw = history.get()] { raw->write_loop(); });
  return history;
}

HistoryFile::HistoryFile(std::string path, UniqueFd file, std::uint64_t length,
                         Inbox<StoreEvent>& out)
    : Store(out), path_(std::move(path)), file_(std::move(file)), good_length_(length) {
  record_length();  // what a later start compares with
}

HistoryFile::~HistoryFile() {
  stop();
  if (writer_.joinable()) writer_.join();
}

int HistoryFile::suspend() {
  stop();
  if (writer_.joinable()) writer_.join();  // everything submitted is written
  return file_.get();
}

void HistoryFile::resume() {
  if (writer_.joinable()) return;
  restart();
  writer_ = std::thread([this] { write_loop(); });
}

// Whether the path still names the file this server holds and writes.
std::optional<std::string> HistoryFile::lost() const {
  struct stat at_path {};
  struct stat held {};
  if (::fstat(file_.get(), &held) != 0)
    return "no longer readable: " + Error::last_system().description();
  if (::lstat(path_.c_str(), &at_path) != 0 || at_path.st_dev != held.st_dev ||
      at_path.st_ino != held.st_ino)
    return std::string(
        "no longer the file this server writes (deleted, renamed or replaced); posts are "
        "refused until it is restarted");
  return std::nullopt;
}

// Where a later start finds the length this server left; best effort, as
// not every file system keeps extended attributes.
void HistoryFile::record_length() const {
  const std::string text = std::to_string(good_length_);
  (void)::fsetxattr(file_.get(), kLengthAttribute, text.data(), text.size(), 0);
}

// Only this server appends while it holds the lock; another length is another
// process's doing. Said once; the server goes on from the file as it is.
std::optional<std::string> HistoryFile::changed_by_another() {
  struct stat held {};
  if (::fstat(file_.get(), &held) != 0) return std::nullopt;
  const auto now = static_cast<std::uint64_t>(held.st_size);
  if (now == good_length_) return std::nullopt;
  std::string why = path_ + " was changed by another process: " + std::to_string(now) +
                    " bytes where this server wrote " + std::to_string(good_length_);
  // What the other process left without a line feed would join the next post.
  std::uint64_t length = now;
  if (const auto torn = cut_torn_line(file_.get(), length); !torn) {
    why += "; cannot cut its last line, which has no line feed: " + torn.error().description();
  } else if (*torn != 0) {
    why += "; cut " + std::to_string(*torn) + " bytes of a last line that had no line feed";
  }
  good_length_ = length;
  record_length();
  return why;
}

void HistoryFile::write_loop() {
  constexpr std::chrono::seconds kLookAgain{1};
  bool told = false;
  for (;;) {
    // An act comes after the posts submitted before it, which are written by now.
    while (auto act = take_act()) run_act(std::move(*act));
    std::vector<std::string> batch = wait_for_posts(kLookAgain);
    if (batch.empty() && stopped()) {
      while (auto act = take_act()) run_act(std::move(*act));
      return;  // everything submitted is written
    }
    // Nobody would read what is written to a file the path no longer names:
    // say so at once, and refuse posts instead.
    if (auto gone = lost()) {
      if (!std::exchange(told, true)) hand_back({StoreEvent::down(path_ + " is " + *gone)});
      const std::vector<std::optional<std::string>> refused(batch.size(), *gone);
      hand_back_batch(std::move(batch), refused, path_, true);
      continue;
    }
    if (auto changed = changed_by_another()) hand_back({StoreEvent::status(*changed)});
    if (batch.empty()) continue;
    // Every post that arrived while the last sync ran shares this one. When
    // the batch fails, each post is tried alone, so that only those that do
    // not fit are refused.
    std::vector<std::optional<std::string>> errors(batch.size());
    if (const auto written = append_batch(batch); !written) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto alone = append_batch(std::span(batch).subspan(i, 1));
        if (!alone) errors[i] = alone.error().description();
      }
    }
    hand_back_batch(std::move(batch), errors, path_, true);
  }
}

void HistoryFile::run_act(StoreAct act) {
  std::string problem;
  std::uint64_t removed = 0;
  switch (act.kind) {
    case StoreAct::Kind::kBan:
    case StoreAct::Kind::kUnban: {
      if (act.kind == StoreAct::Kind::kBan) {
        bans_.set(std::move(act.ban));
      } else {
        bans_.lift(act.network);
      }
      (void)bans_.drop_ended(unix_now());
      if (auto saved = save_bans(); !saved)
        problem = path_ + kBansSuffix + ": " + saved.error().description();
      break;
    }
    case StoreAct::Kind::kRemove: {
      auto gone = remove_lines(act.match);
      if (gone) {
        removed = *gone;
      } else {
        problem = path_ + ": removing lines: " + gone.error().description();
      }
      break;
    }
  }
  hand_back({StoreEvent::acted(act.ticket, removed, std::move(problem))});
}

Result<void> HistoryFile::save_bans() {
  const std::string path = path_ + kBansSuffix;
  auto saved = replace_file(path, path + kRemovingSuffix, bans_.text(), 0);
  if (!saved) return fail(saved.error());
  return {};
}

// The file is read whole: a removal is rare, and the lines it keeps are
// written out in one pass.
Result<std::uint64_t> HistoryFile::remove_lines(const LineMatch& match) {
  if (lost()) return fail(Error::fixed("the file is no longer at its path"));
  std::string text(static_cast<std::size_t>(good_length_), '\0');
  const auto read = pread_all(file_.get(), text.data(), text.size(), 0);
  if (!read) return fail(read.error());
  text.resize(*read);
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) break;  // none: the length ends a line
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  const std::vector<bool> removed = match.removed(lines);
  const auto count = static_cast<std::uint64_t>(std::count(removed.begin(), removed.end(), true));
  if (count == 0) return count;
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (removed[i]) continue;
    kept += lines[i];
    kept += '\n';
  }
  std::string().swap(text);
  // The new file is locked before it takes the name, so no second server
  // can take it meanwhile; the old one's lock goes with its descriptor.
  const std::string temporary = path_ + kRemovingSuffix;
  (void)::unlink(temporary.c_str());
  UniqueFd fresh(::open(temporary.c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fresh) return fail(Error::last_system());
  const auto abandon = [&](Error error) -> Result<std::uint64_t> {
    (void)::unlink(temporary.c_str());
    return fail(error);
  };
  if (::flock(fresh.get(), LOCK_EX | LOCK_NB) != 0) return abandon(Error::last_system());
  if (auto written = write_all(fresh.get(), kept); !written) return abandon(written.error());
  if (::fdatasync(fresh.get()) != 0) return abandon(Error::last_system());
  const std::string length = std::to_string(kept.size());
  (void)::fsetxattr(fresh.get(), kLengthAttribute, length.data(), length.size(), 0);
  if (::rename(temporary.c_str(), path_.c_str()) != 0) return abandon(Error::last_system());
  file_ = std::move(fresh);
  good_length_ = kept.size();
  if (auto synced = sync_directory(path_); !synced) return fail(synced.error());
  return count;
}

Result<void> HistoryFile::append_batch(std::span<const std::string> batch) {
  static const char kLineFeed = '\n';
  std::vector<iovec> pieces;
  pieces.reserve(std::min<std::size_t>(2 * batch.size(), IOV_MAX));
  std::uint64_t length = good_length_;
  const auto write_pieces = [&]() -> Result<void> {
    std::size_t first = 0;
    while (first < pieces.size()) {
      const ssize_t n =
          ::writev(file_.get(), pieces.data() + first, static_cast<int>(pieces.size() - first));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::last_system());
      length += static_cast<std::uint64_t>(n);
      auto left = static_cast<std::size_t>(n);
      while (first < pieces.size() && left >= pieces[first].iov_len)
        left -= pieces[first++].iov_len;
      if (left != 0) {
        pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
        pieces[first].iov_len -= left;
      }
    }
    pieces.clear();
    return {};
  };
  Result<void> result;
  for (const std::string& line : batch) {
    pieces.push_back({const_cast<char*>(line.data()), line.size()});
    pieces.push_back({const_cast<char*>(&kLineFeed), 1});
    if (pieces.size() + 2 > IOV_MAX) {
      result = write_pieces();
      if (!result) break;
    }
  }
  if (result) result = write_pieces();
  if (result && ::fdatasync(file_.get()) != 0) result = fail(Error::last_system());
  if (result) {
    good_length_ = length;
    record_length();
    return {};
  }
  // Nothing of a refused batch may stay behind for a later start to show.
  if (::ftruncate(file_.get(), static_cast<off_t>(good_length_)) == 0)
    (void)::fdatasync(file_.get());
  return result;
}

}  // namespace natter::server

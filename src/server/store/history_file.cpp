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

#include "common/number.h"
#include "common/write_all.h"
#include "server/moderation/bans.h"
#include "server/ops/handover.h"
#include "server/store/tunables.h"

namespace natter::server {
namespace {

constexpr const char* kLengthAttribute = "user.natter.length";

constexpr const char* kBansSuffix = ".bans";
constexpr const char* kRemovingSuffix = ".removing";
constexpr const char* kCompactingSuffix = ".compacting";

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : std::string(path, 0, slash + 1);
}

Result<void> sync_directory(const std::string& path) {
  const UniqueFd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return fail(Error::last_system());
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
  std::vector<char> chunk(kFileChunk);
  for (std::uint64_t at = end; at > 0;) {
    const std::uint64_t from = at > kFileChunk ? at - kFileChunk : 0;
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

// The first line that starts at `at` or after it, before `end`.
Result<std::uint64_t> line_start_from(int fd, std::uint64_t at, std::uint64_t end) {
  if (at == 0) return at;
  std::vector<char> chunk(kFileChunk);
  for (std::uint64_t from = at - 1; from < end;) {
    const auto got =
        pread_all(fd, chunk.data(),
                  static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, end - from)), from);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (const void* feed = std::memchr(chunk.data(), '\n', *got); feed != nullptr)
      return from + static_cast<std::uint64_t>(static_cast<const char*>(feed) - chunk.data()) + 1;
    from += *got;
  }
  return end;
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

std::expected<std::unique_ptr<HistoryFile>, std::string> HistoryFile::open(
    const std::string& path, std::uint64_t keep_lines, std::uint64_t max_bytes,
    std::uint64_t max_file_bytes, Recovered& recovered, Inbox<StoreEvent>& out) {
  const auto failed = [&](const std::string& what) {
    return std::unexpected("history file " + path + ": " + what);
  };
  // The chat is for those who may connect, not for every local user; and the
  // file is the one at the path, never where a link there points.
  // A reload hands the file over open, and locked.
  UniqueFd fd = take_handed_history(path);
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
  if (got_record < 0 && errno == ENODATA && length != 0) {
    recovered.changed = path +
                        " carries no record of natter-server's writing: a backup restored "
                        "as a new file, or a file made by another program; serving it as "
                        "it is";
  }
  if (got_record > 0 &&
      parse_number(std::string_view(recorded, static_cast<std::size_t>(got_record))) != length) {
    recovered.changed = path + " is " + std::to_string(length) +
                        " bytes where natter-server left " + recorded +
                        ": restored from a backup, or changed by another program (or a crash "
                        "came between a write and its record); serving it as it is";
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
  (void)::unlink((path + kCompactingSuffix).c_str());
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
  history->keep_lines_ = keep_lines;
  history->max_bytes_ = max_bytes;
  history->max_file_bytes_ = max_file_bytes;
  std::uint64_t offset = *start;
  for (const std::string& line : recovered.lines) {
    history->keep(line, offset, 0);
    offset += line.size() + 1;
  }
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
  take_posts_again();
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

void HistoryFile::write_loop() {
  constexpr std::chrono::seconds kLookAgain{1};
  bool told = false;
  for (;;) {
    // An act comes after the posts submitted before it, which are written by now.
    while (auto act = take_act()) run_act(std::move(*act));
    std::vector<std::string> batch = wait_for_posts(kLookAgain);
    if (batch.empty() && stopped()) {
      while (auto act = take_act()) run_act(std::move(*act));
      if (compaction_) abandon_compaction({});
      return;  // everything submitted is written
    }
    // What cannot be followed refuses posts, and says so at once.
    if (auto cannot = follow()) {
      if (!std::exchange(told, true)) hand_back({StoreEvent::down(path_ + " " + *cannot)});
      const std::vector<std::optional<std::string>> refused(batch.size(), *cannot);
      hand_back_batch(std::move(batch), refused, path_, true);
      continue;
    }
    if (std::exchange(told, false))
      hand_back({StoreEvent::back(path_ + ": posts are stored again")});
    compact_step();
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

void HistoryFile::keep(std::string_view line, std::uint64_t offset, std::int64_t written_ms) {
  kept_.push_back({std::string(line), offset, written_ms});
  kept_bytes_ += line.size() + 1;
  while (kept_.size() > keep_lines_ || kept_bytes_ > max_bytes_ + 1) {
    kept_bytes_ -= kept_.front().text.size() + 1;
    kept_.pop_front();
  }
}

Result<void> HistoryFile::reload_kept() {
  const auto start = tail_start(file_.get(), good_length_, keep_lines_, max_bytes_);
  if (!start) return fail(start.error());
  std::string text(static_cast<std::size_t>(good_length_ - *start), '\0');
  const auto got = pread_all(file_.get(), text.data(), text.size(), *start);
  if (!got) return fail(got.error());
  text.resize(*got);
  kept_.clear();
  kept_bytes_ = 0;
  std::uint64_t offset = *start;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) break;
    keep(rest.substr(0, end), offset, 0);
    offset += end + 1;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// The kept lines that start at `from_offset` or later, each with its line feed.
std::string HistoryFile::kept_text(std::uint64_t from_offset) const {
  std::string text;
  for (const KeptLine& line : kept_) {
    if (line.offset < from_offset) continue;
    text += line.text;
    text += '\n';
  }
  return text;
}

// Appends `text` to the file held and syncs it; what went wrong, for the
// log line, as "; WHAT failed: ...", or nothing. The length is the file's
// then, and the kept lines are read from it again.
std::string HistoryFile::append_synced(std::string_view text, const std::string& what) {
  std::string problem;
  if (auto written = write_all(file_.get(), text); !written) {
    problem = "; " + what + " failed: " + written.error().description();
  } else if (::fdatasync(file_.get()) != 0) {
    problem = "; syncing failed: " + Error::last_system().description();
  }
  struct stat after {};
  if (::fstat(file_.get(), &after) == 0) good_length_ = static_cast<std::uint64_t>(after.st_size);
  record_length();
  (void)reload_kept();
  return problem;
}

// A new file at the path, already locked, made the one written: the kept
// lines first, synced with its name. Why it cannot be, or nothing.
std::optional<std::string> HistoryFile::start_new_file(UniqueFd fresh) {
  if (auto written = write_all(fresh.get(), kept_text(0)); !written)
    return "cannot be written: " + written.error().description();
  if (::fdatasync(fresh.get()) != 0 || !sync_directory(path_))
    return "cannot be synced: " + Error::last_system().description();
  struct stat after {};
  (void)::fstat(fresh.get(), &after);
  switch_to(std::move(fresh), static_cast<std::uint64_t>(after.st_size));
  (void)reload_kept();
  return std::nullopt;
}

void HistoryFile::switch_to(UniqueFd file, std::uint64_t length) {
  file_ = std::move(file);
  good_length_ = length;
  record_length();
}

std::optional<std::string> HistoryFile::follow() {
  struct stat held {};
  struct stat at_path {};
  if (::fstat(file_.get(), &held) != 0)
    return "is no longer readable: " + Error::last_system().description();
  if (::lstat(path_.c_str(), &at_path) != 0) {
    if (errno != ENOENT) return "cannot be looked at: " + Error::last_system().description();
    // Moved away, or deleted. Posts go on to the file this server holds
    // (a rotated file keeps them) while a rotation creates the next one.
    const std::int64_t now = unix_ms();
    if (missing_since_ms_ == 0) missing_since_ms_ = now;
    if (held.st_nlink != 0 && now - missing_since_ms_ < kMissingGraceMs) return std::nullopt;
    return make_new_file(held.st_nlink == 0 ? "was deleted" : "was moved away");
  }
  missing_since_ms_ = 0;
  if (at_path.st_dev == held.st_dev && at_path.st_ino == held.st_ino) {
    const auto now = static_cast<std::uint64_t>(held.st_size);
    if (now < good_length_) follow_cut(now);
    if (now > good_length_) changed_by_another(now);
    return std::nullopt;
  }
  if (!S_ISREG(at_path.st_mode))
    return "is no longer a regular file; posts are refused until a file is there";
  UniqueFd fresh(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fresh) return "cannot be opened: " + Error::last_system().description();
  struct stat info {};
  if (::fstat(fresh.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return "is no longer a regular file; posts are refused until a file is there";
  return follow_new_file(std::move(fresh), info);
}

// Cut short by another program (copytruncate, truncate): what is left is
// the file's start, and the kept lines past it are written back.
void HistoryFile::follow_cut(std::uint64_t now) {
  if (compaction_) abandon_compaction("the file was cut");
  std::uint64_t length = now;
  const auto torn = cut_torn_line(file_.get(), length);
  if (!torn) {
    hand_back({StoreEvent::status(
        path_ + " was cut to " + std::to_string(now) +
        " bytes, and its last line cannot be cut: " + torn.error().description())});
    good_length_ = now;
    return;
  }
  const auto back = static_cast<std::size_t>(std::count_if(
      kept_.begin(), kept_.end(), [&](const KeptLine& line) { return line.offset >= length; }));
  good_length_ = length;
  const std::string problem = append_synced(kept_text(length), "writing them back");
  hand_back({StoreEvent::status(path_ + " was cut to " + std::to_string(now) +
                                " bytes (copytruncate or truncate); wrote the " +
                                std::to_string(back) + " kept lines it lost back" + problem)});
}

// Only this server appends while it holds the lock; another length is another
// process's doing. Said once; the server goes on from the file as it is.
void HistoryFile::changed_by_another(std::uint64_t now) {
  std::string why = path_ + " was changed by another process: " + std::to_string(now) +
                    " bytes where this server wrote " + std::to_string(good_length_);
  // What the other process left without a line feed would join the next post.
  std::uint64_t length = now;
  if (const auto torn = cut_torn_line(file_.get(), length); !torn) {
    why += "; cannot cut its last line, which has no line feed: " + torn.error().description();
  } else if (*torn != 0) {
    why += "; cut " + std::to_string(*torn) + " bytes of a last line that had no line feed";
  }
  if (compaction_) abandon_compaction("another process wrote to the file");
  good_length_ = length;
  record_length();
  (void)reload_kept();
  hand_back({StoreEvent::status(why)});
}

// Another file at the path: an empty one is the next of a rotation, written
// on with the kept lines first; one with lines is an edited copy of the
// history (sed -i), taken up as it is, with the posts this server stored
// after the editor read the old file carried over.
std::optional<std::string> HistoryFile::follow_new_file(UniqueFd fresh, const struct stat& info) {
  if (::flock(fresh.get(), LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? std::string(
                                      "is now a file another natter-server holds; "
                                      "posts are refused until it is restarted")
                                : "cannot be locked: " + Error::last_system().description();
  if (compaction_) abandon_compaction("another file was put at the path");
  auto length = static_cast<std::uint64_t>(info.st_size);
  if (length == 0) {
    const std::size_t lines = kept_.size();
    if (auto cannot = start_new_file(std::move(fresh))) return "is a new file that " + *cannot;
    hand_back({StoreEvent::status(path_ + " is a new file (a rotation): writing on there, the " +
                                  std::to_string(lines) + " kept lines first")});
    return std::nullopt;
  }
  // The edited copy must end with a line feed, or the next post would join
  // its last line.
  char last = '\n';
  if (::pread(fresh.get(), &last, 1, static_cast<off_t>(length - 1)) == 1 && last != '\n') {
    if (auto ended = write_all(fresh.get(), "\n"); !ended)
      return "was replaced by a file that cannot be written: " + ended.error().description();
    ++length;
  }
  // The copy was begun when its file was made: the lines written since may
  // not be in it. They are carried over unless the copy has them after the
  // last line written before it began.
  std::int64_t born_ms = 0;
  struct statx birth {};
  if (::statx(fresh.get(), "", AT_EMPTY_PATH, STATX_BTIME, &birth) == 0 &&
      (birth.stx_mask & STATX_BTIME) != 0) {
    born_ms = static_cast<std::int64_t>(birth.stx_btime.tv_sec) * 1000 +
              birth.stx_btime.tv_nsec / 1'000'000;
  } else {
    born_ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 - 2000;
  }
  // Copied out: taking up the copy replaces the kept lines.
  std::vector<std::string> since;
  std::optional<std::string> before;
  for (const KeptLine& line : kept_) {
    if (line.written_ms != 0 && line.written_ms >= born_ms) {
      since.push_back(line.text);
    } else {
      before = line.text;
    }
  }
  const UniqueFd old = std::move(file_);
  file_ = std::move(fresh);
  good_length_ = length;
  (void)reload_kept();  // the copy's newest lines
  std::vector<std::string_view> copy;
  copy.reserve(kept_.size());
  for (const KeptLine& line : kept_) copy.emplace_back(line.text);
  std::size_t window = 0;  // where the lines after `before` begin in the copy
  if (before) {
    for (std::size_t i = copy.size(); i > 0; --i) {
      if (copy[i - 1] == *before) {
        window = i;
        break;
      }
    }
  }
  // In order, each line written since either is in the copy (after the
  // ones found before it) or is not; those after the last one found came
  // after the editor read the file.
  std::size_t at = window;
  std::size_t carry_from = 0;
  for (std::size_t k = 0; k < since.size(); ++k) {
    for (std::size_t i = at; i < copy.size(); ++i) {
      if (copy[i] == since[k]) {
        at = i + 1;
        carry_from = k + 1;
        break;
      }
    }
  }
  std::string carried;
  for (std::size_t k = carry_from; k < since.size(); ++k) {
    carried += since[k];
    carried += '\n';
  }
  const std::size_t carried_lines = since.size() - carry_from;
  const std::string problem = append_synced(carried, "carrying over the posts since");
  std::vector<StoreEvent> events{StoreEvent::afresh(
      path_ + " was replaced by an edited copy: serving it as the history, with the " +
      std::to_string(carried_lines) + " posts stored after it was read carried over" + problem)};
  for (const KeptLine& line : kept_) events.push_back(StoreEvent::shown(line.text, 0));
  hand_back(std::move(events));
  return std::nullopt;
}

// No file at the path for a while, or the file deleted: a new one, with the
// kept lines.
std::optional<std::string> HistoryFile::make_new_file(const std::string& why) {
  UniqueFd fresh(
      ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fresh && errno == EEXIST) return std::nullopt;  // one came meanwhile: the next look takes it
  if (!fresh) return why + ", and no new file can be made: " + Error::last_system().description();
  if (::flock(fresh.get(), LOCK_EX | LOCK_NB) != 0)
    return why + ", and the new file cannot be locked: " + Error::last_system().description();
  if (compaction_) abandon_compaction("the file was moved away");
  const std::size_t lines = kept_.size();
  if (auto cannot = start_new_file(std::move(fresh))) return why + ", and the new file " + *cannot;
  missing_since_ms_ = 0;
  hand_back({StoreEvent::status(path_ + " " + why + ": made a new file there with the " +
                                std::to_string(lines) + " kept lines")});
  return std::nullopt;
}

// A bounded file past twice its bound is copied, its newest part, a chunk
// each call, to a file beside it, which then takes its name.
void HistoryFile::compact_step() {
  if (max_file_bytes_ == 0) return;
  if (!compaction_) {
    if (good_length_ <= 2 * max_file_bytes_ || unix_ms() < compact_after_ms_) return;
    // From the first line in the newest bound's worth, or the oldest kept
    // line if it is older.
    const auto start = line_start_from(file_.get(), good_length_ - max_file_bytes_, good_length_);
    if (!start) {
      compact_after_ms_ = unix_ms() + kCompactRetryMs;
      return;
    }
    std::uint64_t from = *start;
    if (!kept_.empty()) from = std::min(from, kept_.front().offset);
    const std::string temporary = path_ + kCompactingSuffix;
    (void)::unlink(temporary.c_str());
    // Not yet O_APPEND: copy_file_range writes to no file opened so.
    UniqueFd file(
        ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      compact_after_ms_ = unix_ms() + kCompactRetryMs;
      hand_back({StoreEvent::status(
          temporary + ": cannot compact the history: " + Error::last_system().description())});
      return;
    }
    compaction_ = Compaction{std::move(file), from, from};
  }
  Compaction& work = *compaction_;
  const std::uint64_t to = std::min(good_length_, work.copied + kCompactChunk);
  while (work.copied < to) {
    auto source = static_cast<off_t>(work.copied);
    auto target = static_cast<off_t>(work.copied - work.from);
    const ssize_t n = ::copy_file_range(file_.get(), &source, work.file.get(), &target,
                                        static_cast<std::size_t>(to - work.copied), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon_compaction("copying: " + Error::last_system().description());
    work.copied += static_cast<std::uint64_t>(n);
  }
  if (work.copied < good_length_) return;  // more at the next batch
  const int flags = ::fcntl(work.file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(work.file.get(), F_SETFL, flags | O_APPEND) != 0)
    return abandon_compaction(Error::last_system().description());
  if (::fdatasync(work.file.get()) != 0)
    return abandon_compaction("syncing: " + Error::last_system().description());
  const std::string temporary = path_ + kCompactingSuffix;
  const std::uint64_t length = good_length_ - work.from;
  const std::string recorded = std::to_string(length);
  (void)::fsetxattr(work.file.get(), kLengthAttribute, recorded.data(), recorded.size(), 0);
  if (::rename(temporary.c_str(), path_.c_str()) != 0)
    return abandon_compaction("renaming: " + Error::last_system().description());
  const std::uint64_t dropped = work.from;
  UniqueFd file = std::move(work.file);
  compaction_.reset();
  file_ = std::move(file);
  good_length_ = length;
  for (KeptLine& line : kept_) line.offset -= dropped;
  (void)sync_directory(path_);
}

void HistoryFile::abandon_compaction(const std::string& why) {
  compaction_.reset();
  (void)::unlink((path_ + kCompactingSuffix).c_str());
  if (why.empty()) return;
  compact_after_ms_ = unix_ms() + kCompactRetryMs;
  hand_back({StoreEvent::status(path_ + ": compaction given up (" + why +
                                "); the file stays as it was, and is tried again later")});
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
  if (compaction_) abandon_compaction({});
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
  (void)reload_kept();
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
    const std::int64_t now = unix_ms();
    std::uint64_t offset = good_length_;
    for (const std::string& line : batch) {
      keep(line, offset, now);
      offset += line.size() + 1;
    }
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

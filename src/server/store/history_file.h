// The history on disk: an append-only file, one line per post, each ending in
// a line feed. A post is shown to nobody before its bytes are on stable
// storage: the writer thread appends every post that has arrived, syncs them
// all with one fdatasync (group commit), and only then hands them back to the
// event loop, in the order they were submitted.
//
// A failed write or sync cuts the file back to its last good length; then the
// batch's posts are tried one by one, and those that still fail are refused.
//
// The path is followed, so that an operator's tools work on it. A new file
// put at the path (logrotate's rename and create) is written on, the kept
// lines first, so that a restart shows the chat as it was; a path with no
// file for a second (a rotation that creates none) or a file deleted gets a
// new one, the same way. A file cut short (copytruncate, truncate) gets the
// kept lines it lost written back. A file replaced by an edited copy (sed
// -i) is taken up as the history: the served tail becomes its newest lines,
// and the posts stored after the editor had read the old file are carried
// over. What cannot be followed (a directory at the path, a file another
// server holds) refuses posts and says why.
//
// With a bound (--history-max-bytes), a file past twice the bound is
// compacted: its newest part, at least the bound and every kept line, is
// copied a chunk a batch to PATH.compacting, which is synced and renamed over
// the file, so that a crash leaves the old file or the new one whole.
//
// Moderation: the bans are kept in PATH.bans, and a removal writes the
// history without the removed lines to PATH.removing and renames it over the
// file; each is synced, with its directory, before it is told done, under
// the history's lock, so a crash at any moment leaves the old file or the
// new one whole. The writer does both between batches, so the posts submitted
// before an act are in the file it rewrites, and those after go to the new
// file.
//
// Thread rules: as for every Store; the writer thread is private. The
// destructor writes what was submitted, then joins the writer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "server/store/store.h"

namespace natter::server {

class HistoryFile final : public Store {
 public:
  struct Recovered {
    std::vector<std::string> lines;  // the newest lines, oldest first
    std::uint64_t torn_bytes = 0;    // cut from a last line that had no line feed
    std::string changed;             // when not empty: the file was changed by another
    BanList bans;                    // from the bans file
    std::string bans_problem;        // when not empty: what was wrong with it
  };
  // Takes the file's lock and reads its newest lines (at most `keep_lines`, at
  // most `max_bytes` in all), reading backwards from the end. The error is the
  // line to show the user.
  // `max_file_bytes` bounds the file (0: no bound).
  static std::expected<std::unique_ptr<HistoryFile>, std::string> open(
      const std::string& path, std::uint64_t keep_lines, std::uint64_t max_bytes,
      std::uint64_t max_file_bytes, Recovered& recovered, Inbox<StoreEvent>& out);
  ~HistoryFile() override;
  // Writes what was submitted and stops the writer; the file, lock and all,
  // for the new program of a reload to take over. It stays this one's too.
  int suspend() override;
  // Starts the writer again, from the file's length as it is.
  void resume() override;

 private:
  HistoryFile(std::string path, UniqueFd file, std::uint64_t length, Inbox<StoreEvent>& out);
  void write_loop();
  std::optional<std::string> lost() const;
  // Follows what was done to the path and the file; why posts must be
  // refused now, if they must.
  std::optional<std::string> follow();
  void follow_cut(std::uint64_t now);
  std::optional<std::string> follow_new_file(UniqueFd fresh, const struct stat& info);
  std::optional<std::string> make_new_file(const std::string& why);
  void changed_by_another(std::uint64_t now);
  // The newest lines of the file as it is now, with where each starts.
  Result<void> reload_kept();
  void keep(std::string_view line, std::uint64_t offset, std::int64_t written_ms);
  std::string kept_text(std::uint64_t from_offset) const;
  std::string append_synced(std::string_view text, const std::string& what);
  std::optional<std::string> start_new_file(UniqueFd fresh);
  void switch_to(UniqueFd file, std::uint64_t length);
  void compact_step();
  void abandon_compaction(const std::string& why);
  void record_length() const;
  Result<void> append_batch(std::span<const std::string> batch);
  void run_act(StoreAct act);
  Result<void> save_bans();
  Result<std::uint64_t> remove_lines(const LineMatch& match);

  std::string path_;
  UniqueFd file_;
  std::uint64_t good_length_;  // the writer thread's alone
  BanList bans_;               // the writer thread's, once started
  std::uint64_t keep_lines_ = 0;
  std::uint64_t max_bytes_ = 0;
  std::uint64_t max_file_bytes_ = 0;
  // The lines a restart would show, as the writer wrote them: where each
  // starts in the file, and when it was written (Unix ms; 0 when loaded).
  struct KeptLine {
    std::string text;
    std::uint64_t offset = 0;
    std::int64_t written_ms = 0;
  };
  std::deque<KeptLine> kept_;
  std::uint64_t kept_bytes_ = 0;
  std::int64_t missing_since_ms_ = 0;  // the path has named no file since; 0 when it does
  std::int64_t compact_after_ms_ = 0;  // a compaction that failed is tried again after
  struct Compaction {
    UniqueFd file;
    std::uint64_t from = 0;    // where the copied part begins in the old file
    std::uint64_t copied = 0;  // how far the old file is copied
  };
  std::optional<Compaction> compaction_;
  std::thread writer_;
};

}  // namespace natter::server

// The history on disk: an append-only file, one line per post, each ending in
// a line feed. A post is shown to nobody before its bytes are on stable
// storage: the writer thread appends every post that has arrived, syncs them
// all with one fdatasync (group commit), and only then hands them back to the
// event loop, in the order they were submitted.
//
// A failed write or sync cuts the file back to its last good length; then the
// batch's posts are tried one by one, and those that still fail are refused.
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

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
  static std::expected<std::unique_ptr<HistoryFile>, std::string> open(const std::string& path,
                                                                       std::uint64_t keep_lines,
                                                                       std::uint64_t max_bytes,
                                                                       Recovered& recovered,
                                                                       Inbox<StoreEvent>& out);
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
  std::optional<std::string> changed_by_another();
  void record_length() const;
  Result<void> append_batch(std::span<const std::string> batch);
  void run_act(StoreAct act);
  Result<void> save_bans();
  Result<std::uint64_t> remove_lines(const LineMatch& match);

  std::string path_;
  UniqueFd file_;
  std::uint64_t good_length_;  // the writer thread's alone
  BanList bans_;               // the writer thread's, once started
  std::thread writer_;
};

}  // namespace natter::server

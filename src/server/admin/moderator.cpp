// natter-admin's commands, run on the main loop.
#include "server/admin/moderator.h"

#include <sys/mman.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "common/write_all.h"

namespace natter::server {
namespace {

// Built from the length strftime returns, not from a terminator; 0 seconds gives
// "1970-01-01T00:00:00Z", 20 characters, well inside the buffer.
std::string utc(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return {text, length};
}

std::string lines(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " line" : " lines");
}

// The machine and login cases come first, so the address bytes are read only for a sender known by
// address. An address of ten zero bytes, then FF FF, is IPv4 in its mapped form and is named
// whole; other addresses are named by their network of ipv6_prefix bits, so neighbours in one
// network share a name. list_senders() joins its sources on this name.
std::string sender_name(const Sender& sender, unsigned ipv6_prefix) {
  if (sender.machine()) return "this machine (loopback, owner gone)";
  if (sender.login()) return "uid " + std::to_string(sender.uid);
  const bool ipv4 = sender.address[10] == 0xFF && sender.address[11] == 0xFF &&
                    std::all_of(sender.address.begin(), sender.address.begin() + 10,
                                [](std::uint8_t byte) { return byte == 0; });
  std::string text = format_network(Network{sender.address, ipv4 ? 128 : ipv6_prefix, ipv4});
  if (ipv4) text.resize(text.size() - 3);  // the "/32" of one address
  return text;
}

}  // namespace

// Bans that ended while no server ran are dropped before publishing, so neither the shared bans
// nor the logged count includes them. Nothing goes back to the store from here.
void Moderator::load(BanList bans) {
  list_ = std::move(bans);
  (void)list_.drop_ended(unix_now());
  publish_bans();
  if (!list_.empty())
    log_.line(Cause::kStatus, std::to_string(list_.bans().size()) + " bans in force");
}

// Hands over the whole list, not a difference, so a change to list_ takes effect for connections
// only once this is called after it.
void Moderator::publish_bans() { bans_.replace(list_); }

// The caller owns the descriptor. It is close-on-exec, so it does not outlive an exec unless that
// flag is cleared first.
Result<UniqueFd> Moderator::as_text() const {
  UniqueFd file(::memfd_create("natter-bans", MFD_CLOEXEC));
  if (!file) return fail(Error::last_system());
  if (auto written = write_all(file.get(), list_.text()); !written) return fail(written.error());
  return file;
}

// Commands that only read are answered at once. A change is made in memory first, then passed to
// keep(), which answers now or leaves the answer to acted(); each path gives the ticket one
// answer.
void Moderator::run(std::uint64_t ticket, const AdminCommand& command,
                    const AdminSocket::Peer& peer) {
  kMainLoop.assume();  // the admin socket's handlers run on the main loop
  const std::string who = "natter-admin (" + peer.login + "): ";
  switch (command.verb) {
    case AdminCommand::Verb::kBan: {
      Ban ban;
      ban.network = command.network;
      ban.set_at = unix_now();
      // An `until` of 0 means no end, so a zero duration must not be added to set_at: set at 1000
      // for 600 seconds gives 1600, while a duration of 0 gives 0 rather than a ban already over.
      ban.until = command.lasting.count() == 0 ? 0 : ban.set_at + command.lasting.count();
      ban.by = peer.login;
      ban.reason = command.reason;
      const std::string network = format_network(ban.network);
      const std::string lasting = command.lasting.count() == 0
                                      ? std::string("until lifted")
                                      : "for " + format_duration(command.lasting);
      list_.set(ban);
      (void)list_.drop_ended(ban.set_at);
      publish_bans();
      log_.line(Cause::kStatus, who + "banned " + network + " " + lasting +
                                    (ban.reason.empty() ? "" : ": " + ban.reason));
      StoreAct act;
      act.kind = StoreAct::Kind::kBan;
      // Moved only here, because the log line above still reads ban.reason.
      act.ban = std::move(ban);
      return keep(ticket, std::move(act), command.verb, "banned " + network + " " + lasting);
    }
    case AdminCommand::Verb::kUnban: {
      const std::string network = format_network(command.network);
      // When there is nothing to lift, the command ends here: nothing is published, logged or sent
      // to the store.
      if (!list_.lift(command.network))
        return answer(ticket, AdminSocket::Status::kBad, "no ban of " + network);
      publish_bans();
      log_.line(Cause::kStatus, who + "lifted the ban of " + network);
      StoreAct act;
      act.kind = StoreAct::Kind::kUnban;
      act.network = command.network;
      return keep(ticket, std::move(act), command.verb, "lifted the ban of " + network);
    }
    case AdminCommand::Verb::kBans:
      return answer(ticket, AdminSocket::Status::kDone, list_bans());
    case AdminCommand::Verb::kRemove: {
      LineMatch match;
      // A nonzero `last` takes precedence, and the text is then ignored. The newest lines are
      // fixed now, so the served history and the store are given the same ones.
      if (command.last != 0) {
        match.newest = publisher_.newest(command.last);
      } else {
        match.text = command.text;
        match.exact = command.exact;
      }
      // Asking for the last 5 of an empty history leaves `newest` empty, a match with no criterion
      // in it, so remove() is skipped and the store is not asked either. A text match that removes
      // 0 lines here still goes to the store, which reports its own count.
      const std::size_t here =
          match.newest.empty() && command.last != 0 ? 0 : publisher_.remove(match);
      log_.line(Cause::kStatus, who + "removed " + lines(here) + " from the served history (" +
                                    match.describe() + ")");
      if (command.last != 0 && match.newest.empty())
        return answer(ticket, AdminSocket::Status::kDone, "removed 0 lines");
      StoreAct act;
      act.kind = StoreAct::Kind::kRemove;
      act.match = std::move(match);
      return keep(ticket, std::move(act), command.verb,
                  "removed " + lines(here) + " from the served history");
    }
    case AdminCommand::Verb::kSenders:
      return answer(ticket, AdminSocket::Status::kDone, list_senders(command.minutes));
  }
}

// The verb is passed separately because the act has been moved away by the time the answer is
// worded.
void Moderator::keep(std::uint64_t ticket, StoreAct act, AdminCommand::Verb verb,
                     std::string done) {
  act.ticket = ticket;
  if (!publisher_.act(std::move(act)))
    return answer(
        ticket, AdminSocket::Status::kDone,
        verb == AdminCommand::Verb::kRemove ? done : done + " (in memory: until the stop)");
  // Recorded only after act() accepts, so acted() must not be called from inside act(): it would
  // find no such ticket and the answer would be lost.
  asked_.push_back({ticket, verb, std::move(done)});
}

// Pairs the store's report with its entry by ticket; an unknown ticket is ignored. On a problem
// the change in memory stays, and the answer says so. A removal's answer carries both counts, as
// in "removed 3 lines from the served history, 5 lines from the store".
void Moderator::acted(std::uint64_t ticket, std::uint64_t removed, const std::string& problem) {
  kMainLoop.assume();  // through the store's inbox, taken on the main loop
  const auto found = std::find_if(asked_.begin(), asked_.end(),
                                  [&](const Asked& asked) { return asked.ticket == ticket; });
  if (found == asked_.end()) return;
  // Copied out because erasing the entry invalidates the iterator.
  const Asked asked = *found;
  asked_.erase(found);
  if (!problem.empty())
    return answer(ticket, AdminSocket::Status::kCannot,
                  asked.done + " here, but the store did not keep it: " + problem);
  if (asked.verb == AdminCommand::Verb::kRemove)
    return answer(ticket, AdminSocket::Status::kDone,
                  asked.done + ", " + lines(removed) + " from the store");
  answer(ticket, AdminSocket::Status::kDone, asked.done);
}

void Moderator::bans_kept(BanList bans) {
  // While a ban of this server's is on its way to a shared store, what the
  // store held before it would undo it here; the next look brings both.
  if (std::any_of(asked_.begin(), asked_.end(), [](const Asked& asked) {
        // A pending removal does not count, since it leaves the bans alone.
        return asked.verb == AdminCommand::Verb::kBan || asked.verb == AdminCommand::Verb::kUnban;
      }))
    return;
  (void)bans.drop_ended(unix_now());
  // Compared as text, so an unchanged list is not published again. If list_ still holds a ban that
  // has since ended, the texts differ and the list is replaced.
  if (bans.text() == list_.text()) return;
  list_ = std::move(bans);
  publish_bans();
}

void Moderator::answer(std::uint64_t ticket, AdminSocket::Status status, const std::string& text) {
  if (admin_ != nullptr) admin_->answer(ticket, status, text);
}

// Ended bans are skipped rather than dropped, as this only reads. One reading of the clock serves
// both the test and the time left, so the two agree.
std::string Moderator::list_bans() const {
  const std::int64_t now = unix_now();
  std::string text;
  for (const Ban& ban : list_.bans()) {
    if (ban.ended(now)) continue;
    text +=
        format_network(ban.network) + " set by " + (ban.by.empty() ? "?" : ban.by) + " at " +
        utc(ban.set_at) + ", " +
        (ban.until == 0 ? std::string("until lifted")
                        : "until " + utc(ban.until) + " (" +
                              format_duration(std::chrono::seconds(ban.until - now)) + " left)") +
        (ban.reason.empty() ? "" : ": " + ban.reason) + "\n";
  }
  return text.empty() ? "no bans" : text;
}

std::string Moderator::list_senders(std::uint64_t minutes) const {
  constexpr std::size_t kMostRows = 20;
  const auto prefix = static_cast<unsigned>(options_.ipv6_prefix);
  auto rows = posts_.tally().busiest(minutes, loop_.now(), kMostRows);
  // What is open now: held history requests by sender, posts being read by
  // address (whose sender is known only at their end).
  struct Now {
    std::uint64_t open = 0;
    std::uint64_t held = 0;
  };
  // Keyed by printed name, so counts from different sources meet in one row; they are added up
  // because several addresses can share an IPv6 network's name.
  std::map<std::string, Now> now;
  for (const auto& [sender, count] : hold_rule_.held_by_sender())
    now[sender_name(sender, prefix)].held += count;
  for (const auto& [key, count] : admission_.open_by_address())
    now[sender_name(Sender{key, Sender::kNoLogin}, prefix)].open += count;
  std::string text = "in the last " + std::to_string(minutes) +
                     (minutes == 1 ? " minute" : " minutes") +
                     ": sender, posts stored, slowed, refused; connections open and held now\n";
  const auto row_text = [](const std::string& name, const SenderTally::Row& row, const Now& at) {
    return name + ": " + std::to_string(row.stored) + " stored, " + std::to_string(row.slowed) +
           " slowed, " + std::to_string(row.refused) + " refused, " + std::to_string(at.open) +
           " open, " + std::to_string(at.held) + " held\n";
  };
  for (const auto& row : rows) {
    const std::string name = sender_name(row.sender, prefix);
    const auto found = now.find(name);
    text += row_text(name, row, found == now.end() ? Now{} : found->second);
    // Erased once printed, so the loop below lists only senders without a tally row, and no count
    // shows twice.
    if (found != now.end()) now.erase(found);
  }
  // These come in name order with zero tallies, and kMostRows does not limit them.
  for (const auto& [name, at] : now) text += row_text(name, SenderTally::Row{}, at);
  if (rows.empty() && now.empty()) text += "no senders\n";
  return text;
}

}  // namespace natter::server

// What natter-admin's commands do: bans set in the shared Bans at once (so
// the next connection from the network is closed unread) and kept by the
// store; lines removed from the served history at once (every held request
// is answered with the history without them, so every natter redraws) and
// from the store; the senders' tallies read. An act the store keeps is
// answered once the store says it is kept; without a store (the history in
// memory) at once.
//
// Thread rules: the main loop's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/admin/admin_socket.h"
#include "server/history/hold_rule.h"
#include "server/history/publisher.h"
#include "server/moderation/bans.h"
#include "server/net/admission.h"
#include "server/ops/log.h"
#include "server/ops/options.h"
#include "server/posts/posts.h"

namespace natter::server {

class Moderator final : public AdminSocket::Commands, public Publisher::Moderation {
 public:
  Moderator(const Options& options, Log& log, EventLoop& loop, Publisher& publisher, Bans& bans,
            const Posts& posts, const HoldRule& hold_rule, const Admission& admission)
      : options_(options),
        log_(log),
        loop_(loop),
        publisher_(publisher),
        bans_(bans),
        posts_(posts),
        hold_rule_(hold_rule),
        admission_(admission) {}
  Moderator(const Moderator&) = delete;
  Moderator& operator=(const Moderator&) = delete;

  // The bans the store loaded at start.
  void load(BanList bans);
  // The bans as text in a file of memory, for a reload's new program when
  // no store keeps them.
  Result<UniqueFd> as_text() const;
  // Where answers go; none until the admin socket is open.
  void answer_through(AdminSocket* admin) noexcept { admin_ = admin; }

  // AdminSocket::Commands
  void run(std::uint64_t ticket, const AdminCommand& command,
           const AdminSocket::Peer& peer) override;
  // Publisher::Moderation
  void acted(std::uint64_t ticket, std::uint64_t removed, const std::string& problem) override;
  void bans_kept(BanList bans) override;

 private:
  // An act the store keeps, and what to say once it has.
  struct Asked {
    std::uint64_t ticket;
    AdminCommand::Verb verb;
    std::string done;  // the answer's text; for a removal, filled with the count
  };
  void answer(std::uint64_t ticket, AdminSocket::Status status, const std::string& text);
  void keep(std::uint64_t ticket, StoreAct act, AdminCommand::Verb verb, std::string done)
      NATTER_REQUIRES(kMainLoop);
  std::string list_bans() const;
  std::string list_senders(std::uint64_t minutes) const;
  void publish_bans();

  const Options& options_;
  Log& log_;
  EventLoop& loop_;
  Publisher& publisher_;
  Bans& bans_;
  const Posts& posts_;
  const HoldRule& hold_rule_;
  const Admission& admission_;
  AdminSocket* admin_ = nullptr;
  BanList list_;  // what bans_ holds
  std::vector<Asked> asked_;
};

}  // namespace natter::server

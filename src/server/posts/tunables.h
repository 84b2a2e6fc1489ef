// The posts' fixed limits, each with its reason. Those a class's contract
// quotes stay with it: Runs::kRunGap and kRefusedGap, SenderTally's
// kMostSenders and kMinutes.
//
// Thread rules: none; constants.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace natter::server {

// One read of a post takes at most this much: a socket's receive buffer
// holds about that much, and a large post's bytes are copied once each.
inline constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// A post readable for longer is read again on a later turn, so that one
// large post never holds up the loop's other connections.
inline constexpr int kReadsPerEvent = 4;
// How recently an open request must have moved to hold back later posts of
// its address, unless what it sent waits unread in the kernel (see behind()):
// longer than the kernel takes to hand over bytes it has late (tens of
// milliseconds on a loaded machine, a retransmission's 200 ms where it dropped
// a segment), so that a natter's posts keep their order; and short, so that
// a request that stalls holds up its address's later posts no longer.
inline constexpr std::chrono::milliseconds kOrderWindow{500};
// How often an order held back by an open request looks again: a post behind
// one that stopped moving is stored at most this late past the window.
inline constexpr std::chrono::milliseconds kOrderRecheck = kOrderWindow / 5;
// A paused post with this much waiting in the kernel has a sender that the
// server holds back, not one that stalls.
inline constexpr std::uint64_t kHeldBack = std::uint64_t{64} * 1024;
// While posts wait for the budget, how long a post may hold bytes of it
// without ending: a post from anywhere a LAN reaches (1 MiB at 10 Mbit/s)
// ends well within it, and a waiting post is read a second later at most
// per holder that the server must drop, whatever pace the holders keep.
inline constexpr std::chrono::seconds kBudgetHold{1};
// The share of --max-pending that one address's posts being read may hold.
inline constexpr std::uint64_t kAddressShare = 8;
// How often the holders are looked at meanwhile: a holder goes at most this
// late past kBudgetHold.
inline constexpr std::chrono::milliseconds kReclaimEvery{100};
// Out of descriptors, a post younger than this is not closed: its bytes may
// still be on their way from a sender that sends them all at once.
inline constexpr std::chrono::milliseconds kEvictAfter{250};
// A sender's waiting posts may hold this share of --max-pending at most,
// so that a few floods cannot pause everyone else's posts.
inline constexpr std::uint64_t kWaitingShare = 64;
// How often the log names a slowed sender again, with what it counts, and
// how long a sender must have had nothing waiting to be no longer slowed.
inline constexpr std::chrono::seconds kTellSlowedEvery{5};
// How often the slowed senders are looked at for that.
inline constexpr std::chrono::seconds kTellCheck{1};
// How often buckets that are full again, and so say nothing, are forgotten.
inline constexpr std::chrono::seconds kBucketSweep{10};

}  // namespace natter::server

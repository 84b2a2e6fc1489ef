// The network side's fixed limits, each with its reason. Those a class's
// contract quotes stay with it: Listeners::kMostBacklogs, PeerOwners' batch,
// the PROXY header's sizes (the protocol's).
//
// Thread rules: none; constants.
#pragma once

namespace natter::server {

// At a stop, what waits in a backlog is taken in calls of kAcceptsPerCall,
// kCallsAtStop of them: 4,096 connections, a whole backlog at the default
// net.core.somaxconn, and no more, so that a flood cannot keep a stop going.
inline constexpr int kAcceptsPerCall = 64;
inline constexpr int kCallsAtStop = 64;

}  // namespace natter::server

// The control socket: one JSON request line per connection from other
// programs of this machine, one compact JSON reply line back.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/model/daemon.h"

namespace qb {

// A client that has not finished its request line by then is dropped.
inline constexpr std::chrono::milliseconds kControlReadLimit{5000};
// Connections open at the same time, being read or being answered. At the
// cap the accept task accepts nothing until one is closed; further clients
// queue in the socket's backlog.
inline constexpr int kMaxControlConnections = 64;
// Of those, what one uid other than root may hold, and what all of them
// together must leave to root.
inline constexpr int kControlConnectionsPerUid = 8;
inline constexpr int kControlConnectionsForRoot = 16;
// The application runs as the user, whose agents can hold every one of
// that uid's connections: a connection from the application's executable
// over its uid's budget takes one of these instead (all uids together).
inline constexpr int kControlConnectionsForApp = 4;
// Refusal events of one peer uid: this many at once, then one per
// interval.
inline constexpr int kRefusalEventBurst = 5;
inline constexpr std::chrono::seconds kRefusalEventInterval{10};

// Runs one request (the text up to and including the first line feed)
// from `peer`, as the socket tells it, and gives the reply line. "status"
// and "lock" are anyone's; "unlock", "pin" and "update" only root's or the
// installed menu-bar application's where the platform has one (any other
// peer, or one the socket could not name, is refused with an event).
//
// The application proves itself on its connection (see control::challengeLine):
// `ask` writes the challenge and gives the line the client wrote back, with
// the peer the socket names after it. Without `ask` the application is
// refused.
struct PeerAnswer {
  std::string line;
  std::optional<sys::Peer> peer;
};
using AskPeer = std::function<std::optional<PeerAnswer>(std::string_view question)>;
// How long the application has to answer its challenge.
inline constexpr std::chrono::seconds kChallengeAnswerLimit{2};

std::string handleControlRequest(Daemon& d, std::string_view request,
                                 const std::optional<sys::Peer>& peer, const AskPeer& ask = {});

// Sets up the control socket (Paths::controlSocket, 0666) and starts the
// accept task. On failure logs "Ошибка control.sock: %v" and returns.
void startControlServer(Daemon& d);

}  // namespace qb

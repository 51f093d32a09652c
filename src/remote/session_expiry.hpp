#pragma once
// Ends the sockets of login sessions that are over: a session that expires (or is revoked
// while a socket's registration raced with it) takes every socket opened with it along.
#include "remote/server_state.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace mirevolt {

inline constexpr auto kSessionExpiryCheck = std::chrono::seconds(1);

// Closes, once now and then every `kSessionExpiryCheck`, each registered socket whose login
// session is no longer live. The returned function stops the watch; callable from any thread.
std::function<void()> watch_session_expiry(const boost::asio::any_io_executor& executor,
                                           const RemoteServerStatePtr& state);

// One pass of the watch: ends the sockets of every owner that is no longer live.
void close_sockets_of_ended_sessions(RemoteServerState& state);

} // namespace mirevolt

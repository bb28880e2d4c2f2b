#pragma once
// Internal to the http package: a connection's session as the rest of the server sees it,
// started once accepted and closed at shutdown; its workings (and Beast) stay in
// session_impl.hpp and the session*.cpp files.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "platform/context/context.hpp"
#include "platform/http/http.hpp"

namespace http::detail {

class Session;

// Serves a connection accepted for one event loop: the session registers with srv (see
// Server::Impl::sessions) and starts on the socket's executor. base is the parent of the
// connection's request contexts; slot is the connection's place under ServerConfig::Conns
// (empty without a cap), given back when the session ends.
void startSession(Server::Impl& srv, boost::asio::ip::tcp::socket sock, context::Ctx base,
                  ConnLimiter::Slot slot);

// Closes a session on its own executor: at once, or (graceful) only if it is between
// requests; one in a request then closes after its reply.
void closeSession(const std::shared_ptr<Session>& s, bool graceful);

}  // namespace http::detail

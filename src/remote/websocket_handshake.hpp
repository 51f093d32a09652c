#pragma once
// The checks an upgrade request must pass before anything else is looked at.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>

namespace mirevolt {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct HandshakeRefusal {
  unsigned status;
  std::string body;
};

// The first failed check with its status and text, or none.
std::optional<HandshakeRefusal> websocket_handshake_problem(const HttpRequest& req);

} // namespace mirevolt

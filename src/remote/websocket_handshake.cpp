/*
 * Checks an upgrade request in a fixed order and returns only the first failing check. A POST with
 * no upgrade headers therefore gets 405, never one of the 400 answers.
 */
#include "remote/websocket_handshake.hpp"

#include <boost/beast/http/rfc7230.hpp>

#include <boost/beast/core/string.hpp>

namespace mirevolt {

namespace http = boost::beast::http;

std::optional<HandshakeRefusal> websocket_handshake_problem(const HttpRequest& req) {
  if (req.method() != http::verb::get) return HandshakeRefusal{405, "Request method must be `GET`"};
  // The Connection header is read as a comma-separated token list, so "keep-alive, Upgrade"
  // passes.
  if (!http::token_list(req[http::field::connection]).exists("upgrade"))
    return HandshakeRefusal{400, "Connection header did not include 'upgrade'"};
  if (!boost::beast::iequals(req[http::field::upgrade], "websocket"))
    return HandshakeRefusal{400, "`Upgrade` header did not include 'websocket'"};
  if (req[http::field::sec_websocket_version] != "13")
    return HandshakeRefusal{400, "`Sec-WebSocket-Version` header did not include '13'"};
  if (req.find(http::field::sec_websocket_key) == req.end())
    return HandshakeRefusal{400, "`Sec-WebSocket-Key` header missing"};
  // Beast encodes the version as major*10+minor, so an HTTP/1.0 request is 10 and gets 426 even
  // with every header right.
  if (req.version() < 11)
    return HandshakeRefusal{
        426, "WebSocket request couldn't be upgraded since no upgrade state was present"};
  return std::nullopt;
}

} // namespace mirevolt

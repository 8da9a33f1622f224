// The TLS operations of Stream, compiled once for every kind of handler. The handlers complete
// on the connection's executor (its strand), where every operation of a connection runs anyway.

#include "http/stream.h"

#include <boost/beast/websocket/ssl.hpp>

namespace corvane::http {

void Stream::tlsReadSome(boost::asio::mutable_buffer buffer, TlsHandler handler) {
  tls_->async_read_some(buffer, boost::asio::bind_executor(get_executor(), std::move(handler)));
}

void Stream::tlsWriteSome(boost::asio::const_buffer buffer, TlsHandler handler) {
  tls_->async_write_some(buffer, boost::asio::bind_executor(get_executor(), std::move(handler)));
}

void Stream::tlsTeardown(boost::beast::role_type role, TeardownHandler handler) {
  async_teardown(role, *tls_, boost::asio::bind_executor(get_executor(), std::move(handler)));
}

}  // namespace corvane::http

/*
 * Offers blocking WebSocket calls over Beast's asynchronous stream. Connect opens the socket and
 * upgrades it; sends, pings and reads then start one operation and hand control to Impl, which
 * runs the io_context on the caller's thread. A timeout closes the socket, so later operations on
 * that client fail. Destroying a client without Close drops the connection with no close frame.
 */
#include "support/ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace corvane::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::Impl {
  net::io_context Ioc;
  // Built on Ioc, so it must be declared after it and is destroyed before it.
  websocket::stream<tcp::socket> Ws{Ioc};
  beast::flat_buffer Buffer;
  std::chrono::milliseconds Deadline{30000};

  // done is a reference because the handler changes it during run_for. After a timeout, closing
  // the socket aborts the operation, and the second run lets its handler finish; the handler
  // writes to the caller's locals, so it must not outlive this call.
  bool run(const bool& done, std::chrono::milliseconds deadline) {
    Ioc.restart();
    Ioc.run_for(deadline);
    if (done) return true;
    boost::system::error_code ec;
    beast::get_lowest_layer(Ws).close(ec);
    Ioc.restart();
    Ioc.run();
    return false;
  }

  // Turns one asynchronous operation into a blocking call. A timeout is reported as "<what>:
  // deadline passed", an operation that failed by itself as "<what>: <its error>".
  template <typename Start>
  Result<void> await(std::string_view what, Start start) {
    bool done = false;
    boost::system::error_code result;
    start([&](boost::system::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    if (!run(done, Deadline)) return MakeError(std::string(what) + ": deadline passed");
    if (result) return MakeError(std::string(what) + ": " + result.message());
    return Ok();
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

Result<std::unique_ptr<WsClient>> WsClient::Connect(int port, std::string_view target,
                                                    WsOptions options) {
  std::unique_ptr<WsClient> client(new WsClient());
  Impl& impl = *client->impl_;
  impl.Deadline = options.Deadline;
  tcp::socket& socket = beast::get_lowest_layer(impl.Ws);
  boost::system::error_code ec;
  // Opened by hand, not left to async_connect, because the receive buffer size must be set on an
  // open socket before the connection is made.
  socket.open(tcp::v4(), ec);
  if (ec) return MakeError("open: " + ec.message());
  if (options.ReceiveBufferBytes > 0) {
    socket.set_option(net::socket_base::receive_buffer_size(options.ReceiveBufferBytes), ec);
  }
  boost::system::error_code parsed;
  tcp::endpoint ep(net::ip::make_address_v4(options.Address, parsed),
                   static_cast<unsigned short>(port));
  if (parsed) return MakeError("address: " + parsed.message());
  Result<void> connected =
      impl.await("connect", [&](auto handler) { socket.async_connect(ep, handler); });
  if (!connected) return connected.error();
  HeaderList headers = options.Headers;
  // The stream stores the decorator, so headers is captured by value.
  impl.Ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  std::string host = options.Address + ":" + std::to_string(port);
  std::string path(target);
  // Receives the server's answer even when it refuses the upgrade: a 403 becomes "status 403:
  // handshake: ...".
  websocket::response_type response;
  Result<void> handshake = impl.await(
      "handshake", [&](auto handler) { impl.Ws.async_handshake(response, host, path, handler); });
  if (!handshake) {
    return MakeError("status " + std::to_string(response.result_int()) + ": " +
                     handshake.error().Message);
  }
  return client;
}

Result<void> WsClient::SendText(std::string_view text) {
  impl_->Ws.text(true);
  return impl_->await("write", [&](auto handler) {
    impl_->Ws.async_write(net::buffer(text.data(), text.size()), handler);
  });
}

Result<void> WsClient::SendBinary(std::string_view data) {
  impl_->Ws.binary(true);
  return impl_->await("write", [&](auto handler) {
    impl_->Ws.async_write(net::buffer(data.data(), data.size()), handler);
  });
}

// Completes once the ping frame is written; it does not wait for the pong.
Result<void> WsClient::Ping() {
  return impl_->await("ping", [&](auto handler) { impl_->Ws.async_ping({}, handler); });
}

Result<std::string> WsClient::Read() { return Read(impl_->Deadline); }

Result<std::string> WsClient::Read(std::chrono::milliseconds deadline) {
  bool done = false;
  boost::system::error_code result;
  impl_->Buffer.clear();
  // Not done through await, because the deadline may differ from the client's and a failed read
  // must also look at the close reason.
  impl_->Ws.async_read(impl_->Buffer, [&](boost::system::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!impl_->run(done, deadline)) return MakeError("read: deadline passed");
  if (result) {
    // A close frame may have arrived although the read ends with a transport error.
    if (impl_->Ws.reason().code != websocket::close_code::none) {
      // After a close with code 1008, for instance, the read fails and CloseCode() gives 1008. A
      // deadline returns earlier and leaves closeCode_ unchanged.
      closeCode_ = impl_->Ws.reason().code;
    }
    return MakeError("read: " + result.message());
  }
  return beast::buffers_to_string(impl_->Buffer.data());
}

void WsClient::Close() {
  // A stream that has already closed or failed skips the closing handshake. The socket is closed
  // in either case and errors are dropped, so Close can be called again.
  if (impl_->Ws.is_open()) {
    (void)impl_->await("close", [&](auto handler) {
      impl_->Ws.async_close(websocket::close_code::normal, handler);
    });
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(impl_->Ws).close(ec);
}

}  // namespace corvane::testing

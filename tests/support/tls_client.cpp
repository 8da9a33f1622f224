/*
 * Drives TLS connections synchronously on top of Asio's asynchronous operations. Both clients
 * build a context that trusts one certificate, then connect and shake hands through the same
 * helper; after that TlsSend exchanges one HTTP message pair, while TlsWsClient upgrades to
 * WebSocket and stays open. Every network step goes through runUntil, which runs the io_context on
 * the calling thread until the step completes or its time is up. A step that times out closes the
 * socket, so the connection cannot be used afterwards.
 */
#include "support/tls_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>

namespace corvane::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
// The TLS stream straight over the socket: a deadline closes the socket, which ends whatever
// operation runs with an error.
using TlsStream = ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

namespace {

// Loads the peer's certificate as a trust anchor and demands verification. The system's default
// trust store is not loaded, so a certificate that does not chain to CaFile fails the handshake.
Result<std::unique_ptr<ssl::context>> clientContext(const TlsPeer& peer) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->load_verify_file(peer.CaFile, ec);
  if (ec) return MakeError("load " + peer.CaFile + ": " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer);
  if (!peer.Version.empty()) {
    // Minimum and maximum get the same value, which pins the version: "1.3" permits TLS 1.3 alone.
    // Another non-empty string selects 1.2, and an empty one leaves the range of the context as it
    // is.
    int version = peer.Version == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
    ::SSL_CTX_set_min_proto_version(ctx->native_handle(), version);
    ::SSL_CTX_set_max_proto_version(ctx->native_handle(), version);
  }
  return ctx;
}

// Shared by the whole process and written without a lock. TlsSend sets it after a complete
// response, so a failed send leaves the earlier value in place; TlsWsClient does not touch it.
std::string lastVersion;

// Runs the operation that `start` begins (it is given the completion handler) on `ioc` until it
// completes or `until` passes; then `socket` closes, which ends the operation with an error.
template <typename Start>
Result<void> runUntil(net::io_context& ioc, Clock::time_point until, tcp::socket& socket,
                      std::string_view what, Start start) {
  bool done = false;
  boost::system::error_code result;
  // The handler refers to locals of this call, so runUntil must not return while it is still
  // pending. The trailing pack accepts the extra arguments some operations pass, such as a byte
  // count.
  start([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // An io_context that ran out of work is stopped and would return at once; restart makes it
  // usable for the next operation.
  ioc.restart();
  ioc.run_until(until);
  if (!done) {
    boost::system::error_code ignored;
    // Closing the socket cancels the operation, and the run below delivers its handler while done
    // and result still exist. The caller gets the deadline message, not the cancellation error.
    socket.close(ignored);
    ioc.restart();
    ioc.run();
    return MakeError(std::string(what) + ": deadline passed");
  }
  if (result) return MakeError(std::string(what) + ": " + result.message());
  return Ok();
}

// The TCP connection to the peer and the TLS handshake, which checks that the certificate is
// the peer's for its address.
Result<void> connectAndShakeHands(net::io_context& ioc, TlsStream& stream, const TlsPeer& peer,
                                  Clock::time_point until) {
  // Must be set before the handshake, which calls it. With an IPv4 literal it compares the address
  // with the IP entries of the certificate.
  stream.set_verify_callback(ssl::host_name_verification(peer.Address));
  boost::system::error_code parsed;
  tcp::endpoint ep(net::ip::make_address_v4(peer.Address, parsed),
                   static_cast<unsigned short>(peer.Port));
  if (parsed) return MakeError("address: " + parsed.message());
  tcp::socket& socket = stream.next_layer();
  Result<void> connected = runUntil(ioc, until, socket, "connect",
                                    [&](auto handler) { socket.async_connect(ep, handler); });
  if (!connected) return connected;
  return runUntil(ioc, until, socket, "handshake",
                  [&](auto handler) { stream.async_handshake(ssl::stream_base::client, handler); });
}

}  // namespace

Result<HttpResponse> TlsSend(const TlsPeer& peer, const HttpRequest& request) {
  Result<std::unique_ptr<ssl::context>> ctx = clientContext(peer);
  if (!ctx) return ctx.error();
  // One point in time covers connect, handshake, write and read together: with 30 seconds, a
  // connect that takes 10 leaves 20 for the rest.
  Clock::time_point until = Clock::now() + peer.Deadline;
  net::io_context ioc;
  TlsStream stream(ioc, **ctx);
  Result<void> open = connectAndShakeHands(ioc, stream, peer, until);
  if (!open) return open.error();

  bhttp::request<bhttp::string_body> req;
  req.method_string(request.Method);
  req.target(request.Target);
  req.version(request.Version);
  req.set(bhttp::field::host, peer.Address + ":" + std::to_string(peer.Port));
  // Set after Host, so a caller's Host replaces the default. As set replaces a field of the same
  // name, a header listed twice goes out once, with its last value.
  for (const auto& [name, value] : request.Headers) req.set(name, value);
  req.body() = request.Body;
  // Derives the framing headers from the body. A GET without a body skips this and keeps whatever
  // framing headers the caller gave.
  if (!request.Body.empty() || request.Method != "GET") req.prepare_payload();
  tcp::socket& socket = stream.next_layer();
  Result<void> written = runUntil(ioc, until, socket, "write",
                                  [&](auto handler) { bhttp::async_write(stream, req, handler); });
  if (!written) return written.error();
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  Result<void> read = runUntil(ioc, until, socket, "read", [&](auto handler) {
    bhttp::async_read(stream, buffer, res, handler);
  });
  if (!read) return read.error();
  // Read while the stream still exists, as the negotiated version belongs to this connection.
  lastVersion = ::SSL_get_version(stream.native_handle());

  HttpResponse out;
  out.Status = static_cast<int>(res.result_int());
  out.Version = static_cast<int>(res.version());
  for (const auto& field : res) {
    out.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.Body = res.body();
  out.KeepAlive = res.keep_alive();
  return out;
}

std::string LastTlsVersion() { return lastVersion; }

Result<void> RunOpenssl(const std::string& arguments) {
  // With both output streams discarded, the exit status is the sole sign of failure.
  std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return MakeError("openssl " + arguments + ": failed");
  return Ok();
}

// Being self-signed, the certificate can itself serve as TlsPeer::CaFile. The subjectAltName
// entries are what the address check matches, so a test that connects to another address needs it
// added here. -nodes leaves the key without a passphrase.
Result<void> MakeTestCertificate(const std::string& certFile, const std::string& keyFile) {
  return RunOpenssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,IP:192.0.2.1,DNS:localhost"
      " -keyout '" +
      keyFile + "' -out '" + certFile + "'");
}

// Member order matters: destruction runs backwards, so the stream goes before the context and the
// io_context it was built on.
struct TlsWsClient::Impl {
  net::io_context Ioc;
  std::unique_ptr<ssl::context> Ctx;
  std::unique_ptr<websocket::stream<TlsStream>> Ws;
  beast::flat_buffer Buffer;
  std::chrono::milliseconds Deadline{30000};

  template <typename Start>
  Result<void> run(std::string_view what, Start start) {
    // Each call gets the full Deadline anew, unlike Connect, whose steps share one.
    return runUntil(Ioc, Clock::now() + Deadline, beast::get_lowest_layer(*Ws), what, start);
  }
};

TlsWsClient::TlsWsClient() : impl_(std::make_unique<Impl>()) {}
TlsWsClient::~TlsWsClient() = default;

Result<std::unique_ptr<TlsWsClient>> TlsWsClient::Connect(const TlsPeer& peer,
                                                          std::string_view target,
                                                          HeaderList headers) {
  // The constructor is private, out of reach for make_unique.
  std::unique_ptr<TlsWsClient> client(new TlsWsClient());
  Impl& impl = *client->impl_;
  impl.Deadline = peer.Deadline;
  Result<std::unique_ptr<ssl::context>> ctx = clientContext(peer);
  if (!ctx) return ctx.error();
  impl.Ctx = std::move(*ctx);
  impl.Ws = std::make_unique<websocket::stream<TlsStream>>(impl.Ioc, *impl.Ctx);
  // Installed before the upgrade request is built. The stream keeps the decorator, so it holds its
  // own copy of the headers.
  impl.Ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  Clock::time_point until = Clock::now() + peer.Deadline;
  // TLS has to be up before the WebSocket upgrade, which travels inside it.
  Result<void> open = connectAndShakeHands(impl.Ioc, impl.Ws->next_layer(), peer, until);
  if (!open) return open.error();
  std::string host = peer.Address + ":" + std::to_string(peer.Port);
  std::string path(target);
  Result<void> upgraded =
      runUntil(impl.Ioc, until, beast::get_lowest_layer(*impl.Ws), "WebSocket handshake",
               [&](auto handler) { impl.Ws->async_handshake(host, path, handler); });
  if (!upgraded) return upgraded.error();
  return client;
}

Result<void> TlsWsClient::SendText(std::string_view text) {
  impl_->Ws->text(true);
  // The buffer points into the caller's text without a copy; that holds because run returns after
  // the write has ended, even on a timeout.
  return impl_->run("write", [&](auto handler) {
    impl_->Ws->async_write(net::buffer(text.data(), text.size()), handler);
  });
}

Result<std::string> TlsWsClient::Read() {
  // async_read appends, so without the clear an earlier message would be returned again in front
  // of the new one.
  impl_->Buffer.clear();
  Result<void> read =
      impl_->run("read", [&](auto handler) { impl_->Ws->async_read(impl_->Buffer, handler); });
  if (!read) return read.error();
  return beast::buffers_to_string(impl_->Buffer.data());
}

Result<void> TlsWsClient::Close() {
  return impl_->run("close", [&](auto handler) {
    impl_->Ws->async_close(websocket::close_code::normal, handler);
  });
}

}  // namespace corvane::testing

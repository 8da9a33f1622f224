#include "support/tls_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <future>

namespace corvane::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

Result<std::unique_ptr<ssl::context>> clientContext(const TlsPeer& peer) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->load_verify_file(peer.CaFile, ec);
  if (ec) return MakeError("load " + peer.CaFile + ": " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer);
  if (!peer.Version.empty()) {
    int version = peer.Version == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
    ::SSL_CTX_set_min_proto_version(ctx->native_handle(), version);
    ::SSL_CTX_set_max_proto_version(ctx->native_handle(), version);
  }
  return ctx;
}

std::string lastVersion;

// Runs `op` on `ioc` until it completes or `deadline` passes; then the socket of `tcp` closes,
// which ends the operation with an error.
template <typename T>
Result<T> runFor(net::io_context& ioc, std::chrono::milliseconds deadline, beast::tcp_stream& tcp,
                 net::awaitable<T> op) {
  std::future<T> done = net::co_spawn(ioc, std::move(op), net::use_future);
  ioc.restart();
  ioc.run_for(deadline);
  bool inTime = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (!inTime) {
    tcp.close();
    ioc.restart();
    ioc.run();
  }
  try {
    T value = done.get();
    if (!inTime) return MakeError("deadline passed");
    return value;
  } catch (const std::exception& e) {
    return MakeError(inTime ? e.what() : "deadline passed");
  }
}

net::awaitable<void> connectAndShakeHands(TlsStream& stream, const TlsPeer& peer) {
  stream.set_verify_callback(ssl::host_name_verification(peer.Address));
  tcp::endpoint ep(net::ip::make_address_v4(peer.Address), static_cast<unsigned short>(peer.Port));
  co_await beast::get_lowest_layer(stream).async_connect(ep, net::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, net::use_awaitable);
}

}  // namespace

Result<HttpResponse> TlsSend(const TlsPeer& peer, const HttpRequest& request) {
  Result<std::unique_ptr<ssl::context>> ctx = clientContext(peer);
  if (!ctx) return ctx.error();
  net::io_context ioc;
  TlsStream stream(ioc, **ctx);
  auto exchange = [&]() -> net::awaitable<HttpResponse> {
    co_await connectAndShakeHands(stream, peer);
    bhttp::request<bhttp::string_body> req;
    req.method_string(request.Method);
    req.target(request.Target);
    req.version(request.Version);
    req.set(bhttp::field::host, peer.Address + ":" + std::to_string(peer.Port));
    for (const auto& [name, value] : request.Headers) req.set(name, value);
    req.body() = request.Body;
    if (!request.Body.empty() || request.Method != "GET") req.prepare_payload();
    co_await bhttp::async_write(stream, req, net::use_awaitable);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    co_await bhttp::async_read(stream, buffer, res, net::use_awaitable);
    lastVersion = ::SSL_get_version(stream.native_handle());
    HttpResponse out;
    out.Status = static_cast<int>(res.result_int());
    out.Version = static_cast<int>(res.version());
    for (const auto& field : res) {
      out.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.Body = res.body();
    out.KeepAlive = res.keep_alive();
    co_return out;
  };
  return runFor(ioc, peer.Deadline, beast::get_lowest_layer(stream), exchange());
}

std::string LastTlsVersion() { return lastVersion; }

Result<void> RunOpenssl(const std::string& arguments) {
  std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return MakeError("openssl " + arguments + ": failed");
  return Ok();
}

Result<void> MakeTestCertificate(const std::string& certFile, const std::string& keyFile) {
  return RunOpenssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,IP:192.0.2.1,DNS:localhost"
      " -keyout '" +
      keyFile + "' -out '" + certFile + "'");
}

struct TlsWsClient::Impl {
  net::io_context Ioc;
  std::unique_ptr<ssl::context> Ctx;
  std::unique_ptr<websocket::stream<TlsStream>> Ws;
  beast::flat_buffer Buffer;
  std::chrono::milliseconds Deadline{30000};

  template <typename T>
  Result<T> run(net::awaitable<T> op) {
    return runFor(Ioc, Deadline, beast::get_lowest_layer(*Ws), std::move(op));
  }
};

TlsWsClient::TlsWsClient() : impl_(std::make_unique<Impl>()) {}
TlsWsClient::~TlsWsClient() = default;

Result<std::unique_ptr<TlsWsClient>> TlsWsClient::Connect(const TlsPeer& peer,
                                                          std::string_view target,
                                                          HeaderList headers) {
  std::unique_ptr<TlsWsClient> client(new TlsWsClient());
  Impl& impl = *client->impl_;
  impl.Deadline = peer.Deadline;
  Result<std::unique_ptr<ssl::context>> ctx = clientContext(peer);
  if (!ctx) return ctx.error();
  impl.Ctx = std::move(*ctx);
  impl.Ws = std::make_unique<websocket::stream<TlsStream>>(impl.Ioc, *impl.Ctx);
  impl.Ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  std::string host = peer.Address + ":" + std::to_string(peer.Port);
  std::string path(target);
  auto open = [&]() -> net::awaitable<bool> {
    co_await connectAndShakeHands(impl.Ws->next_layer(), peer);
    co_await impl.Ws->async_handshake(host, path, net::use_awaitable);
    co_return true;
  };
  Result<bool> opened = impl.run(open());
  if (!opened) return MakeError("handshake: " + opened.error().Message);
  return client;
}

Result<void> TlsWsClient::SendText(std::string_view text) {
  auto send = [&]() -> net::awaitable<bool> {
    impl_->Ws->text(true);
    co_await impl_->Ws->async_write(net::buffer(text.data(), text.size()), net::use_awaitable);
    co_return true;
  };
  Result<bool> sent = impl_->run(send());
  if (!sent) return sent.error();
  return Ok();
}

Result<std::string> TlsWsClient::Read() {
  auto read = [&]() -> net::awaitable<std::string> {
    impl_->Buffer.clear();
    co_await impl_->Ws->async_read(impl_->Buffer, net::use_awaitable);
    co_return beast::buffers_to_string(impl_->Buffer.data());
  };
  return impl_->run(read());
}

Result<void> TlsWsClient::Close() {
  auto close = [&]() -> net::awaitable<bool> {
    co_await impl_->Ws->async_close(websocket::close_code::normal, net::use_awaitable);
    co_return true;
  };
  Result<bool> closed = impl_->run(close());
  if (!closed) return closed.error();
  return Ok();
}

}  // namespace corvane::testing

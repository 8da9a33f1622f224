#pragma once
// The byte stream of one accepted connection: plain TCP, or TLS over TCP when the server has a
// certificate. Either way Beast's timed TCP stream lies underneath, so its limits (expires_after)
// apply to every read and write, the TLS handshake included. Sessions, the HTTP parser and the
// WebSocket stream use it as they would use the TCP stream. A plain connection costs one test of
// a flag per operation and runs the same code as without TLS; the TLS operations are compiled
// once, in stream.cpp. Only for src/http's own sources; used on the connection's strand only.

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <string>
#include <utility>

namespace corvane::http {

class Stream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  // A plain stream over `socket` when `tls` is null, else a TLS stream with that context, which
  // must outlive the stream. The TLS handshake is AsyncHandshake's.
  Stream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls) {
    if (tls == nullptr) {
      plain_.emplace(std::move(socket));
    } else {
      tls_.emplace(boost::beast::tcp_stream(std::move(socket)), *tls);
    }
  }
  Stream(Stream&&) = default;

  // True when the connection speaks TLS.
  bool Secure() const { return tls_.has_value(); }

  // The TCP stream underneath, whose limits apply to every operation.
  boost::beast::tcp_stream& Tcp() { return tls_ ? boost::beast::get_lowest_layer(*tls_) : *plain_; }
  boost::asio::ip::tcp::socket& socket() { return Tcp().socket(); }
  template <class Duration>
  void expires_after(Duration d) {
    Tcp().expires_after(d);
  }
  template <class TimePoint>
  void expires_at(TimePoint t) {
    Tcp().expires_at(t);
  }
  void expires_never() { Tcp().expires_never(); }

  executor_type get_executor() noexcept { return Tcp().get_executor(); }

  // The server side of the TLS handshake. REQUIRES: Secure().
  template <class Token>
  auto AsyncHandshake(Token&& token) {
    return tls_->async_handshake(boost::asio::ssl::stream_base::server, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (tls_) [[unlikely]] {
      return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this](auto handler, boost::asio::mutable_buffer buffer) {
            tlsReadSome(buffer, TlsHandler(std::move(handler)));
          },
          token, firstOf(buffers));
    }
    return plain_->async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (tls_) [[unlikely]] {
      return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this](auto handler, boost::asio::const_buffer buffer) {
            tlsWriteSome(buffer, TlsHandler(std::move(handler)));
          },
          token, gather(buffers));
    }
    return plain_->async_write_some(buffers, std::forward<Token>(token));
  }

  // The end of the stream after a WebSocket closing handshake: the TLS close_notify, then the
  // TCP teardown; or the TCP teardown alone.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, Stream& stream, Handler&& handler) {
    if (stream.tls_) {
      stream.tlsTeardown(role, TeardownHandler(std::forward<Handler>(handler)));
    } else {
      boost::beast::websocket::async_teardown(role, stream.plain_->socket(),
                                              std::forward<Handler>(handler));
    }
  }
  friend void teardown(boost::beast::role_type role, Stream& stream,
                       boost::system::error_code& ec) {
    if (stream.tls_) {
      teardown(role, *stream.tls_, ec);
    } else {
      boost::beast::websocket::teardown(role, stream.plain_->socket(), ec);
    }
  }
  // Closes the socket when a Beast operation gives up on the connection (a WebSocket timeout).
  friend void beast_close_socket(Stream& stream) {
    boost::system::error_code ec;
    stream.socket().close(ec);
  }

 private:
  // The TLS operations take their handlers type-erased and live in stream.cpp: they are compiled
  // once, apart from the plain operations, which keep the code of a plain connection as compact
  // as it is without TLS. TLS reads into, and writes from, one buffer at a time.
  using TlsHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  void tlsReadSome(boost::asio::mutable_buffer buffer, TlsHandler handler);
  void tlsWriteSome(boost::asio::const_buffer buffer, TlsHandler handler);
  void tlsTeardown(boost::beast::role_type role, TeardownHandler handler);

  // The first buffer of `buffers` that is not empty, or an empty one.
  template <class MutableBuffers>
  static boost::asio::mutable_buffer firstOf(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return {};
  }

  // One buffer to write from: the only one of `buffers` that is not empty, or as much of all of
  // them as scratch_ holds, copied there, so that a header and its body leave in one record.
  template <class ConstBuffers>
  boost::asio::const_buffer gather(const ConstBuffers& buffers) {
    std::size_t count = 0;
    boost::asio::const_buffer only;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < 2; ++it) {
      boost::asio::const_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      if (++count == 1) only = buffer;
    }
    if (count < 2) return only;
    scratch_.resize(std::min<std::size_t>(kScratchBytes, boost::asio::buffer_size(buffers)));
    std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(scratch_), buffers);
    return {scratch_.data(), n};
  }

  static constexpr std::size_t kScratchBytes = 16 * 1024;  // One TLS record's worth.

  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
  std::string scratch_;  // Under TLS: what gather copied, while one write runs.
};

}  // namespace corvane::http

/*
 * Makes asynchronous Asio operations look blocking: each step starts one operation on a private
 * io_context and runs that context until the operation ends or the deadline passes. A request is
 * put together as plain text, then goes through connect, write and read, and the first step that
 * fails ends the call with its error. The socket and the read buffer live on between calls, so a
 * later request reuses the connection until something closes it. The deadline applies to each step
 * anew, not to the whole call.
 */
#include "support/http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace corvane::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Compares header names without regard to case. The size check keeps b[i] in range, and the casts
// are needed because std::tolower is undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (sameName(key, name)) return value;
  }
  return "";
}

// Tells a header with an empty value from an absent one; Header() returns "" for both.
bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (sameName(key, name)) return true;
  }
  return false;
}

nlohmann::json HttpResponse::Json() const { return nlohmann::json::parse(Body, nullptr, false); }

// The connection state behind HttpClient. Socket is declared after Ioc so that it is destroyed
// first, as it needs its context alive. Buffer may hold bytes read beyond one answer, so it must
// be kept for the next read on the same connection.
struct HttpClient::Impl {
  int Port;
  std::string Address;
  std::chrono::milliseconds Deadline;
  net::io_context Ioc;
  std::optional<tcp::socket> Socket;
  beast::flat_buffer Buffer;

  // Runs the started operation until `done` or the deadline; on the deadline closes the socket.
  bool run(const bool& done) {
    // A context that ran out of work stays stopped, and without the restart run_for would return
    // at once.
    Ioc.restart();
    Ioc.run_for(Deadline);
    if (done) return true;
    boost::system::error_code ec;
    // Closing cancels the operation, but its handler still has to run, and it writes to locals of
    // the caller by reference. The second run waits for it, so nothing pending outlives the
    // caller's frame.
    if (Socket) Socket->close(ec);
    Ioc.restart();
    Ioc.run();
    return false;
  }

  Result<void> connect() {
    if (Socket && Socket->is_open()) return Ok();
    Socket.emplace(Ioc);
    // Bytes left from the previous connection would be parsed as the start of the next answer.
    Buffer.clear();
    boost::system::error_code result;
    bool done = false;
    tcp::endpoint ep(net::ip::make_address_v4(Address), static_cast<unsigned short>(Port));
    Socket->async_connect(ep, [&](boost::system::error_code ec) {
      result = ec;
      done = true;
    });
    if (!run(done)) return MakeError("connect: deadline passed");
    if (result) return MakeError("connect: " + result.message());
    return Ok();
  }

  // The bytes are not copied: they must stay valid until the handler has run, which run() ensures
  // on both of its paths.
  Result<void> write(std::string_view bytes) {
    bool done = false;
    boost::system::error_code result;
    net::async_write(*Socket, net::buffer(bytes.data(), bytes.size()),
                     [&](boost::system::error_code ec, std::size_t) {
                       result = ec;
                       done = true;
                     });
    if (!run(done)) return MakeError("write: deadline passed");
    if (result) return MakeError("write: " + result.message());
    return Ok();
  }

  // Returns the first final answer: after 100 and then 200, the caller sees only the 200. 101
  // counts as final, because the connection changes protocol after it and no further HTTP answer
  // need follow.
  Result<HttpResponse> read(bool head) {
    for (;;) {
      Result<HttpResponse> r = readOne(head);
      // Interim answers (100 Continue) are followed by the real one.
      if (!r || r->Status < 100 || r->Status >= 200 || r->Status == 101) return r;
    }
  }

  Result<HttpResponse> readOne(bool head) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    // A HEAD answer may announce a Content-Length yet carry no body; without this the parser would
    // wait for those bytes.
    parser.skip(head);
    bool done = false;
    boost::system::error_code result;
    bhttp::async_read(*Socket, Buffer, parser, [&](boost::system::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!run(done)) return MakeError("read: deadline passed");
    if (result) {
      boost::system::error_code ec;
      // Makes the next call connect afresh instead of reading on from a broken stream.
      Socket->close(ec);
      return MakeError("read: " + result.message());
    }
    const auto& msg = parser.get();
    HttpResponse response;
    response.Status = static_cast<int>(msg.result_int());
    response.Version = static_cast<int>(msg.version());
    for (const auto& field : msg) {
      response.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.Body = msg.body();
    response.KeepAlive = msg.keep_alive();
    if (!response.KeepAlive) {
      boost::system::error_code ec;
      Socket->close(ec);
    }
    return response;
  }
};

HttpClient::HttpClient(int port, std::chrono::milliseconds deadline, std::string address)
    : impl_(std::make_unique<Impl>()) {
  impl_->Port = port;
  impl_->Address = std::move(address);
  impl_->Deadline = deadline;
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

// Headers go out unchecked and in the given order, ahead of the generated ones. A Host,
// Content-Length or Transfer-Encoding from the caller suppresses its generated counterpart, so a
// test can send wrong values on purpose.
Result<HttpResponse> HttpClient::Send(const HttpRequest& request) {
  std::string text = request.Method + " " + request.Target +
                     (request.Version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  bool hasHost = false;
  bool hasLength = false;
  for (const auto& [key, value] : request.Headers) {
    hasHost = hasHost || sameName(key, "Host");
    hasLength = hasLength || sameName(key, "Content-Length") || sameName(key, "Transfer-Encoding");
    text += key + ": " + value + "\r\n";
  }
  if (!hasHost && !request.OmitHost) {
    text += "Host: " + impl_->Address + ":" + std::to_string(impl_->Port) + "\r\n";
  }
  // An empty POST still sends "Content-Length: 0", while an empty GET or HEAD sends no length at
  // all.
  if (!hasLength &&
      (!request.Body.empty() || (request.Method != "GET" && request.Method != "HEAD"))) {
    text += "Content-Length: " + std::to_string(request.Body.size()) + "\r\n";
  }
  text += "\r\n";
  text += request.Body;
  if (Result<void> c = impl_->connect(); !c) return c.error();
  if (Result<void> w = impl_->write(text); !w) return w.error();
  return impl_->read(request.Method == "HEAD");
}

Result<HttpResponse> HttpClient::Get(std::string target, HeaderList headers) {
  // The initialisers follow the member order of HttpRequest; the last two are Version and
  // OmitHost.
  return Send(HttpRequest{"GET", std::move(target), std::move(headers), "", 11, false});
}

Result<HttpResponse> HttpClient::Post(std::string target, std::string body, std::string contentType,
                                      HeaderList headers) {
  // An empty content type means that no such header is added.
  if (!contentType.empty()) headers.emplace_back("Content-Type", std::move(contentType));
  return Send(
      HttpRequest{"POST", std::move(target), std::move(headers), std::move(body), 11, false});
}

Result<HttpResponse> HttpClient::Put(std::string target, std::string body, std::string contentType,
                                     HeaderList headers) {
  if (!contentType.empty()) headers.emplace_back("Content-Type", std::move(contentType));
  return Send(
      HttpRequest{"PUT", std::move(target), std::move(headers), std::move(body), 11, false});
}

Result<HttpResponse> HttpClient::Delete(std::string target, HeaderList headers) {
  return Send(HttpRequest{"DELETE", std::move(target), std::move(headers), "", 11, false});
}

// The answer is read as one to a non-HEAD request, whatever the bytes say.
Result<HttpResponse> HttpClient::SendRaw(std::string_view bytes) {
  if (Result<void> c = impl_->connect(); !c) return c.error();
  if (Result<void> w = impl_->write(bytes); !w) return w.error();
  return impl_->read(false);
}

// Tries to read one byte: end of stream or another error means closed, while data or silence means
// open. A byte that does arrive is consumed, and when the deadline passes run() closes the socket,
// so use this as the last check on a connection.
bool HttpClient::PeerClosed() {
  if (!impl_->Socket || !impl_->Socket->is_open()) return true;
  char byte;
  bool done = false;
  boost::system::error_code result;
  impl_->Socket->async_read_some(net::buffer(&byte, 1),
                                 [&](boost::system::error_code ec, std::size_t) {
                                   result = ec;
                                   done = true;
                                 });
  auto saved = impl_->Deadline;
  // With the default deadline of 30 s this waits 5 s; a shorter deadline is kept.
  impl_->Deadline = std::min(saved, std::chrono::milliseconds(5000));
  bool finished = impl_->run(done);
  impl_->Deadline = saved;
  // An open, idle connection reaches the deadline; a closed one reports end of stream.
  return finished && result;
}

}  // namespace corvane::testing

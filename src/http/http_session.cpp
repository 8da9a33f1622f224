// One HTTP connection: reads requests one at a time, applies the guards, routes them, runs
// handlers on the worker pool and writes the answers; hands WebSocket upgrades over.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <ctime>

#include "http/access.h"
#include "http/answer_head.h"
#include "http/guards.h"
#include "http/service_impl.h"
#include "http/static_files.h"
#include "support/fs.h"

namespace corvane::http {

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// After refusing a body, the rest of it is read and dropped for at most this long (each read
// bounded by the idle limit), so that the peer sees the answer instead of a reset connection.
constexpr std::chrono::seconds kLingerTime(30);

// Removes an upload's temporary directory when the request is done with it.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::string path) : path_(std::move(path)) {}
  ~TempDirGuard() { (void)RemoveAll(path_); }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

 private:
  std::string path_;
};

bool isStateChanging(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// True when the comma-separated header `value` holds `token`, ignoring case.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A Sec-WebSocket-Key must be the base64 form of 16 bytes: 22 characters and "==".
bool validKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Service::Impl& service, tcp::socket socket)
      : service_(service), stream_(std::move(socket), service.Tls()) {}

  void Start() {
    boost::system::error_code ec;
    tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = peer.address().to_string();
    service_.Track(shared_from_this());
    net::co_spawn(stream_.get_executor(), run(shared_from_this()), [](std::exception_ptr) {});
  }

  void CloseNow() override {
    boost::system::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  net::awaitable<void> run(std::shared_ptr<HttpSession> self);
  // The TLS handshake of a secure connection; false when it failed or passed its limit. A plain
  // HTTP request in its place is answered 400 in the clear, without anything of the server's.
  net::awaitable<bool> handshake();
  net::awaitable<void> refusePlainHttp();
  net::awaitable<bool> serveOne(bhttp::request_parser<bhttp::empty_body>& parser);
  net::awaitable<bool> write(const Request& req, Answer answer, bool keepAlive);
  // Writes head_ and then `body`, the idle limit applying to each write.
  net::awaitable<bool> writeHeadAndBody(std::string_view body);
  template <class Body>
  net::awaitable<bool> send(const Request& req, Answer answer, bool keepAlive);
  net::awaitable<bool> readBody(bhttp::request_parser<bhttp::empty_body>& parser, Request* req,
                                bool* tooLarge);
  net::awaitable<bool> readUpload(bhttp::request_parser<bhttp::empty_body>& parser, Request* req,
                                  bool* tooLarge);
  net::awaitable<void> refuseTooLarge(const Request& req);
  // Reads the rest of a body, the idle limit applying to each read.
  template <class Body>
  net::awaitable<boost::system::error_code> readRest(bhttp::request_parser<Body>& parser);
  net::awaitable<bool> upgrade(const Request& req, const Route& route,
                               bhttp::request_parser<bhttp::empty_body>& parser);
  Answer refuse(const Request& req, int status) const;

  Service::Impl& service_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::string head_;  // The head of the answer being written, its memory kept between answers.
  std::string peer_;  // The peer's address; "" when unknown, which counts as not loopback.
  bool upgraded_ = false;
};

net::awaitable<bool> HttpSession::handshake() {
  const ServiceOptions& options = service_.Options();
  stream_.expires_after(std::min(options.HeaderTimeout, options.HttpIdleTimeout));
  auto [ec] = co_await stream_.AsyncHandshake(kTuple);
  if (!ec) co_return true;
  if (ec.category() == net::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST) {
    co_await refusePlainHttp();
  }
  co_return false;
}

net::awaitable<void> HttpSession::refusePlainHttp() {
  static const std::string kAnswer = [] {
    const std::string body =
        "This server speaks HTTPS only: open it with https:// in the address.\n";
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  beast::tcp_stream& raw = stream_.Tcp();
  auto [ec, n] = co_await net::async_write(raw, net::buffer(kAnswer), kTuple);
  if (ec) co_return;
  // What the peer still sends is read for a few seconds, since closing over unread bytes resets
  // the connection and the peer could lose the answer.
  raw.socket().shutdown(tcp::socket::shutdown_send, ec);
  raw.expires_after(std::min<std::chrono::milliseconds>(std::chrono::seconds(5),
                                                        service_.Options().HttpIdleTimeout));
  char sink[4096];
  for (;;) {
    auto [readEc, m] = co_await raw.async_read_some(net::buffer(sink), kTuple);
    if (readEc) break;
  }
}

net::awaitable<void> HttpSession::run(std::shared_ptr<HttpSession> self) {
  const ServiceOptions& options = service_.Options();
  bool ready = !stream_.Secure() || co_await handshake();
  for (bool first = true; ready; first = false) {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    // Limits depend on the route, known only once the header is read.
    parser.body_limit(boost::none);
    // Waiting for the next request and reading its header share one limit; a new connection,
    // which has sent nothing yet, has the shorter one.
    stream_.expires_after(first ? std::min(options.HeaderTimeout, options.HttpIdleTimeout)
                                : options.HttpIdleTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
    if (ec) {
      // A malformed request is answered before the connection closes; a closed one is not.
      if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
          ec != bhttp::error::end_of_stream) {
        Request req;
        int status = ec == bhttp::error::header_limit ? 431 : 400;
        (void)co_await write(
            req, Text(status, std::to_string(status) + " " + std::string(StatusText(status))),
            false);
      }
      break;
    }
    if (!co_await serveOne(parser)) break;
  }
  if (!upgraded_) {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
    service_.Untrack(self.get());
  }
}

net::awaitable<bool> HttpSession::serveOne(bhttp::request_parser<bhttp::empty_body>& parser) {
  const auto& header = parser.get();
  Request req;
  req.Method = std::string(header.method_string());
  req.Target = std::string(header.target());
  req.Version = header.version() == 10 ? 10 : 11;
  req.Peer = peer_;
  req.Secure = stream_.Secure();
  for (const auto& field : header) {
    req.Header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  bool keepAlive = header.keep_alive();
  std::optional<std::string> authority;
  if (!ParseTarget(&req, &authority))
    co_return co_await write(req, DefaultErrorAnswer(req, StatusError(400)), false);
  // HTTP/1.1 requires exactly one Host field; with two, the guard and a handler could each read
  // a different one.
  const std::size_t hosts = header.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && req.Version == 11))
    co_return co_await write(req, DefaultErrorAnswer(req, StatusError(400)), false);
  // The host of an absolute-form target stands in for the Host field, as HTTP says, so that the
  // guards below judge the host the request names.
  if (authority) req.Header.Set("Host", std::move(*authority));

  const ServiceOptions& options = service_.Options();
  // Against DNS rebinding: a page of a foreign name that resolves here is refused.
  if (!HostAllowed(req.Header.Value("Host"), options.HostName)) {
    co_return co_await write(req, DefaultErrorAnswer(req, StatusError(403)), false);
  }
  RouteMatch match = service_.Routes().Find(req.Method, req.Path);
  req.Params = match.Params;
  if (options.Access) {
    bool protectedRoute = match.Found != nullptr && !match.Found->Public;
    if (std::optional<Answer> refused = options.Access->Admit(req, protectedRoute)) {
      // An unread body ends the connection.
      co_return co_await write(req, std::move(*refused), keepAlive && parser.is_done());
    }
  }
  bool foreign = isStateChanging(req.Method) &&
                 !OriginAllowed(req.Header.Get("Origin"), req.Header.Value("Host"), req.Secure);

  if (match.Found != nullptr && match.Found->Kind == RouteKind::kWebSocket) {
    co_return co_await upgrade(req, *match.Found, parser);
  }
  if (match.Found != nullptr && match.Found->Kind == RouteKind::kUpload) {
    // Refused before a byte of the upload is stored; the unread body ends the connection.
    if (foreign) co_return co_await write(req, DefaultErrorAnswer(req, StatusError(403)), false);
    bool tooLarge = false;
    if (!co_await readUpload(parser, &req, &tooLarge)) {
      if (tooLarge) co_await refuseTooLarge(req);
      co_return false;
    }
    std::optional<TempDirGuard> cleanup;
    cleanup.emplace(req.BodyFile.substr(0, req.BodyFile.rfind('/')));
    const Handler& handler = match.Found->Handle;
    Outcome outcome = co_await service_.OnWorker([&handler, &req] { return handler(req); });
    cleanup.reset();  // Before the answer: whoever sees the answer sees the upload gone.
    Answer answer = outcome.IsAnswer() ? std::move(outcome).GetAnswer()
                                       : DefaultErrorAnswer(req, outcome.GetError());
    co_return co_await write(req, std::move(answer), keepAlive);
  }

  bool tooLarge = false;
  if (!co_await readBody(parser, &req, &tooLarge)) {
    if (tooLarge) co_await refuseTooLarge(req);
    co_return false;
  }
  if (match.Found == nullptr) {
    if (match.Allow.empty()) {
      co_return co_await write(req, DefaultErrorAnswer(req, StatusError(404)), keepAlive);
    }
    Answer answer =
        req.Method == "OPTIONS" ? Empty(204) : DefaultErrorAnswer(req, StatusError(405));
    answer.Header.Set("Allow", match.Allow);
    co_return co_await write(req, std::move(answer), keepAlive);
  }
  if (foreign) co_return co_await write(req, DefaultErrorAnswer(req, StatusError(403)), keepAlive);

  if (match.Found->Inline) {
    if (std::optional<Answer> quick = match.Found->Inline(req)) {
      co_return co_await write(req, std::move(*quick), keepAlive);
    }
  }
  const Handler& handler = match.Found->Handle;
  Outcome outcome = co_await service_.OnWorker([&handler, &req] { return handler(req); });
  Answer answer = outcome.IsAnswer() ? std::move(outcome).GetAnswer()
                                     : DefaultErrorAnswer(req, outcome.GetError());
  co_return co_await write(req, std::move(answer), keepAlive);
}

template <class Body>
net::awaitable<boost::system::error_code> HttpSession::readRest(
    bhttp::request_parser<Body>& parser) {
  while (!parser.is_done()) {
    stream_.expires_after(service_.Options().HttpIdleTimeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, kTuple);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

net::awaitable<bool> HttpSession::readBody(bhttp::request_parser<bhttp::empty_body>& parser,
                                           Request* req, bool* tooLarge) {
  if (parser.is_done()) co_return true;
  std::size_t limit = service_.Options().MaxBodyBytes;
  if (parser.content_length() && *parser.content_length() > limit) {
    *tooLarge = true;
    co_return false;
  }
  if (hasToken(req->Header.Value("Expect"), "100-continue") && req->Version == 11) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
    stream_.expires_after(service_.Options().HttpIdleTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, cont, kTuple);
    if (ec) co_return false;
  }
  bhttp::request_parser<bhttp::string_body> body{std::move(parser)};
  body.body_limit(limit);
  boost::system::error_code ec = co_await readRest(body);
  if (ec) {
    *tooLarge = ec == bhttp::error::body_limit;
    co_return false;
  }
  req->Body = std::move(body.get().body());
  co_return true;
}

net::awaitable<bool> HttpSession::readUpload(bhttp::request_parser<bhttp::empty_body>& parser,
                                             Request* req, bool* tooLarge) {
  const std::size_t limit = service_.Options().MaxUploadBytes;
  if (parser.content_length() && *parser.content_length() > limit) {
    *tooLarge = true;
    co_return false;
  }
  Result<std::string> dir = MakeTempDir("corvane-upload-");
  if (!dir) {
    (void)co_await write(*req, DefaultErrorAnswer(*req, HttpError{}), false);
    co_return false;
  }
  req->BodyFile = JoinPath(*dir, "body");
  if (hasToken(req->Header.Value("Expect"), "100-continue") && req->Version == 11) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
    stream_.expires_after(service_.Options().HttpIdleTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, cont, kTuple);
    if (ec) {
      (void)RemoveAll(*dir);
      co_return false;
    }
  }
  // A chunked body is stopped by the parser once it passes the limit.
  bhttp::request_parser<bhttp::file_body> body{std::move(parser)};
  body.body_limit(limit);
  beast::error_code ec;
  body.get().body().open(req->BodyFile.c_str(), beast::file_mode::write_new, ec);
  if (!ec) ec = co_await readRest(body);
  body.get().body().close();
  if (ec) {
    (void)RemoveAll(*dir);
    *tooLarge = ec == bhttp::error::body_limit;
    co_return false;
  }
  co_return true;
}

net::awaitable<void> HttpSession::refuseTooLarge(const Request& req) {
  // A failed write leaves the socket closed, and the first read below fails.
  (void)co_await write(req, DefaultErrorAnswer(req, StatusError(413)), false);
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  const auto until = std::chrono::steady_clock::now() + kLingerTime;
  while (std::chrono::steady_clock::now() < until) {
    stream_.expires_at(
        std::min(until, std::chrono::steady_clock::now() + service_.Options().HttpIdleTimeout));
    buffer_.clear();
    auto [readError, n] = co_await stream_.async_read_some(buffer_.prepare(64 * 1024), kTuple);
    if (readError) break;
  }
}

Answer HttpSession::refuse(const Request& req, int status) const {
  (void)req;
  Answer answer = Text(status, std::string(StatusText(status)) + "\n");
  answer.Header.Set("Sec-Websocket-Version", "13");
  answer.Header.Set("X-Content-Type-Options", "nosniff");
  return answer;
}

net::awaitable<bool> HttpSession::upgrade(const Request& req, const Route& route,
                                          bhttp::request_parser<bhttp::empty_body>& parser) {
  const Headers& h = req.Header;
  bool handshake = hasToken(h.Value("Connection"), "upgrade") &&
                   hasToken(h.Value("Upgrade"), "websocket") && req.Method == "GET" &&
                   req.Version == 11 && parser.is_done();
  if (!handshake || h.Value("Sec-WebSocket-Version") != "13") {
    co_return co_await write(req, refuse(req, 400), parser.is_done() && parser.get().keep_alive());
  }
  if (!OriginAllowed(h.Get("Origin"), h.Value("Host"), req.Secure)) {
    co_return co_await write(req, refuse(req, 403), parser.get().keep_alive());
  }
  if (!validKey(h.Value("Sec-WebSocket-Key"))) {
    co_return co_await write(req, refuse(req, 400), parser.get().keep_alive());
  }
  std::optional<WsCallbacks> callbacks = route.Ws(req);
  if (!callbacks) co_return co_await write(req, refuse(req, 404), parser.get().keep_alive());
  // The connection is handed over whole: counted once, as the WebSocket, from here on (the
  // handshake answer may reach the peer before this coroutine ends).
  upgraded_ = true;
  service_.Untrack(this);
  StartWsSession(service_, std::move(stream_), parser.release(), std::move(*callbacks));
  co_return false;
}

// The Date header's value for now, formatted once a second per thread.
const std::string& httpDateNow() {
  thread_local std::time_t second = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != second || text.empty()) {
    second = now;
    text = FormatHttpDate(now);
  }
  return text;
}

net::awaitable<bool> HttpSession::write(const Request& req, Answer answer, bool keepAlive) {
  head_.clear();
  if (AppendAnswerHead(answer, req.Version, keepAlive, httpDateNow(), &head_)) {
    // The head and the body go out together; a shared body is written from where it lies.
    int status = answer.Status;
    bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
    std::string_view body;
    if (!bodiless && !req.IsHead()) {
      body = answer.SharedBody ? std::string_view(*answer.SharedBody) : answer.Body;
    }
    co_return co_await writeHeadAndBody(body) && keepAlive;
  }
  // A shared body is written from where it lies; `answer` holds it until the write is done.
  if (answer.SharedBody) {
    co_return co_await send<bhttp::span_body<const char>>(req, std::move(answer), keepAlive);
  }
  co_return co_await send<bhttp::string_body>(req, std::move(answer), keepAlive);
}

net::awaitable<bool> HttpSession::writeHeadAndBody(std::string_view body) {
  std::array<net::const_buffer, 2> parts{net::buffer(head_), net::buffer(body)};
  beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(parts);
  while (beast::buffer_bytes(rest) > 0) {
    // The limit applies to each write: a slow reader passes, one that stopped does not.
    stream_.expires_after(service_.Options().HttpIdleTimeout);
    auto [ec, n] = co_await stream_.async_write_some(rest, kTuple);
    if (ec) co_return false;
    rest.consume(n);
  }
  co_return true;
}

template <class Body>
net::awaitable<bool> HttpSession::send(const Request& req, Answer answer, bool keepAlive) {
  bhttp::response<Body> res{static_cast<bhttp::status>(answer.Status),
                            req.Version == 10 ? 10u : 11u};
  for (const auto& [name, value] : answer.Header.All()) res.insert(name, value);
  if (!res.count(bhttp::field::date)) res.set(bhttp::field::date, httpDateNow());
  int status = answer.Status;
  bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  std::size_t size = answer.SharedBody ? answer.SharedBody->size() : answer.Body.size();
  if (bodiless) {
    res.erase(bhttp::field::content_length);
  } else if (req.IsHead()) {
    if (!res.count(bhttp::field::content_length)) res.content_length(size);
  } else {
    if constexpr (std::is_same_v<Body, bhttp::string_body>) {
      res.body() = std::move(answer.Body);
    } else {
      res.body() = typename Body::value_type(answer.SharedBody->data(), size);
    }
    res.prepare_payload();
  }
  res.keep_alive(keepAlive);
  bhttp::response_serializer<Body> serializer{res};
  while (!serializer.is_done()) {
    // The limit applies to each write: a slow reader passes, one that stopped does not.
    stream_.expires_after(service_.Options().HttpIdleTimeout);
    auto [ec, n] = co_await bhttp::async_write_some(stream_, serializer, kTuple);
    if (ec) co_return false;
  }
  co_return keepAlive;
}

}  // namespace

void StartHttpSession(Service::Impl& service, tcp::socket socket) {
  std::make_shared<HttpSession>(service, std::move(socket))->Start();
}

}  // namespace corvane::http

#include "http/service.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>

#include "http/access.h"
#include "http/service_impl.h"
#include "support/fs.h"

namespace corvane::http {

namespace {

// Error texts read like "address already in use", as the rest of the log does.
std::string reason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

struct HostPort {
  std::string Host;  // Without brackets.
  unsigned short Port = 0;
};

Result<HostPort> splitAddress(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return MakeError("listen tcp: address " + std::string(addr) + ": " + std::string(why),
                     ErrorKind::kInvalid);
  };
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return bad("missing port in address");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    if (addr.find(':') != colon) return bad("too many colons in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad("invalid port");
  }
  return HostPort{std::string(host), static_cast<unsigned short>(value)};
}

std::string endpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Accept failures that pass: the process ran out of descriptors or memory for a moment, or a
// peer gave up before its connection was taken.
bool isTransient(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::interrupted || ec == net::error::try_again;
}

std::string machineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

// Answers a connection beyond the cap 503 and closes it, without a session. A fresh socket takes
// these few bytes without blocking; what the peer has sent so far is read first, since closing
// over unread bytes resets the connection and the peer could lose the answer.
template <class Socket>
void refuseConnection(Socket& socket) {
  static const std::string kAnswer = [] {
    const std::string body = "{\"message\":\"Service Unavailable\"}\n";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  char sink[4096];
  for (int i = 0; i < 16 && !ec; ++i) socket.read_some(net::buffer(sink), ec);
  socket.write_some(net::buffer(kAnswer), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// Lets the process hold `wanted` descriptors when its hard limit allows: the usual soft limit of
// 1,024 would otherwise run out long before the connection cap, failing every accept meanwhile.
void raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);  // Serving goes on with the old limit.
}

// The reason of an OpenSSL error, its library named after it.
std::string tlsReason(const boost::system::error_code& ec) { return ec.message(); }

unsigned long reasonOf(const boost::system::error_code& ec) {
  if (ec.category() != net::error::get_ssl_category()) return 0;
  return ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
}

// A server context for TLS 1.2 and 1.3 with the system's default ciphers, holding the
// certificate chain of `certFile` and the private key of `keyFile` (PEM both). Errors name the
// variable, the file and what is wrong, never anything of the key's content.
Result<std::unique_ptr<net::ssl::context>> tlsContext(const std::string& certFile,
                                                      const std::string& keyFile) {
  if (certFile.empty() || keyFile.empty()) {
    return MakeError(certFile.empty() ? "TLS_KEY is set without TLS_CERT: TLS needs both"
                                      : "TLS_CERT is set without TLS_KEY: TLS needs both",
                     ErrorKind::kInvalid);
  }
  Result<std::string> cert = ReadFile(certFile);
  if (!cert) return Wrap("TLS_CERT", cert.error());
  Result<std::string> key = ReadFile(keyFile);
  if (!key) return Wrap("TLS_KEY", key.error());
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  ::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // An encrypted key is refused at once rather than asking for its passphrase on the terminal.
  ctx->set_password_callback([](std::size_t, net::ssl::context::password_purpose) { return ""; });
  const std::string mismatch =
      "TLS_KEY " + keyFile + " is not the key of the certificate in TLS_CERT " + certFile;
  boost::system::error_code ec;
  ctx->use_certificate_chain(net::buffer(*cert), ec);
  if (ec) {
    bool pem = cert->find("-----BEGIN CERTIFICATE-----") != std::string::npos ||
               cert->find("-----BEGIN TRUSTED CERTIFICATE-----") != std::string::npos;
    ::ERR_clear_error();
    return MakeError("TLS_CERT " + certFile + ": " +
                         (pem ? "the certificate cannot be used: " + tlsReason(ec)
                              : std::string("no PEM certificate in it")),
                     ErrorKind::kInvalid);
  }
  ctx->use_private_key(net::buffer(*key), net::ssl::context::pem, ec);
  const bool encrypted = key->find("ENCRYPTED") != std::string::npos;
  const bool pem = key->find("PRIVATE KEY-----") != std::string::npos;
  ::OPENSSL_cleanse(key->data(), key->size());
  if (ec) {
    ::ERR_clear_error();
    if (reasonOf(ec) == X509_R_KEY_VALUES_MISMATCH) return MakeError(mismatch, ErrorKind::kInvalid);
    std::string why = encrypted ? "the key has a passphrase; TLS_KEY needs one without"
                      : !pem    ? "no PEM private key in it"
                                : "the key cannot be used: " + tlsReason(ec);
    return MakeError("TLS_KEY " + keyFile + ": " + why, ErrorKind::kInvalid);
  }
  // A key of another type than the certificate's is taken above and found out here.
  if (::SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ::ERR_clear_error();
    return MakeError(mismatch, ErrorKind::kInvalid);
  }
  return ctx;
}

ServiceOptions completed(ServiceOptions options) {
  if (options.HostName.empty()) options.HostName = machineName();
  return options;
}

}  // namespace

Service::Impl::Impl(const Router& router, ServiceOptions options)
    : router_(router), options_(completed(std::move(options))), workers_(4, 256) {}

Result<int> Service::Impl::Listen(std::string_view addr) {
  if (!options_.TlsCertFile.empty() || !options_.TlsKeyFile.empty()) {
    Result<std::unique_ptr<net::ssl::context>> tls =
        tlsContext(options_.TlsCertFile, options_.TlsKeyFile);
    if (!tls) return tls.error();
    tls_ = std::move(*tls);
  }
  Result<HostPort> hp = splitAddress(addr);
  if (!hp) return hp.error();
  std::vector<tcp::endpoint> endpoints;
  bool loopbackPair = hp->Host.empty() || EqualsIgnoreCase(hp->Host, "localhost");
  if (loopbackPair) {
    endpoints.emplace_back(net::ip::address_v4::loopback(), hp->Port);
    endpoints.emplace_back(net::ip::address_v6::loopback(), hp->Port);
  } else {
    boost::system::error_code ec;
    net::ip::address address = net::ip::make_address(hp->Host, ec);
    if (ec) {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(hp->Host, std::to_string(hp->Port), ec);
      if (ec || results.empty()) {
        return MakeError("listen tcp: lookup " + hp->Host + ": no such host");
      }
      address = results.begin()->endpoint().address();
    }
    endpoints.emplace_back(address, hp->Port);
  }

  unsigned short port = hp->Port;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    tcp::endpoint ep(endpoints[i].address(), port);
    auto acceptor = std::make_unique<tcp::acceptor>(ioc_);
    boost::system::error_code ec;
    const char* step = "socket";
    acceptor->open(ep.protocol(), ec);
    if (!ec) {
      acceptor->set_option(net::socket_base::reuse_address(true), ec);
      if (ep.address().is_v6()) {
        // "[::]" takes IPv4 too; "::1" is its own listener.
        acceptor->set_option(net::ip::v6_only(!ep.address().is_unspecified()), ec);
      }
      step = "bind";
      acceptor->bind(ep, ec);
    }
    if (!ec) {
      step = "listen";
      acceptor->listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      // The IPv6 half of the loopback pair is optional: hosts without IPv6 serve on 127.0.0.1.
      // A taken ::1 is a taken port: another program there would answer "localhost".
      bool noIpv6 = ec == net::error::address_family_not_supported ||
                    ec == boost::system::errc::address_not_available ||
                    ec == net::error::operation_not_supported;
      if (loopbackPair && i > 0 && noIpv6) continue;
      acceptors_.clear();
      return MakeError("listen tcp " + std::string(addr) + ": " + step + ": " + reason(ec));
    }
    if (i == 0) port = acceptor->local_endpoint().port();
    acceptors_.push_back(std::move(acceptor));
  }
  return static_cast<int>(port);
}

std::vector<std::string> Service::Impl::Endpoints() const {
  std::vector<std::string> out;
  for (const auto& acceptor : acceptors_) {
    boost::system::error_code ec;
    tcp::endpoint ep = acceptor->local_endpoint(ec);
    if (!ec) out.push_back(endpointText(ep));
  }
  return out;
}

bool Service::Impl::ListensBeyondLoopback() const {
  std::vector<std::string> addresses;
  for (const auto& acceptor : acceptors_) {
    boost::system::error_code ec;
    tcp::endpoint ep = acceptor->local_endpoint(ec);
    if (!ec) addresses.push_back(ep.address().to_string());
  }
  return std::any_of(addresses.begin(), addresses.end(),
                     [](const std::string& a) { return !IsLoopbackAddress(a); });
}

namespace {

// The addresses of this machine's interfaces that are up, of IPv4 and of IPv6 as asked, without
// loopback and IPv6 link-local addresses (those need a zone to be reached).
std::vector<net::ip::address> interfaceAddresses(bool v4, bool v6) {
  std::vector<net::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    net::ip::address address;
    if (v4 && it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      address = net::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (v6 && it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      net::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr),
                bytes.begin());
      net::ip::address_v6 a6(bytes);
      if (a6.is_link_local()) continue;
      address = a6;
    } else {
      continue;
    }
    if (IsLoopbackAddress(address.to_string())) continue;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<std::string> Service::Impl::ReachableEndpoints() const {
  std::vector<std::string> out;
  for (const auto& acceptor : acceptors_) {
    boost::system::error_code ec;
    tcp::endpoint ep = acceptor->local_endpoint(ec);
    if (ec || IsLoopbackAddress(ep.address().to_string())) continue;
    if (!ep.address().is_unspecified()) {
      out.push_back(endpointText(ep));
      continue;
    }
    bool v6 = ep.address().is_v6();
    net::ip::v6_only v6Only(false);
    if (v6) acceptor->get_option(v6Only, ec);
    for (const net::ip::address& a : interfaceAddresses(!v6 || !v6Only.value(), v6)) {
      out.push_back(endpointText(tcp::endpoint(a, ep.port())));
    }
  }
  return out;
}

void Service::Impl::Start() {
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  // Beside every connection: listeners, files being served or written, pipes of git.
  raiseDescriptorLimit(static_cast<rlim_t>(options_.MaxConnections) + 256);
  int count = std::max(1, options_.IoThreads);
  for (int i = 1; i < count; ++i) moreContexts_.push_back(std::make_unique<net::io_context>(1));
  for (net::io_context* context : contexts()) work_.emplace_back(context->get_executor());
  for (auto& acceptor : acceptors_) {
    net::co_spawn(ioc_, acceptLoop(*acceptor), [](std::exception_ptr) {});
  }
  for (net::io_context* context : contexts()) {
    threads_.emplace_back([context] { context->run(); });
  }
}

std::vector<net::io_context*> Service::Impl::contexts() {
  std::vector<net::io_context*> out{&ioc_};
  for (auto& context : moreContexts_) out.push_back(context.get());
  return out;
}

net::awaitable<void> Service::Impl::acceptLoop(tcp::acceptor& acceptor) {
  net::steady_timer backoff(acceptor.get_executor());
  std::chrono::milliseconds delay(5);
  for (;;) {
    // Accepted onto the contexts in turn (only this thread accepts).
    std::vector<net::io_context*> all = contexts();
    net::io_context& context = *all[nextContext_++ % all.size()];
    auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(context), kTuple);
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec && isTransient(ec)) {
      backoff.expires_after(delay);
      co_await backoff.async_wait(kTuple);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    if (ec) {
      fail("accept tcp " + endpointText(acceptor.local_endpoint(ec)) + ": " + reason(ec));
      co_return;
    }
    delay = std::chrono::milliseconds(5);
    if (SessionCount() >= options_.MaxConnections) {
      // A TLS client could not read a plain answer: it is closed without one.
      if (tls_) {
        boost::system::error_code closeEc;
        socket.close(closeEc);
      } else {
        refuseConnection(socket);
      }
      continue;
    }
    StartHttpSession(*this, std::move(socket));
  }
}

void Service::Impl::fail(const std::string& message) {
  std::lock_guard<std::mutex> lock(stateMu_);
  if (!failure_) failure_ = message;
  stateChanged_.notify_all();
}

Result<void> Service::Impl::Wait() {
  std::unique_lock<std::mutex> lock(stateMu_);
  stateChanged_.wait(lock, [this] { return failure_.has_value() || stopped_; });
  if (failure_) return MakeError(*failure_);
  return MakeError("server stopped");
}

void Service::Impl::Track(const std::shared_ptr<Closable>& session) {
  std::lock_guard<std::mutex> lock(sessionsMu_);
  sessions_[session.get()] = session;
}

void Service::Impl::Untrack(const Closable* session) {
  std::lock_guard<std::mutex> lock(sessionsMu_);
  sessions_.erase(session);
}

std::size_t Service::Impl::SessionCount() const {
  std::lock_guard<std::mutex> lock(sessionsMu_);
  return sessions_.size();
}

void Service::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (stopped_) return;
    stopped_ = true;
    stateChanged_.notify_all();
  }
  const std::vector<net::io_context*> all = contexts();
  for (net::io_context* context : all) context->stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  work_.clear();

  // No I/O thread runs now: close the listeners and every session from here, then let the
  // coroutines see their closed sockets and unwind.
  for (auto& acceptor : acceptors_) {
    boost::system::error_code ec;
    acceptor->close(ec);
  }
  std::vector<std::shared_ptr<Closable>> live;
  {
    std::lock_guard<std::mutex> lock(sessionsMu_);
    for (auto& [key, weak] : sessions_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->CloseNow();
  live.clear();
  auto pollAll = [&all] {
    for (net::io_context* context : all) {
      context->restart();
      context->poll();
    }
  };
  pollAll();
  // Handlers still running finish; their sessions then unwind too.
  workers_.Stop();
  pollAll();
  for (net::io_context* context : all) context->stop();
}

net::awaitable<Outcome> Service::Impl::OnWorker(std::function<Outcome()> fn) {
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(Outcome)>(
      [this](auto handler, std::function<Outcome()> work) {
        // The coroutine resumes on its own executor.
        auto executor = net::get_associated_executor(handler, ioc_.get_executor());
        // The pool takes copyable tasks; the handler is move-only.
        using Handler = decltype(handler);
        auto state = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto guard = std::make_shared<net::executor_work_guard<decltype(executor)>>(executor);
        bool taken = workers_.Submit([state, guard, work = std::move(work)]() {
          std::optional<Outcome> result;
          try {
            result.emplace(work());
          } catch (...) {
            result.emplace(HttpError{0, "handler failed"});
          }
          auto ex = guard->get_executor();
          net::post(ex, [state, out = std::move(*result)]() mutable {
            Handler h = std::move(**state);
            state->reset();
            std::move(h)(std::move(out));
          });
          guard->reset();
        });
        if (!taken) {
          // The pool has stopped: the coroutine resumes with an error and unwinds.
          net::post(executor, [state]() mutable {
            Handler h = std::move(**state);
            state->reset();
            std::move(h)(Outcome(HttpError{503, "Service Unavailable"}));
          });
        }
      },
      net::use_awaitable, std::move(fn));
}

Service::Service(const Router& router, ServiceOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Service::~Service() { Stop(); }

Result<int> Service::Listen(std::string_view addr) { return impl_->Listen(addr); }
void Service::Start() { impl_->Start(); }
Result<void> Service::Wait() { return impl_->Wait(); }
std::vector<std::string> Service::Endpoints() const { return impl_->Endpoints(); }
bool Service::ListensBeyondLoopback() const { return impl_->ListensBeyondLoopback(); }
bool Service::Secure() const { return impl_->Secure(); }
std::vector<std::string> Service::ReachableEndpoints() const { return impl_->ReachableEndpoints(); }
std::size_t Service::SessionCount() const { return impl_->SessionCount(); }
void Service::Stop() { impl_->Stop(); }

}  // namespace corvane::http

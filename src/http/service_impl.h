#pragma once
// Internals of Service, shared by the listener, the HTTP session and the WebSocket session.
// Includes Beast and Asio: only for src/http's own sources.

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/service.h"
#include "http/stream.h"
#include "http/worker_pool.h"

namespace corvane::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Completion token for awaited operations that report errors as values.
inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Something whose socket Service::Stop closes once no I/O thread runs any more.
class Closable {
 public:
  virtual ~Closable() = default;
  // REQUIRES: no I/O thread is running.
  virtual void CloseNow() = 0;
};

class Service::Impl {
 public:
  Impl(const Router& router, ServiceOptions options);

  Result<int> Listen(std::string_view addr);
  void Start();
  Result<void> Wait();
  std::vector<std::string> Endpoints() const;
  bool ListensBeyondLoopback() const;
  bool Secure() const { return tls_ != nullptr; }
  std::vector<std::string> ReachableEndpoints() const;
  void Stop();

  const Router& Routes() const { return router_; }
  const ServiceOptions& Options() const { return options_; }
  WorkerPool& Workers() { return workers_; }
  // The TLS context when connections speak TLS, else null.
  net::ssl::context* Tls() { return tls_.get(); }
  net::io_context& Context() { return ioc_; }

  // Sessions register while they live, so Stop can close them.
  void Track(const std::shared_ptr<Closable>& session);
  void Untrack(const Closable* session);
  std::size_t SessionCount() const;

  // Runs `fn` on the worker pool and resumes the awaiting coroutine on its own executor with the
  // result. An exception from `fn` becomes an error without HTTP status.
  net::awaitable<Outcome> OnWorker(std::function<Outcome()> fn);

 private:
  net::awaitable<void> acceptLoop(tcp::acceptor& acceptor);
  void fail(const std::string& message);

  // The contexts the I/O threads run, one each, the first of them ioc_.
  std::vector<net::io_context*> contexts();

  const Router& router_;
  const ServiceOptions options_;
  // Each I/O thread runs a context of its own, as if it were a process of its own: a connection
  // is served by one thread from accept to close, and a thread sleeps in its own epoll_wait
  // instead of waking another for each ready socket. The listeners belong to the first.
  net::io_context ioc_;
  std::vector<std::unique_ptr<net::io_context>> moreContexts_;
  std::size_t nextContext_ = 0;  // The context of the next accepted connection, modulo their count.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::unique_ptr<net::ssl::context> tls_;  // Set by Listen; read-only afterwards.
  std::vector<std::thread> threads_;
  WorkerPool workers_;

  mutable std::mutex sessionsMu_;
  std::unordered_map<const Closable*, std::weak_ptr<Closable>>
      sessions_;  // Guarded by sessionsMu_.

  std::mutex stateMu_;
  std::condition_variable stateChanged_;
  std::optional<std::string> failure_;  // Guarded by stateMu_.
  bool started_ = false;                // Guarded by stateMu_.
  bool stopped_ = false;                // Guarded by stateMu_.
};

// Serves one accepted connection: requests one after another (keep-alive), until the peer
// closes, an answer ends the connection, or the connection becomes a WebSocket.
void StartHttpSession(Service::Impl& service, tcp::socket socket);

// Takes over `stream` after a checked upgrade request and runs the WebSocket connection.
void StartWsSession(Service::Impl& service, Stream stream,
                    bhttp::request<bhttp::empty_body> request, WsCallbacks callbacks);

}  // namespace corvane::http

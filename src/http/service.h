#pragma once
// The HTTP/1.0 and 1.1 server on Boost.Beast: listeners, keep-alive sessions, WebSocket
// connections with bounded send queues, the guards against other web pages, and the default
// error answer. Handlers run on a worker pool, never on the I/O threads. This header is free of
// Beast; every member is thread-safe.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "support/result.h"

namespace corvane::http {

class AccessGate;

struct ServiceOptions {
  int IoThreads = 2;                         // Threads running the network I/O.
  std::size_t MaxBodyBytes = 8u << 20;       // Plain request bodies; 413 beyond.
  std::size_t MaxUploadBytes = 256u << 20;   // Bodies of upload routes; 413 as soon as passed.
  std::size_t MaxWsMessageBytes = 4u << 20;  // Incoming messages; closed with 1009 beyond.
  // Unwritten outgoing bytes per connection. A connection over this bound that has not finished
  // a write for WsStallTimeout is closed, and so is one whose queue passes MaxWsQueueHardBytes:
  // a reader that is merely behind during a burst keeps up, one that stopped is dropped.
  std::size_t MaxWsQueueBytes = 8u << 20;
  std::size_t MaxWsQueueHardBytes = 64u << 20;
  std::chrono::milliseconds WsStallTimeout = std::chrono::seconds(10);
  // Open connections, HTTP and WebSocket together. A connection accepted beyond them is answered
  // 503 and closed at once, so that idle connections cannot use up the process's descriptors.
  std::size_t MaxConnections = 4096;
  // How long a new connection may take to send the whole header of its first request (the idle
  // limit when that is shorter); under TLS the handshake has as long again. Closed beyond it.
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(30);
  // How long an HTTP connection may make no progress: waiting for (the header of) a further
  // request, between two reads of a body, between two writes of an answer. Closed beyond it. A
  // handler's own time does not count, and WebSocket connections have no such limit.
  std::chrono::milliseconds HttpIdleTimeout = std::chrono::seconds(120);
  std::string HostName;  // This machine's name for the Host guard; empty: gethostname().
  // The access token check; none: every request passes it.
  std::shared_ptr<AccessGate> Access;
  // PEM files of the certificate (chain first) and its private key, from TLS_CERT and TLS_KEY:
  // when set, every connection speaks TLS 1.2 or 1.3 and nothing else. Both or neither.
  std::string TlsCertFile;
  std::string TlsKeyFile;
};

class Service {
 public:
  // `router` must outlive the Service and be complete before Listen.
  Service(const Router& router, ServiceOptions options);
  ~Service();  // Stop()
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the TLS certificate and key when the options name them (an error names the variable,
  // the file and the reason: unreadable, no PEM block, a key that is not the certificate's),
  // then opens the listeners for `addr`, "host:port". An empty host or "localhost" listens on the
  // loopback addresses 127.0.0.1 and ::1 only; "0.0.0.0" and "[::]" on every interface. Port 0
  // picks a free port. Returns the bound port, or the error ("listen tcp 127.0.0.1:80: bind:
  // address already in use").
  Result<int> Listen(std::string_view addr);

  // Starts accepting and serving on the I/O threads; returns at once. REQUIRES: Listen succeeded.
  void Start();

  // Blocks until serving fails for good (accepting fails with a lasting error) and returns the
  // failure, or until Stop, which returns an error "server stopped".
  Result<void> Wait();

  // The bound endpoints, as "127.0.0.1:8080" and "[::1]:8080".
  std::vector<std::string> Endpoints() const;

  // True when connections speak TLS (after a successful Listen).
  bool Secure() const;

  // True when some bound address is not a loopback address ("0.0.0.0" and "::" are not).
  bool ListensBeyondLoopback() const;

  // The addresses another device may reach the server at, as "192.0.2.1:8080" or
  // "[2001:db8::1]:8080": each bound address that is not loopback, and for one that listens on
  // every interface, each interface address of its family (IPv4 too for "::" unless it is
  // IPv6-only) that is neither loopback nor IPv6 link-local.
  std::vector<std::string> ReachableEndpoints() const;

  // The number of open connections, HTTP and WebSocket (for tests and diagnostics).
  std::size_t SessionCount() const;

  // Stops accepting, closes every session, joins the I/O threads, then joins the handler pool.
  // Idempotent.
  void Stop();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::http

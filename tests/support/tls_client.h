#pragma once
// Clients for tests of the server's TLS: HTTPS requests and a WSS connection to
// <address>:<port>. They trust only the certificate they are given and check that the server
// presents it for the address connected to. Every call waits at most its deadline. Also the test
// certificate itself, made when the test runs (no key is kept in the repository). Not
// thread-safe: one client per thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "support/http_client.h"
#include "support/result.h"

namespace corvane::testing {

struct TlsPeer {
  int Port = 0;
  std::string CaFile;                 // The PEM certificate to trust.
  std::string Address = "127.0.0.1";  // An IPv4 literal.
  std::chrono::milliseconds Deadline = std::chrono::seconds(30);
  std::string Version;  // "1.2" or "1.3": the only TLS version offered; empty: any.
};

// The TLS version of the last connection made by TlsSend ("TLSv1.3"), for tests of versions.
std::string LastTlsVersion();

// Sends one request over a new TLS connection and reads its answer. Host is <address>:<port>
// unless `request` names one.
Result<HttpResponse> TlsSend(const TlsPeer& peer, const HttpRequest& request);

// Runs the openssl program with `arguments` (a shell command line), its output discarded.
Result<void> RunOpenssl(const std::string& arguments);

// Makes a self-signed certificate for 127.0.0.1, 192.0.2.1 and localhost, valid for a day, and
// its private key (P-256), as the PEM files `certFile` and `keyFile`.
Result<void> MakeTestCertificate(const std::string& certFile, const std::string& keyFile);

class TlsWsClient {
 public:
  // Connects and shakes hands (TLS, then WebSocket) for `target`, with the extra `headers`.
  static Result<std::unique_ptr<TlsWsClient>> Connect(const TlsPeer& peer, std::string_view target,
                                                      HeaderList headers = {});
  ~TlsWsClient();
  TlsWsClient(const TlsWsClient&) = delete;
  TlsWsClient& operator=(const TlsWsClient&) = delete;

  Result<void> SendText(std::string_view text);
  // The next data message.
  Result<std::string> Read();
  // The closing handshake (normal closure), then the end of the TLS connection.
  Result<void> Close();

 private:
  TlsWsClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing

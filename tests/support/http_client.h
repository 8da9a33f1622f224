#pragma once
// A small synchronous HTTP/1.x client for tests: one keep-alive connection to <address>:<port>
// (127.0.0.1 unless told).
// Every call waits at most the client's deadline and then fails. Not thread-safe: one client
// per thread.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace corvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Method = "GET";
  std::string Target = "/";
  HeaderList Headers;  // "Host: <address>:<port>" is added unless given here or OmitHost.
  std::string Body;    // Sent with Content-Length when not empty (or when the method is not GET).
  int Version = 11;    // 10 for HTTP/1.0.
  bool OmitHost = false;
};

struct HttpResponse {
  int Status = 0;
  int Version = 11;
  HeaderList Headers;
  std::string Body;
  bool KeepAlive = true;  // What the answer said about the connection.

  // The first header of that name (ignoring case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json Json() const;
};

class HttpClient {
 public:
  // `address` is an IPv4 literal.
  explicit HttpClient(int port, std::chrono::milliseconds deadline = std::chrono::seconds(30),
                      std::string address = "127.0.0.1");
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends one request and reads its answer, connecting first when needed. HEAD answers are read
  // without a body.
  Result<HttpResponse> Send(const HttpRequest& request);
  Result<HttpResponse> Get(std::string target, HeaderList headers = {});
  Result<HttpResponse> Post(std::string target, std::string body,
                            std::string contentType = "application/json", HeaderList headers = {});
  Result<HttpResponse> Put(std::string target, std::string body,
                           std::string contentType = "application/json", HeaderList headers = {});
  Result<HttpResponse> Delete(std::string target, HeaderList headers = {});

  // Writes `bytes` as they are (connecting first when needed) and reads one answer.
  Result<HttpResponse> SendRaw(std::string_view bytes);

  // True when the server has closed the connection (checked without waiting long).
  bool PeerClosed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing

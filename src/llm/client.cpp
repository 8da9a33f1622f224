#include "llm/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <utility>

#include "llm/curl_library.h"
#include "llm/providers.h"
#include "llm/response.h"
#include "llm/retry.h"
#include "llm/sse.h"

namespace corvane::llm {
namespace {

using Clock = std::chrono::steady_clock;

// A service that ignores the key still needs some bearer credential in the request.
constexpr std::string_view kPlaceholderToken = "absent";
constexpr size_t kMaxErrorBody = 64 * 1024;
constexpr std::chrono::milliseconds kMaxPollWait{1000};
constexpr int kMaxRetries = 10;

// The headers of every request, besides the credential and the body's length.
constexpr const char* kStreamHeaders[] = {"Content-Type: application/json",
                                          "Accept: text/event-stream"};

Error streamError(std::string cause) { return Wrap("llm stream", MakeError(std::move(cause))); }

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// libcurl speaks many protocols (file:, gopher:, dict:, ...); an endpoint taken from an agent file
// must not aim requests at anything but an HTTP service.
std::optional<Error> checkScheme(std::string_view url) {
  const size_t end = url.find("://");
  const std::string scheme = asciiLower(url.substr(0, end == std::string_view::npos ? 0 : end));
  if (scheme == "http" || scheme == "https") return std::nullopt;
  return streamError("unsupported URL scheme \"" + scheme + "\" (want http or https)");
}

std::string requestBody(const std::string& model, const std::vector<Message>& msgs,
                        bool requestUsage) {
  nlohmann::ordered_json body;
  body["model"] = model;
  body["messages"] = nlohmann::ordered_json::array();
  for (const Message& msg : msgs) {
    nlohmann::ordered_json entry;
    entry["role"] = msg.Role;
    entry["content"] = msg.Content;
    body["messages"].push_back(std::move(entry));
  }
  body["stream"] = true;
  if (requestUsage) body["stream_options"]["include_usage"] = true;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The state of one stream, shared with libcurl's callbacks on the calling thread.
struct Transfer {
  const TokenCallback* onToken = nullptr;
  std::stop_token stop;  // Once requested, no further piece is handed on.
  SseParser sse;
  long status = 0;
  std::string reason;      // The status line's reason phrase (HTTP/1.x only).
  std::string retryAfter;  // The Retry-After header's value.
  bool opened = false;     // Headers of a 2xx answer arrived: the stream is open.
  bool ended = false;      // [DONE], an error object, a malformed chunk: read no more.
  bool brokeOff = false;   // Ended by an error object or a malformed chunk, not by [DONE].
  std::string errorBody;
  std::string reply;
  std::optional<Clock::time_point> firstPiece;  // When the first content arrived.
  std::optional<Usage> usage;                   // The last usage the service reported.
  std::optional<Error> failure;                 // An error object before any content.
  std::exception_ptr callbackException;
  Clock::time_point lastByte = Clock::now();  // Of the last byte received or sent.
  curl_off_t uploaded = 0;
};

std::string_view trimHeaderValue(std::string_view value) {
  const size_t begin = value.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return value.substr(begin, value.find_last_not_of(" \t\r\n") - begin + 1);
}

void onStatusLine(Transfer& t, std::string_view line) {
  // "HTTP/1.1 429 Too Many Requests" or "HTTP/2 200": a new status line (after a 1xx answer or a
  // proxy's CONNECT answer) replaces the one before.
  const size_t codeStart = line.find(' ');
  if (codeStart == std::string_view::npos) return;
  std::string_view rest = line.substr(codeStart + 1);
  t.opened = false;
  t.retryAfter.clear();
  t.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
  t.reason = rest.size() > 4 ? std::string(rest.substr(4)) : "";
  while (!t.reason.empty() && (t.reason.back() == '\r' || t.reason.back() == '\n')) {
    t.reason.pop_back();
  }
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  t.lastByte = Clock::now();
  if (line.substr(0, 5) == "HTTP/") {
    onStatusLine(t, line);
  } else if (line.size() > 12 && asciiLower(line.substr(0, 12)) == "retry-after:") {
    t.retryAfter = std::string(trimHeaderValue(line.substr(12)));
  } else if ((line == "\r\n" || line == "\n") && t.status >= 200) {
    t.opened = t.status < 300;
  }
  return size * count;
}

// Handles one event's data; returns false when the stream should end.
bool onEvent(Transfer& t, std::string_view data) {
  // A stop asked for by a piece handed on just before (or from another thread) ends the reply
  // here, even when more events of the same read are waiting.
  if (t.stop.stop_requested()) {
    t.ended = true;
    return false;
  }
  Chunk chunk = ParseChunk(data);
  if (chunk.Tokens) t.usage = chunk.Tokens;
  switch (chunk.Kind) {
    case ChunkKind::kNothing:
      return true;
    case ChunkKind::kPiece:
      if (!chunk.Text.empty() && !t.firstPiece) t.firstPiece = Clock::now();
      t.reply += chunk.Text;
      if (t.onToken != nullptr && *t.onToken) (*t.onToken)(chunk.Text);
      return true;
    case ChunkKind::kError:
      // Services that fail after answering 200 (Ollama, vLLM, llama.cpp) send an error object:
      // before any content it means the request was refused; after some, the reply broke off.
      if (t.reply.empty()) t.failure = streamError(chunk.Text);
      t.brokeOff = true;
      break;
    case ChunkKind::kMalformed:
      t.brokeOff = true;
      break;
    case ChunkKind::kDone:
      break;
  }
  t.ended = true;
  return false;
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view bytes(data, size * count);
  t.lastByte = Clock::now();
  if (!t.opened) {
    const size_t room = kMaxErrorBody - std::min(kMaxErrorBody, t.errorBody.size());
    t.errorBody.append(bytes.substr(0, room));
    return bytes.size();
  }
  if (t.stop.stop_requested()) {
    t.ended = true;
    return 0;  // Aborts the transfer: no further bytes are read.
  }
  try {
    t.sse.Feed(bytes, [&t](std::string_view event) { return onEvent(t, event); });
  } catch (...) {  // Nothing may unwind through libcurl.
    t.callbackException = std::current_exception();
    t.ended = true;
  }
  if (t.ended) return 0;  // Stops the transfer: nothing more is read.
  return bytes.size();
}

// A long prompt going out over a slow link is progress too: bytes sent keep the stream alive.
int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  if (uploaded != t.uploaded) {
    t.uploaded = uploaded;
    t.lastByte = Clock::now();
  }
  return 0;
}

std::string statusCause(const Transfer& t) {
  std::string cause = "HTTP " + std::to_string(t.status);
  if (!t.reason.empty()) cause += " " + t.reason;
  std::string message = ErrorMessageOf(t.errorBody);
  if (message.empty()) {
    // A short plain-text body says what happened; a page of HTML does not.
    const size_t begin = t.errorBody.find_first_not_of(" \t\r\n");
    const size_t end = t.errorBody.find_last_not_of(" \t\r\n");
    if (begin != std::string::npos && t.errorBody[begin] != '<' && t.errorBody[begin] != '{' &&
        end - begin < 200) {
      message = t.errorBody.substr(begin, end - begin + 1);
    }
  }
  if (!message.empty()) cause += ": " + message;
  return cause;
}

}  // namespace

Message NewMsg(std::string role, std::string content) {
  return Message{std::move(role), std::move(content)};
}

std::string_view OutcomeName(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::kOk:
      return "ok";
    case CallOutcome::kStopped:
      return "stopped";
    case CallOutcome::kCut:
      return "cut";
    case CallOutcome::kError:
      break;
  }
  return "error";
}

Client::Client(std::string provider, std::string endpoint, std::string model, std::string token,
               Timeouts timeouts, CallPolicy policy)
    : provider_(std::move(provider)),
      endpoint_(std::move(endpoint)),
      model_(std::move(model)),
      token_(std::move(token)),
      timeouts_(timeouts),
      policy_(policy) {}

Result<Client> New(std::string_view provider, std::string_view model, std::string_view baseURL,
                   std::string_view apiKeyEnv, Timeouts timeouts, CallPolicy policy) {
  std::string endpoint = baseURL.empty() ? ProviderEndpoint(provider) : std::string(baseURL);
  std::string chosenModel = model.empty() ? ProviderDefaultModel(provider) : std::string(model);
  std::string token;
  if (!apiKeyEnv.empty()) {
    const char* value = std::getenv(std::string(apiKeyEnv).c_str());
    if (value != nullptr) token = value;
  }
  if (token.empty()) token = kPlaceholderToken;
  std::string name = provider.empty() ? std::string("deepseek") : std::string(provider);
  return Client(std::move(name), std::move(endpoint), std::move(chosenModel), std::move(token),
                timeouts, policy);
}

namespace {

enum class RunEnd { kCompleted, kCanceled, kStalled, kFailed };

struct RunResult {
  RunEnd How = RunEnd::kCompleted;
  CURLcode Code = CURLE_OK;
};

// One attempt of a call, settled.
struct Attempt {
  Result<std::string> Reply = std::string();
  CallOutcome Outcome = CallOutcome::kOk;
  bool Transient = false;  // Failed before any content for a reason that may pass.
  std::string Why;         // What went wrong, as the retry notice words it after the provider.
  std::optional<std::chrono::milliseconds> RetryAfter;  // The wait the service asked for.
  std::optional<Usage> Tokens;
  std::optional<Clock::time_point> FirstPiece;
};

std::string chatURL(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint) + "/chat/completions";
}

void setUpEasy(const CurlFunctions& curl, CURL* easy, const std::string& url,
               const std::string& body, curl_slist* headers, Transfer* transfer, char* errorBuffer,
               const Timeouts& timeouts) {
  const auto set = curl.EasySetOpt;
  set(easy, CURLOPT_URL, url.c_str());
  set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set(easy, CURLOPT_FOLLOWLOCATION, 0L);  // The key must not travel to another host.
  set(easy, CURLOPT_NOSIGNAL, 1L);
  set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // A proxy's CONNECT answer.
  set(easy, CURLOPT_POST, 1L);
  set(easy, CURLOPT_POSTFIELDS, body.c_str());
  set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(easy, CURLOPT_HTTPHEADER, headers);
  set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.Connect.count()));
  set(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  set(easy, CURLOPT_HEADERFUNCTION, headerCallback);
  set(easy, CURLOPT_HEADERDATA, transfer);
  set(easy, CURLOPT_WRITEFUNCTION, writeCallback);
  set(easy, CURLOPT_WRITEDATA, transfer);
  set(easy, CURLOPT_NOPROGRESS, 0L);
  set(easy, CURLOPT_XFERINFOFUNCTION, progressCallback);
  set(easy, CURLOPT_XFERINFODATA, transfer);
}

// How long the transfer's next wait may last: until its idle limit (nothing once that has passed),
// and never so long that a stop or the limit could go unnoticed.
std::optional<std::chrono::milliseconds> waitLeft(const Transfer& transfer,
                                                  std::chrono::milliseconds idle) {
  const auto quiet = Clock::now() - transfer.lastByte;
  if (quiet >= idle) return std::nullopt;
  return std::min(std::chrono::duration_cast<std::chrono::milliseconds>(idle - quiet) +
                      std::chrono::milliseconds(1),
                  kMaxPollWait);
}

// Drives the transfer on the calling thread until it completes, `ctx` is stopped (which wakes
// the wait at once), or no byte has arrived for `idle`.
RunResult runTransfer(const CurlFunctions& curl, CURLM* multi, std::stop_token ctx,
                      const Transfer& transfer, std::chrono::milliseconds idle) {
  std::stop_callback wake(ctx, [&curl, multi] { curl.MultiWakeup(multi); });
  while (true) {
    int running = 0;
    if (curl.MultiPerform(multi, &running) != CURLM_OK) return {RunEnd::kFailed, CURLE_OK};
    if (running == 0) break;
    if (ctx.stop_requested()) return {RunEnd::kCanceled, CURLE_OK};
    const std::optional<std::chrono::milliseconds> left = waitLeft(transfer, idle);
    if (!left) return {RunEnd::kStalled, CURLE_OK};
    if (curl.MultiPoll(multi, nullptr, 0, static_cast<int>(left->count()), nullptr) != CURLM_OK) {
      return {RunEnd::kFailed, CURLE_OK};
    }
  }
  int queued = 0;
  while (CURLMsg* msg = curl.MultiInfoRead(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) return {RunEnd::kCompleted, msg->data.result};
  }
  return {RunEnd::kCompleted, CURLE_OK};
}

// The answer of a plain-HTTP service read off the socket by this thread, its head and body
// going where libcurl's callbacks would put them.
class TransferSink : public ResponseSink {
 public:
  explicit TransferSink(Transfer& t) : t_(t) {}
  bool OnHeadLine(std::string_view line) override {
    // The callbacks take libcurl's buffers, which they never write to.
    char* data = const_cast<char*>(line.data());
    return headerCallback(data, 1, line.size(), &t_) == line.size();
  }
  bool OnBody(std::string_view bytes) override {
    char* data = const_cast<char*>(bytes.data());
    return writeCallback(data, 1, bytes.size(), &t_) == bytes.size();
  }

 private:
  Transfer& t_;
};

// Whether libcurl would send a plain-HTTP request through a proxy the environment names: those
// requests stay with libcurl, which speaks to proxies.
bool proxyNamed() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The request a plain-HTTP stream starts with, as libcurl would write it for this transfer.
std::string plainRequest(const PlainHttpTarget& target, std::string_view token,
                         std::string_view body) {
  std::string out;
  out.reserve(256 + token.size() + body.size());
  out += "POST ";
  out += target.Target;
  out += " HTTP/1.1\r\nHost: ";
  out += target.Host;
  for (const char* header : kStreamHeaders) {
    out += "\r\n";
    out += header;
  }
  out += "\r\nAuthorization: Bearer ";
  out += token;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// Makes a socket's reads block, each for at most the limit last set, for the life of this
// object; then gives the socket back as it was.
class BlockingReads {
 public:
  explicit BlockingReads(int socket) : socket_(socket), flags_(::fcntl(socket, F_GETFL)) {
    ok_ = flags_ >= 0 && ::fcntl(socket, F_SETFL, flags_ & ~O_NONBLOCK) == 0;
  }
  ~BlockingReads() {
    if (flags_ < 0) return;
    if (limit_.count() != 0) {
      const timeval none{};
      (void)::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    }
    (void)::fcntl(socket_, F_SETFL, flags_);
  }
  BlockingReads(const BlockingReads&) = delete;
  BlockingReads& operator=(const BlockingReads&) = delete;

  bool Ok() const { return ok_; }

  // A read returns after `limit` at the latest, with nothing. Sets the socket only on a change.
  bool Limit(std::chrono::milliseconds limit) {
    if (limit == limit_) return true;
    const timeval tv{static_cast<time_t>(limit.count() / 1000),
                     static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    limit_ = limit;
    return true;
  }

 private:
  int socket_;
  int flags_;
  bool ok_ = false;
  std::chrono::milliseconds limit_{0};
};

// Sends `request` on the plain TCP connection libcurl made and reads the answer on the calling
// thread, without libcurl's transfer machinery between each read of the socket and the pieces
// it holds; ends as runTransfer does: completed (with how), stopped (which wakes the wait at
// once), or quiet for `idle`.
RunResult exchangePlainly(curl_socket_t socket, std::stop_token ctx, Transfer& t,
                          std::string_view request, std::chrono::milliseconds idle,
                          char* errorBuffer) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return {RunEnd::kFailed, CURLE_OK};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{wake};
  // A stop wakes the request's wait through `wake` and a blocked read by ending the socket's
  // reading (the read then returns nothing at once). The socket outlives this callback: it is
  // closed with the connection, after this function has returned.
  std::stop_callback onStop(ctx, [wake, socket] {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    ::shutdown(socket, SHUT_RD);
  });
  // Words a failure as libcurl's error buffer would.
  auto explain = [errorBuffer](const char* text, const char* cause = "") {
    std::snprintf(errorBuffer, CURL_ERROR_SIZE, "%s%s", text, cause);
  };
  // Waits until the socket takes more of the request; an ending when the stop or the quiet came
  // first.
  auto waitWritable = [&]() -> std::optional<RunResult> {
    for (;;) {
      if (ctx.stop_requested()) return RunResult{RunEnd::kCanceled, CURLE_OK};
      const std::optional<std::chrono::milliseconds> left = waitLeft(t, idle);
      if (!left) return RunResult{RunEnd::kStalled, CURLE_OK};
      pollfd fds[2] = {{socket, POLLOUT, 0}, {wake, POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(left->count()));
      if (n < 0 && errno != EINTR) return RunResult{RunEnd::kFailed, CURLE_OK};
      if (n > 0 && fds[0].revents != 0 && !ctx.stop_requested()) return std::nullopt;
    }
  };

  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n =
        ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      t.lastByte = Clock::now();  // A long prompt going out is progress too.
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      explain("Send failure: ", std::strerror(errno));
      return {RunEnd::kCompleted, CURLE_SEND_ERROR};
    } else if (std::optional<RunResult> end = waitWritable()) {
      return *end;
    }
  }

  // The answer is read by blocking in the read itself, so that a piece wakes this thread
  // straight out of the call that returns it: no wait for readiness before each read. The
  // socket's receive timeout bounds each read, so the idle limit is still kept.
  BlockingReads blocking(socket);
  if (!blocking.Ok()) return {RunEnd::kFailed, CURLE_OK};
  TransferSink sink(t);
  ResponseReader answer(sink);
  char buffer[16 * 1024];
  for (;;) {
    if (ctx.stop_requested()) return {RunEnd::kCanceled, CURLE_OK};
    const std::optional<std::chrono::milliseconds> left = waitLeft(t, idle);
    if (!left) return {RunEnd::kStalled, CURLE_OK};
    if (!blocking.Limit(*left)) return {RunEnd::kFailed, CURLE_OK};
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      explain("Recv failure: ", std::strerror(errno));
      return {RunEnd::kCompleted, CURLE_RECV_ERROR};
    }
    if (n == 0 && ctx.stop_requested()) return {RunEnd::kCanceled, CURLE_OK};
    if (n == 0) {  // The service closed the connection.
      if (answer.EndsAtClose()) return {RunEnd::kCompleted, CURLE_OK};
      if (!answer.Started()) {
        explain("Empty reply from server");
        return {RunEnd::kCompleted, CURLE_GOT_NOTHING};
      }
      explain("transfer closed with outstanding read data remaining");
      return {RunEnd::kCompleted, CURLE_PARTIAL_FILE};
    }
    switch (answer.Feed(std::string_view(buffer, static_cast<size_t>(n)))) {
      case ResponseReader::State::kReading:
        break;
      case ResponseReader::State::kDone:
        return {RunEnd::kCompleted, CURLE_OK};
      case ResponseReader::State::kStopped:
        return {RunEnd::kCompleted, CURLE_WRITE_ERROR};
      case ResponseReader::State::kMalformed:
        explain("the answer is not HTTP/1.x as it can be read");
        return {RunEnd::kCompleted, CURLE_WEIRD_SERVER_REPLY};
    }
  }
}

// One attempt at a plain-HTTP service: libcurl makes the connection (name lookup, addresses,
// the connect timeout), and the calling thread speaks HTTP/1.1 on it.
RunResult runPlainTransfer(const CurlFunctions& curl, CURL* easy, CURLM* multi, std::stop_token ctx,
                           Transfer& t, const std::string& url, std::string_view request,
                           char* errorBuffer, const Timeouts& timeouts) {
  const auto set = curl.EasySetOpt;
  set(easy, CURLOPT_URL, url.c_str());
  set(easy, CURLOPT_PROTOCOLS_STR, "http");
  set(easy, CURLOPT_NOSIGNAL, 1L);
  set(easy, CURLOPT_CONNECT_ONLY, 1L);
  set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.Connect.count()));
  set(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl.MultiAddHandle(multi, easy);
  const RunResult connected = runTransfer(curl, multi, ctx, t, timeouts.Idle);
  if (connected.How != RunEnd::kCompleted || connected.Code != CURLE_OK) return connected;
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl.EasyGetInfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD) {
    return {RunEnd::kFailed, CURLE_OK};
  }
  return exchangePlainly(socket, ctx, t, request, timeouts.Idle, errorBuffer);
}

// Failures of the connection itself, which a later attempt may not meet.
bool isTransientCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

Attempt failedWith(Error error) {
  Attempt out;
  out.Reply = std::move(error);
  out.Outcome = CallOutcome::kError;
  return out;
}

Attempt failed(std::string cause, bool transient = false, std::string why = "") {
  Attempt out;
  out.Reply = streamError(std::move(cause));
  out.Outcome = CallOutcome::kError;
  out.Transient = transient;
  out.Why = std::move(why);
  return out;
}

// An attempt that ended before the headers of a 2xx answer.
Attempt settleUnopened(const CurlFunctions& curl, const Transfer& t, const RunResult& run,
                       const char* errorBuffer, std::chrono::milliseconds idle) {
  if (t.status >= 300) {
    Attempt out = failed(
        statusCause(t), IsTransientStatus(t.status),
        "answered " + std::to_string(t.status) + " (" + std::string(StatusPhrase(t.status)) + ")");
    out.RetryAfter = ParseRetryAfter(t.retryAfter, std::time(nullptr));
    return out;
  }
  switch (run.How) {
    case RunEnd::kCanceled: {
      Attempt out = failed("canceled");
      out.Outcome = CallOutcome::kStopped;
      return out;
    }
    case RunEnd::kStalled:
      return failed("no answer for " + std::to_string(idle.count()) + " ms", true,
                    "did not answer within " + FormatWait(idle));
    case RunEnd::kFailed:
      return failed("transfer failed");
    case RunEnd::kCompleted:
      break;
  }
  if (run.Code != CURLE_OK) {
    std::string cause = errorBuffer[0] != '\0' ? errorBuffer : curl.EasyStrError(run.Code);
    const bool connecting =
        run.Code == CURLE_COULDNT_CONNECT || run.Code == CURLE_COULDNT_RESOLVE_HOST ||
        run.Code == CURLE_COULDNT_RESOLVE_PROXY || run.Code == CURLE_OPERATION_TIMEDOUT;
    std::string why =
        (connecting ? "could not be reached (" : "broke off before answering (") + cause + ")";
    return failed(std::move(cause), isTransientCode(run.Code), std::move(why));
  }
  return failed("the answer ended before its headers", true, "broke off before answering");
}

// Turns how the transfer ended into the reply or the error of the attempt.
Attempt settle(const CurlFunctions& curl, Transfer& t, const RunResult& run,
               const char* errorBuffer, std::chrono::milliseconds idle) {
  if (t.failure) return failedWith(*t.failure);
  if (!t.opened) return settleUnopened(curl, t, run, errorBuffer, idle);
  // The stream was open: however it ended, what arrived is the reply. A last event that was not
  // ended by a blank line is dropped, since the stream may have been cut inside it.
  (void)t.sse.Finish();
  const bool brokeOff =
      t.ended ? t.brokeOff
              : run.How == RunEnd::kStalled || run.How == RunEnd::kFailed || run.Code != CURLE_OK;
  const bool stopped = run.How == RunEnd::kCanceled || t.stop.stop_requested();
  if (!t.firstPiece) {
    // Nothing to show: a stop, a stream that broke off before its first piece (worth another
    // attempt), or one that ended without saying anything, which is no answer either.
    if (stopped) return settleUnopened(curl, t, {RunEnd::kCanceled, CURLE_OK}, errorBuffer, idle);
    if (brokeOff && !t.ended) {
      return failed("the stream broke off before the reply began", true,
                    "broke off before the reply began");
    }
    return failed("empty reply");
  }
  Attempt out;
  out.Reply = std::move(t.reply);
  out.Outcome = stopped ? CallOutcome::kStopped : brokeOff ? CallOutcome::kCut : CallOutcome::kOk;
  out.Tokens = t.usage;
  out.FirstPiece = t.firstPiece;
  return out;
}

// Sends the request once and reads the answer.
Attempt attemptOnce(std::stop_token ctx, const std::string& url, const std::string& body,
                    const std::string& token, const Timeouts& timeouts,
                    const TokenCallback& onToken) {
  if (ctx.stop_requested()) {
    Attempt out = failed("canceled");
    out.Outcome = CallOutcome::kStopped;
    return out;
  }
  const Result<CurlFunctions>& loaded = Curl();
  if (!loaded) return failed(loaded.error().Message);
  const CurlFunctions& curl = *loaded;
  std::unique_ptr<CURL, decltype(curl.EasyCleanup)> easy(curl.EasyInit(), curl.EasyCleanup);
  std::unique_ptr<CURLM, decltype(curl.MultiCleanup)> multi(curl.MultiInit(), curl.MultiCleanup);
  if (!easy || !multi) return failed("cannot set up a transfer");

  Transfer transfer;
  transfer.onToken = &onToken;
  transfer.stop = ctx;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // A plain-HTTP service, a local one most often, is read by this thread itself: libcurl's
  // bookkeeping around each read would be most of the time a streamed piece spends here.
  // Proxies, HTTPS and credentials in the URL stay with libcurl.
  std::optional<PlainHttpTarget> plain;
  if (!proxyNamed() && token.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
    plain = PlainHttpTargetOf(url);
  }
  // Kept until the transfer is removed, as libcurl wants.
  std::unique_ptr<curl_slist, decltype(curl.SlistFreeAll)> headers(nullptr, curl.SlistFreeAll);
  RunResult run;
  if (plain) {
    run = runPlainTransfer(curl, easy.get(), multi.get(), ctx, transfer, url,
                           plainRequest(*plain, token, body), errorBuffer, timeouts);
  } else {
    curl_slist* list = nullptr;
    for (const char* header : kStreamHeaders) list = curl.SlistAppend(list, header);
    const std::string authorization = "Authorization: Bearer " + token;
    list = curl.SlistAppend(list, authorization.c_str());
    list = curl.SlistAppend(list, "Expect:");  // No 100-continue round trip for long prompts.
    headers.reset(list);
    setUpEasy(curl, easy.get(), url, body, headers.get(), &transfer, errorBuffer, timeouts);
    curl.MultiAddHandle(multi.get(), easy.get());
    run = runTransfer(curl, multi.get(), ctx, transfer, timeouts.Idle);
  }
  curl.MultiRemoveHandle(multi.get(), easy.get());
  if (transfer.callbackException) std::rethrow_exception(transfer.callbackException);
  return settle(curl, transfer, run, errorBuffer, timeouts.Idle);
}

size_t promptBytes(const std::vector<Message>& msgs) {
  size_t bytes = 0;
  for (const Message& msg : msgs) bytes += msg.Content.size();
  return bytes;
}

std::string retryText(std::string_view provider, const Attempt& failure, const RetryNotice& n) {
  return std::string(provider) + " " + failure.Why + "; trying again in " + FormatWait(n.Wait) +
         " (attempt " + std::to_string(n.Attempt) + " of " + std::to_string(n.MaxAttempts) + ")";
}

void appendToError(Attempt& attempt, std::string_view text) {
  Error error = attempt.Reply.error();
  error.Message += text;
  attempt.Reply = std::move(error);
}

}  // namespace

Completion Client::Complete(std::stop_token ctx, const std::vector<Message>& msgs,
                            const TokenCallback& onToken, const RetryCallback& onRetry) const {
  const Clock::time_point start = Clock::now();
  Completion out;
  const std::string url = chatURL(endpoint_);
  Attempt last;
  if (std::optional<Error> bad = checkScheme(url)) {
    last = failedWith(*bad);
  } else {
    const std::string body = requestBody(model_, msgs, policy_.RequestUsage);
    const int maxAttempts = std::clamp(policy_.MaxRetries, 0, kMaxRetries) + 1;
    for (int attempt = 1;; ++attempt) {
      out.Attempts = attempt;
      last = attemptOnce(ctx, url, body, token_, timeouts_, onToken);
      if (!last.Transient) break;
      if (attempt == maxAttempts) {
        if (maxAttempts > 1)
          appendToError(last, " (after " + std::to_string(attempt) + " attempts)");
        break;
      }
      if (last.RetryAfter && *last.RetryAfter > policy_.MaxRetryAfter) {
        appendToError(last, " (the service asks to wait " + FormatWait(*last.RetryAfter) + ")");
        break;
      }
      RetryNotice notice;
      notice.Attempt = attempt + 1;
      notice.MaxAttempts = maxAttempts;
      notice.Wait = last.RetryAfter ? *last.RetryAfter : DrawBackoff(policy_, attempt);
      notice.Text = retryText(provider_, last, notice);
      if (onRetry) onRetry(notice);
      if (!WaitOrStop(ctx, notice.Wait)) {
        last = failed("canceled");
        last.Outcome = CallOutcome::kStopped;
        break;
      }
    }
  }
  out.Outcome = last.Outcome;
  if (last.Reply) {
    out.Tokens = last.Tokens ? *last.Tokens : EstimateUsage(promptBytes(msgs), last.Reply->size());
    if (last.FirstPiece) {
      out.FirstPiece =
          std::chrono::duration_cast<std::chrono::milliseconds>(*last.FirstPiece - start);
    }
  }
  out.Reply = std::move(last.Reply);
  out.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return out;
}

Result<std::string> Client::Stream(std::stop_token ctx, const std::vector<Message>& msgs,
                                   const TokenCallback& onToken) const {
  return Complete(std::move(ctx), msgs, onToken).Reply;
}

Client Client::SingleAttempt() const {
  Client once = *this;
  once.policy_.MaxRetries = 0;
  return once;
}

}  // namespace corvane::llm

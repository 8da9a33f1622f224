/*
 * Runs a small HTTP/1.1 server on loopback that answers chat-completion requests with scripted
 * replies. An acceptor thread gives each connection its own thread, which reads a request, records
 * it, picks a reply and writes it part by part, then repeats while the connection stays usable.
 * The free functions build event strings and whole Reply values for callers to script. The mutex
 * mu_ guards the scripts, the recorded requests and the counters, and cv_ wakes the WaitFor calls.
 * Script a reply before its request arrives, or the client gets a 500 answer.
 */
#include "support/fake_model_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace corvane::testing {
namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Longest single wait in the polling loops, and so roughly how long a thread takes to notice a
// stop request or a released hold.
constexpr std::chrono::milliseconds kPollStep{20};
constexpr std::chrono::seconds kMaxHold{60};
constexpr std::chrono::seconds kMaxRequestWait{30};
// 64 << 20 is 67,108,864 bytes. readUntil tests it before each read, so the buffer can pass it by
// up to one 16384-byte read.
constexpr size_t kMaxRequestBytes = 64 << 20;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F may have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  return std::string(text.substr(begin, text.find_last_not_of(" \t") - begin + 1));
}

// Builds one server-sent event; the blank line at its end is what terminates the event. A null
// finishReason is written as JSON null, which marks the stream as still going.
std::string chunkEvent(const ordered_json& delta, const ordered_json& finishReason) {
  ordered_json chunk;
  chunk["id"] = "chatcmpl-fake";
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = 0;
  chunk["model"] = "fake";
  ordered_json choice;
  choice["index"] = 0;
  choice["delta"] = delta;
  choice["finish_reason"] = finishReason;
  chunk["choices"] = ordered_json::array({choice});
  // With the replace handler, a piece that ends in the middle of a UTF-8 character gives U+FFFD;
  // the default handler would throw.
  return "data: " + chunk.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n\n";
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; otherwise SIGPIPE could end the whole test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Waits up to `step` for `fd` to become readable. Returns false when the peer has gone.
bool peerStillThere(int fd, std::chrono::milliseconds step) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(step.count()));
  // A timeout, or a poll cut short by a signal, says nothing about the peer, so it counts as
  // present.
  if (ready <= 0) return true;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  char byte = 0;
  // Peeking leaves the byte in the socket for readUntil to read later. A result of 0 means that
  // the peer has closed its sending side.
  const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0) return false;
  // Bytes of a next request wait in the socket; there is nothing to read now.
  if (peeked > 0) ::poll(nullptr, 0, static_cast<int>(step.count()));
  return true;
}

// Reads from `fd` into `buffer` until it holds `want` bytes or the peer ends. Bounded.
bool readUntil(int fd, std::string& buffer, const std::function<bool()>& complete,
               std::stop_token stop) {
  const auto deadline = Clock::now() + kMaxRequestWait;
  char chunk[16384];
  // The condition is tested before any read, so a request already buffered behind the previous one
  // is handled without waiting for the socket. The deadline also covers the idle time between
  // requests: a kept-alive connection that stays quiet for 30 seconds is closed.
  while (!complete()) {
    if (stop.stop_requested() || Clock::now() > deadline || buffer.size() > kMaxRequestBytes) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kPollStep.count())) <= 0) continue;
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

// Expects the head with the line break of its last header but without the blank line. For "GET /
// HTTP/1.1\r\nA: b\r\n" (22 bytes) the first break is at 14 and the header starts at 16; the next
// break is at 20, and 20 + 2 is not below 22, so the loop ends.
bool parseHead(std::string_view head, RecordedRequest& request) {
  size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const size_t space1 = requestLine.find(' ');
  const size_t space2 = requestLine.find(' ', space1 + 1);
  if (space1 == std::string_view::npos || space2 == std::string_view::npos) return false;
  request.Method = std::string(requestLine.substr(0, space1));
  request.Path = std::string(requestLine.substr(space1 + 1, space2 - space1 - 1));
  while (lineEnd != std::string_view::npos && lineEnd + 2 < head.size()) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, which Header relies on when it compares them.
    request.Headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return true;
}

// Returns the first matching text, or the last one when `last` is set. Messages whose content is
// not a string are passed over, so an earlier text survives a later message with array content.
std::string messageContent(const nlohmann::json& request, std::string_view role, bool last) {
  if (!request.is_object() || !request.contains("messages")) return "";
  const nlohmann::json& messages = request["messages"];
  if (!messages.is_array()) return "";
  std::string found;
  for (const nlohmann::json& message : messages) {
    if (!message.is_object() || message.value("role", "") != role) continue;
    if (message.contains("content") && message["content"].is_string()) {
      found = message["content"].get<std::string>();
      if (!last) return found;
    }
  }
  return found;
}

}  // namespace

// Ignores the case of the name. When a header is repeated the first value wins, and a missing
// header looks the same as an empty one.
std::string RecordedRequest::Header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : Headers) {
    if (key == wanted) return value;
  }
  return "";
}

// A body that did not parse as JSON is not an object, so it yields "" here, and pickReply then
// looks up scripts under the empty model name.
std::string RecordedRequest::Model() const {
  if (!Json.is_object() || !Json.contains("model") || !Json["model"].is_string()) return "";
  return Json["model"].get<std::string>();
}

std::string RecordedRequest::LastUserMessage() const { return messageContent(Json, "user", true); }

std::string RecordedRequest::SystemPrompt() const { return messageContent(Json, "system", false); }

std::string ContentEvent(std::string_view piece) {
  ordered_json delta;
  delta["content"] = piece;
  return chunkEvent(delta, nullptr);
}

std::string RoleEvent() {
  ordered_json delta;
  delta["role"] = "assistant";
  delta["content"] = "";
  return chunkEvent(delta, nullptr);
}

std::string FinishEvent() { return chunkEvent(ordered_json::object(), "stop"); }

std::string DoneEvent() { return "data: [DONE]\n\n"; }

// The choices array is empty because this event carries token counts and no text.
std::string UsageEvent(const ordered_json& usage) {
  ordered_json chunk;
  chunk["id"] = "chatcmpl-fake";
  chunk["object"] = "chat.completion.chunk";
  chunk["choices"] = ordered_json::array();
  chunk["usage"] = usage;
  return "data: " + chunk.dump() + "\n\n";
}

ordered_json UsageObject(int64_t prompt, int64_t completion) {
  ordered_json usage;
  usage["prompt_tokens"] = prompt;
  usage["completion_tokens"] = completion;
  usage["total_tokens"] = prompt + completion;
  return usage;
}

// The pause applies to the pieces alone; the role, finish and [DONE] parts go out at once. Keep
// [DONE] as the last part: replyOf in fake_model_main.cpp inserts the usage event just before it.
Reply StreamReply(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
  Reply reply;
  reply.Parts.push_back({RoleEvent()});
  for (const std::string& piece : pieces) reply.Parts.push_back({ContentEvent(piece), pause});
  reply.Parts.push_back({FinishEvent()});
  reply.Parts.push_back({DoneEvent()});
  return reply;
}

Reply CutReply(std::vector<std::string> pieces) {
  Reply reply;
  reply.Parts.push_back({RoleEvent()});
  for (const std::string& piece : pieces) reply.Parts.push_back({ContentEvent(piece)});
  // Makes writeReply leave out the closing zero-length chunk, so the client sees a body that
  // breaks off.
  reply.Cut = true;
  return reply;
}

Reply RawReply(std::vector<std::string> parts) {
  Reply reply;
  for (std::string& part : parts) reply.Parts.push_back({std::move(part)});
  return reply;
}

Reply ErrorReply(int status, std::string_view message) {
  ordered_json error;
  error["message"] = message;
  error["type"] = status == 429 ? "rate_limit_error" : "invalid_request_error";
  ordered_json body;
  body["error"] = error;
  Reply reply;
  reply.Status = status;
  reply.ContentType = "application/json";
  reply.Parts.push_back({body.dump()});
  // Without chunking, writeReply ends the body by closing the connection, so the client needs a
  // new one for its next request.
  reply.Chunked = false;
  return reply;
}

Reply RetryAfterReply(int status, std::string_view message, std::string retryAfter) {
  Reply reply = ErrorReply(status, message);
  reply.ExtraHeaders.emplace_back("Retry-After", std::move(retryAfter));
  return reply;
}

FakeModelServer::FakeModelServer(int port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // bind gets the requested port; getsockname then overwrites the address with the bound one. With
  // port 0 the system chooses, and port_ holds its choice.
  socklen_t length = sizeof(address);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "fake model server: cannot listen on 127.0.0.1:%d\n", port);
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  // Starts last, when the socket is listening and port_ is set.
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

FakeModelServer::~FakeModelServer() {
  acceptor_.request_stop();
  // Joining the acceptor first guarantees that no connection is added while the rest are being
  // shut down.
  acceptor_.join();
  std::vector<std::jthread> connections;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    // Shutting a socket down wakes a thread blocked in send or recv on it. The descriptor itself
    // is closed by serveConnection, which owns it.
    for (int fd : connectionFds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each one takes mu_ to
    // unregister itself before it ends; joining under the lock would deadlock.
    connections = std::move(connections_);
  }
  cv_.notify_all();
  connections.clear();  // Requests stop and joins every connection thread.
  ::close(listenFd_);
}

std::string FakeModelServer::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

// Queued replies are used once each, in order, and come before a reply from SetReply, which stays
// in force for every further request of that model.
void FakeModelServer::QueueReply(std::string model, Reply reply) {
  std::lock_guard lock(mu_);
  queued_[std::move(model)].push_back(std::move(reply));
}

void FakeModelServer::SetReply(std::string model, Reply reply) {
  std::lock_guard lock(mu_);
  fixed_[std::move(model)] = std::move(reply);
}

void FakeModelServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeModelServer::SetDefaultReply(Reply reply) {
  std::lock_guard lock(mu_);
  defaultReply_ = std::make_unique<Reply>(std::move(reply));
}

void FakeModelServer::ReleaseHolds() {
  std::lock_guard lock(mu_);
  // No notification is needed, since waitPart checks the flag on every poll step. The flag is not
  // cleared again, so later holds pass straight through.
  released_ = true;
}

std::vector<RecordedRequest> FakeModelServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeModelServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeModelServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeModelServer::WaitForHolding(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // holding_ counts the holds reached so far and does not drop when one ends, so `count` is a
  // running total.
  return cv_.wait_for(lock, timeout, [&] { return holding_ >= count; });
}

bool FakeModelServer::WaitForIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // True at once if no client has connected yet; wait for a request first when that matters.
  return cv_.wait_for(lock, timeout, [&] { return openConnections_ == 0; });
}

void FakeModelServer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kPollStep.count())) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The lock is held until the thread is stored, so the destructor sees the descriptor, the
    // counter and the thread together.
    std::lock_guard lock(mu_);
    connectionFds_.push_back(fd);
    ++openConnections_;
    connections_.emplace_back(
        [this, fd](std::stop_token connectionStop) { serveConnection(fd, connectionStop); });
  }
}

void FakeModelServer::serveConnection(int fd, std::stop_token stop) {
  std::string buffer;
  while (!stop.stop_requested()) {
    size_t headEnd = std::string::npos;
    auto headComplete = [&] { return (headEnd = buffer.find("\r\n\r\n")) != std::string::npos; };
    if (!readUntil(fd, buffer, headComplete, stop)) break;
    RecordedRequest request;
    // headEnd + 2 keeps the last header's line break, as parseHead expects; the erase below drops
    // all four bytes of the separator.
    if (!parseHead(std::string_view(buffer).substr(0, headEnd + 2), request)) break;
    buffer.erase(0, headEnd + 4);
    // A client that sends this header may hold back its body until it sees the interim answer, so
    // it must go out before the body is read.
    if (lower(request.Header("expect")) == "100-continue" &&
        !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      break;
    }
    // A missing header gives "", which strtoull turns into 0, so the request has an empty body.
    const size_t length = std::strtoull(request.Header("content-length").c_str(), nullptr, 10);
    if (!readUntil(
            fd, buffer, [&] { return buffer.size() >= length; }, stop))
      break;
    request.Body = buffer.substr(0, length);
    // Bytes past the body belong to the next request and stay in the buffer.
    buffer.erase(0, length);
    request.Json = nlohmann::json::parse(request.Body, nullptr, false);
    {
      std::lock_guard lock(mu_);
      // Recorded before the reply is chosen, so WaitForRequests can return while the answer is
      // still paused or held.
      requests_.push_back(request);
    }
    cv_.notify_all();
    const Reply reply = pickReply(request);
    if (!writeReply(fd, reply, stop) || lower(request.Header("connection")) == "close") break;
  }
  {
    std::lock_guard lock(mu_);
    // Unregistered before the close: once closed, the number may be reused, and the destructor
    // would shut down an unrelated descriptor.
    connectionFds_.erase(std::find(connectionFds_.begin(), connectionFds_.end(), fd));
    --openConnections_;
  }
  ::close(fd);
  cv_.notify_all();
}

// Looks in a fixed order: the model's queue, its fixed reply, the handler, the default reply, then
// a 500 error. An exhausted queue falls through to the next source, and a handler hides the
// default reply.
Reply FakeModelServer::pickReply(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    const std::string model = request.Model();
    if (auto queue = queued_.find(model); queue != queued_.end() && !queue->second.empty()) {
      Reply reply = std::move(queue->second.front());
      queue->second.pop_front();
      return reply;
    }
    if (auto fixed = fixed_.find(model); fixed != fixed_.end()) return fixed->second;
    handler = handler_;
    if (!handler && defaultReply_) return *defaultReply_;
  }
  // Called on a copy without mu_ held, so a slow handler does not block other connections. It may
  // run on several threads at once.
  if (handler) return handler(request);
  return ErrorReply(500, "no reply scripted for model \"" + request.Model() + "\"");
}

// Writes the answer. Returns false when the connection must close afterwards: a body framed by
// closing, a cut stream, or a client that left.
bool FakeModelServer::writeReply(int fd, const Reply& reply, std::stop_token stop) {
  if (reply.Drop) return false;
  std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " + reasonPhrase(reply.Status) +
                     "\r\nContent-Type: " + reply.ContentType + "\r\nCache-Control: no-cache\r\n";
  for (const auto& [name, value] : reply.ExtraHeaders) head += name + ": " + value + "\r\n";
  head += reply.Chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!sendAll(fd, head)) return false;
  for (const Part& part : reply.Parts) {
    if (!waitPart(fd, part, stop)) return false;
    if (part.Bytes.empty()) continue;  // An empty chunk would end the body.
    if (reply.Chunked) {
      char size[32];
      // The size is in hexadecimal, as chunked encoding requires: a part of 26 bytes is preceded
      // by "1a".
      std::snprintf(size, sizeof(size), "%zx\r\n", part.Bytes.size());
      if (!sendAll(fd, size + part.Bytes + "\r\n")) return false;
    } else if (!sendAll(fd, part.Bytes)) {
      return false;
    }
  }
  if (reply.Cut || !reply.Chunked) return false;
  return sendAll(fd, "0\r\n\r\n");
}

// Waits out a part's pause or hold. Returns false when the server stops or the client leaves.
bool FakeModelServer::waitPart(int fd, const Part& part, std::stop_token stop) {
  const auto pauseEnd = Clock::now() + part.PauseBefore;
  while (Clock::now() < pauseEnd) {
    if (stop.stop_requested()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(pauseEnd - Clock::now());
    // Waits in steps of 1 to 20 ms: a 50 ms pause takes about 20, 20 and 10. The lower bound stops
    // a remainder under 1 ms from rounding to 0 and spinning.
    if (!peerStillThere(fd, std::clamp(left, std::chrono::milliseconds(1), kPollStep))) {
      return false;
    }
  }
  if (!part.Hold) return true;
  {
    std::lock_guard lock(mu_);
    ++holding_;
  }
  cv_.notify_all();
  const auto holdEnd = Clock::now() + kMaxHold;
  while (Clock::now() < holdEnd) {
    {
      std::lock_guard lock(mu_);
      if (released_) return true;
    }
    if (stop.stop_requested() || !peerStillThere(fd, kPollStep)) return false;
  }
  // A hold that outlasts kMaxHold ends as if released, and the part is sent.
  return true;
}

}  // namespace corvane::testing

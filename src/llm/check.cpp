/*
 * Sends one chat request under a time limit and turns its outcome into a result with timings or an
 * error and a hint. A watchdog thread and the caller's stop token both act on a single stop
 * source, whose token the request runs under. Once the request returns, the watchdog is ended
 * first, because whether the limit passed decides how the reply is read. Other failures are
 * matched by their error text to pick the hint.
 */
#include "llm/check.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::llm {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so a piece arriving after 0.9 ms is recorded as 0.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The first `count` characters of UTF-8 `text`, never cutting one in two.
std::string firstCharacters(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; end < text.size() && seen < count; ++seen) {
    // Steps over a lead byte, then over its continuation bytes (10xxxxxx). With count 1, a text
    // starting with a two-byte character ends at 2, not 1.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

// Whole seconds are shortened: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string limitText(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Stops `stop` when `limit` passes before Done() is called.
class Watchdog {
 public:
  Watchdog(std::stop_source stop, std::chrono::milliseconds limit)
      : thread_([this, stop, limit]() mutable {
          std::unique_lock<std::mutex> lock(mu_);
          // The predicate covers a Done() that ran before this wait began, and spurious wakeups;
          // false means the limit passed with done_ still unset.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            stop.request_stop();
          }
        }) {}
  // Joins even when the request throws; destroying a joinable thread would end the program.
  ~Watchdog() { Done(); }

  // Ends the watch; returns whether the limit had passed.
  bool Done() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The join makes the unlocked read of fired_ below sound, and joinable() lets the destructor
    // call Done() a second time.
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;   // Guarded by mu_.
  bool fired_ = false;  // Guarded by mu_ until the thread is joined.
  std::thread thread_;  // Last: started once the members above exist.
};

}  // namespace

bool KeyIsSet(std::string_view variable) {
  if (variable.empty()) return false;
  // A string_view need not end in a null byte, which getenv requires, hence the copy.
  const char* value = std::getenv(std::string(variable).c_str());
  return value != nullptr && value[0] != '\0';
}

std::string CheckHint(std::string_view error, const KeyInfo& key, std::string_view model) {
  const std::string unset = key.Set || key.Variable.empty()
                                ? ""
                                : " (" + key.Variable + " is not set where the server runs)";
  // The first match wins, so specific statuses come before the general "HTTP " test near the end.
  if (contains(error, "HTTP 401") || contains(error, "HTTP 403")) {
    return "The service refused the key: check that " + key.Variable +
           " holds a valid key for this service" + unset + ".";
  }
  if (contains(error, "HTTP 404")) {
    return "Model not found, or no chat endpoint at this address: check the model name \"" +
           std::string(model) +
           "\" and that base_url ends with the API's version path, such as /v1.";
  }
  if (contains(error, "HTTP 429")) {
    return "The service is limiting requests or the account has no credit left: try again later or "
           "check the account.";
  }
  if (contains(error, "HTTP 5")) return "The service failed on its side: try again later.";
  if (contains(error, "unsupported URL scheme")) {
    return "base_url must begin with http:// or https://.";
  }
  if (contains(error, "Could not resolve")) {
    return "Host unreachable: its name does not resolve; check base_url.";
  }
  // Tested before the connection words below, since a text such as "SSL connect error" contains
  // "connect" too.
  if (contains(error, "SSL") || contains(error, "certificate")) {
    return "The secure connection failed: check that base_url uses the scheme the service speaks.";
  }
  if (contains(error, "connect") || contains(error, "Connection") || contains(error, "timed out") ||
      contains(error, "no answer for")) {
    return "Host unreachable: check base_url and that the service is running there.";
  }
  if (contains(error, "HTTP ")) {
    return "The service refused the request: see its message above.";
  }
  return "The request failed: see the error above.";
}

CheckResult CheckConnection(const Client& client, const KeyInfo& key,
                            std::chrono::milliseconds limit, std::stop_token ctx) {
  CheckResult out;
  out.Model = client.Model();
  std::stop_source stop;
  // Stopping through ctx leaves the watchdog's fired_ unset, so it is not reported as lateness.
  std::stop_callback forward(ctx, [&stop] { stop.request_stop(); });
  const Clock::time_point start = Clock::now();
  bool anyText = false;
  Watchdog watchdog(stop, limit);
  // One request: the check tells what the service answers now, not after the waits of retries.
  Result<std::string> reply = client.SingleAttempt().Stream(
      stop.get_token(), {NewMsg("user", std::string(kCheckPrompt))}, [&](std::string_view piece) {
        if (anyText || piece.empty()) return;
        anyText = true;
        out.FirstPieceMs = msSince(start);
      });
  // Once this returns, the limit can no longer fire.
  const bool late = watchdog.Done();
  out.TotalMs = msSince(start);
  // Checked before the reply itself: a stream stopped after its first piece still returns the
  // partial text as a success.
  if (late) {
    out.Error = reply ? "no complete answer within " + limitText(limit)
                      : reply.error().Message + " (no answer within " + limitText(limit) + ")";
    out.Hint = anyText ? "The service answers, but too slowly for a chat: try a smaller model."
                       : "Host unreachable or not answering: check base_url and that the service "
                         "is running there.";
    return out;
  }
  // A stream without any text fails as an empty reply; it says the most about the endpoint.
  const bool noText = reply ? reply->empty() : reply.error().Message == "llm stream: empty reply";
  // The empty-reply case is recognised by the client's exact message; if that wording changed, it
  // would end here with a general hint.
  if (!reply && !noText) {
    out.Error = reply.error().Message;
    out.Hint = CheckHint(out.Error, key, out.Model);
    return out;
  }
  if (noText) {
    out.Error = "the service answered, but no reply text arrived";
    out.Hint =
        "Not an OpenAI-compatible endpoint: base_url should be the API's base (often ending in "
        "/v1), not a web page.";
    return out;
  }
  out.Ok = true;
  out.Reply = firstCharacters(*reply, kMaxCheckReply);
  return out;
}

}  // namespace corvane::llm

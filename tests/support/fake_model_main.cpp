// corvane-fake-model: the fake chat-completion service of the tests as a program, for demos and
// browser tests. Serves on 127.0.0.1 only.
//
//   corvane-fake-model --script replies.json [--port N]
//
// --port 0 (the default) binds an ephemeral port; the bound port is printed on standard output as
// one line. The program serves until SIGINT or SIGTERM.
//
// The script is a JSON object with a list of rules; each request is answered by the first rule
// that matches it, or by a 500 error when none does:
//
//   {"rules": [
//     {"model": "master-model", "contains": "hello", "pieces": ["Hi", " there"], "delay_ms": 50},
//     {"system_contains": "reviewer", "pieces": ["Looks good."]},
//     {"model": "flaky", "status": 429, "error": "rate limited", "retry_after": "2", "times": 1},
//     {"contains": "break", "pieces": ["half a "], "cut": true},
//     {"pieces": ["Default reply."]}
//   ]}
//
// Matching keys (all optional; a rule without any matches every request):
//   "model"            the request's model, exactly;
//   "contains"         a substring of the last message whose role is "user";
//   "system_contains"  a substring of the system message;
//   "times"            the rule answers only that many requests, then no longer matches.
// Answer keys:
//   "pieces"    the reply, streamed as a role chunk, one chunk per piece, a finish chunk, [DONE];
//   "delay_ms"  a pause before each piece;
//   "cut"       drop the connection after the pieces, without [DONE];
//   "status"    with "error": an HTTP error answer with that status and message instead;
//   "retry_after"  with "status": the Retry-After header of that answer;
//   "usage"     {"prompt_tokens": N, "completion_tokens": M}: sent in a final chunk with empty
//               choices before [DONE], as services asked for usage do.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_model_server.h"

namespace {

using corvane::testing::RecordedRequest;
using corvane::testing::Reply;
using nlohmann::json;

std::string textOf(const json& rule, const char* key) {
  return rule.contains(key) && rule[key].is_string() ? rule[key].get<std::string>() : "";
}

bool matches(const json& rule, const RecordedRequest& request) {
  const std::string model = textOf(rule, "model");
  const std::string contains = textOf(rule, "contains");
  const std::string system = textOf(rule, "system_contains");
  if (!model.empty() && request.Model() != model) return false;
  if (!contains.empty() && request.LastUserMessage().find(contains) == std::string::npos) {
    return false;
  }
  return system.empty() || request.SystemPrompt().find(system) != std::string::npos;
}

Reply replyOf(const json& rule) {
  if (rule.contains("status") && rule["status"].is_number_integer()) {
    const std::string retryAfter = textOf(rule, "retry_after");
    if (!retryAfter.empty()) {
      return corvane::testing::RetryAfterReply(rule["status"].get<int>(), textOf(rule, "error"),
                                               retryAfter);
    }
    return corvane::testing::ErrorReply(rule["status"].get<int>(), textOf(rule, "error"));
  }
  std::vector<std::string> pieces;
  if (rule.contains("pieces") && rule["pieces"].is_array()) {
    for (const json& piece : rule["pieces"]) {
      if (piece.is_string()) pieces.push_back(piece.get<std::string>());
    }
  }
  if (rule.value("cut", false)) return corvane::testing::CutReply(std::move(pieces));
  const int delay = rule.contains("delay_ms") && rule["delay_ms"].is_number_integer()
                        ? rule["delay_ms"].get<int>()
                        : 0;
  Reply reply = corvane::testing::StreamReply(std::move(pieces), std::chrono::milliseconds(delay));
  if (rule.contains("usage") && rule["usage"].is_object()) {
    const json& usage = rule["usage"];
    reply.Parts.insert(reply.Parts.end() - 1,
                       {corvane::testing::UsageEvent(corvane::testing::UsageObject(
                           usage.value("prompt_tokens", 0), usage.value("completion_tokens", 0)))});
  }
  return reply;
}

int usage() {
  std::cerr << "usage: corvane-fake-model --script FILE [--port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scriptPath;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--script") == 0) {
      scriptPath = argv[i + 1];
    } else if (std::strcmp(argv[i], "--port") == 0) {
      port = std::atoi(argv[i + 1]);
    } else {
      return usage();
    }
  }
  if (scriptPath.empty() || argc % 2 == 0) return usage();
  std::ifstream file(scriptPath);
  std::stringstream text;
  text << file.rdbuf();
  const json script = json::parse(text.str(), nullptr, false);
  if (!file || script.is_discarded() || !script.contains("rules") || !script["rules"].is_array()) {
    std::cerr << "corvane-fake-model: " << scriptPath << ": not a JSON object with \"rules\"\n";
    return 2;
  }

  // Block the signals before any thread starts, so that only sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  corvane::testing::FakeModelServer server(port);
  const json rules = script["rules"];
  // How many more requests each rule with "times" answers; requests may come on several threads.
  auto left = std::make_shared<std::vector<int>>();
  for (const json& rule : rules) {
    left->push_back(rule.is_object() && rule.contains("times") && rule["times"].is_number_integer()
                        ? rule["times"].get<int>()
                        : -1);
  }
  auto mu = std::make_shared<std::mutex>();
  server.SetHandler([rules, left, mu](const RecordedRequest& request) {
    std::lock_guard<std::mutex> guard(*mu);
    for (size_t i = 0; i < rules.size(); ++i) {
      const json& rule = rules[i];
      if (!rule.is_object() || (*left)[i] == 0 || !matches(rule, request)) continue;
      if ((*left)[i] > 0) --(*left)[i];
      return replyOf(rule);
    }
    return corvane::testing::ErrorReply(500, "no rule matches this request");
  });
  std::cout << server.Port() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}

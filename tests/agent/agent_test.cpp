/*
 * Checks how an agent is loaded from a directory, how its prompt is put together and what it sends
 * to a model. The fixture writes real files into a temporary directory and loads them, so parsing,
 * defaults and file errors are exercised together. Tests that talk to a model point base_url at a
 * local fake server and compare the recorded requests with the expected bodies or headers. Several
 * tests change files after loading, which separates what an agent keeps from what it reads again.
 */
#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_model_server.h"
#include "support/fs.h"
#include "support/temp_dir.h"
#include "support/test_matchers.h"

namespace corvane::agent {
namespace {

using ::testing::StartsWith;

class AgentTest : public ::testing::Test {
 protected:
  // Writes `agentMd` as AGENT.md of the agent directory "a" and loads it.
  Result<Agent> loadWith(std::string_view agentMd) {
    // Replaces the AGENT.md of an earlier call but leaves other files in "a" alone, so a test can
    // add SOUL.md or memory files before loading.
    tmp_.Write("a/AGENT.md", agentMd);
    return Load(tmp_.Join("a"));
  }
  Agent mustLoad(std::string_view agentMd) {
    Result<Agent> agent = loadWith(agentMd);
    // An EXPECT because gtest's ASSERT macros work only in functions that return void. The
    // streamed message is evaluated on failure alone, so error() is not called on a loaded agent.
    EXPECT_TRUE(agent.has_value()) << agent.error().Message;
    return std::move(*agent);
  }

  testing::TempDir tmp_;
};

constexpr std::string_view kMinimal = "---\nname: helper\n---\n";

TEST_F(AgentTest, OnlyAgentMdLoadsWithTheDefaults) {
  const Agent agent = mustLoad(kMinimal);
  EXPECT_EQ(agent.Config().Name, "helper");
  EXPECT_EQ(agent.Config().Provider, "deepseek");
  EXPECT_EQ(agent.Config().APIKeyEnv, "DEEPSEEK_API_KEY");
  EXPECT_EQ(agent.Config().Model, "");
  EXPECT_EQ(agent.Config().BaseURL, "");
  // The config keeps the empty model as written; the default model name shows up in the client
  // instead.
  EXPECT_EQ(agent.Client().Model(), "deepseek-chat");
  EXPECT_EQ(agent.Client().Endpoint(), "https://api.deepseek.com/v1");
  EXPECT_EQ(agent.Soul(), "");
  EXPECT_EQ(agent.Dir(), tmp_.Join("a"));
  // The blank line before the context is written even when the soul is empty, while an empty
  // context adds nothing at all.
  EXPECT_EQ(agent.BuildSystemPrompt("X"), "\n\nX");
  EXPECT_EQ(agent.BuildSystemPrompt(""), "");
}

TEST_F(AgentTest, AllKeysFillTheConfig) {
  const Agent agent = mustLoad(
      "---\nname: dev\ndescription: writes code\nprovider: ollama\nmodel: llama3\n"
      "base_url: http://127.0.0.1:1/v1\napi_key_env: MY_KEY\nskills:\n  - review\n  - test\n"
      "---\n# Body\n");
  const Config& config = agent.Config();
  EXPECT_EQ(config.Description, "writes code");
  EXPECT_EQ(config.Provider, "ollama");
  EXPECT_EQ(config.Model, "llama3");
  EXPECT_EQ(config.BaseURL, "http://127.0.0.1:1/v1");
  EXPECT_EQ(config.APIKeyEnv, "MY_KEY");
  EXPECT_EQ(config.Skills, (std::vector<std::string>{"review", "test"}));
  // An explicit base_url takes the place of the provider's own endpoint, and the client keeps it
  // unchanged.
  EXPECT_EQ(agent.Client().Endpoint(), "http://127.0.0.1:1/v1");
  EXPECT_EQ(agent.Client().Model(), "llama3");
}

TEST_F(AgentTest, SkillsChangeNothingInThePrompt) {
  tmp_.Write("a/SOUL.md", "soul");
  const Agent with = mustLoad("---\nname: x\nskills: [a, b]\n---\n");
  // `with` has already been loaded, so rewriting AGENT.md does not alter its skills. Both agents
  // then build prompts from the same directory, leaving the skills as the one difference.
  tmp_.Write("a/AGENT.md", "---\nname: x\n---\n");
  Result<Agent> without = Load(tmp_.Join("a"));
  ASSERT_OK(without);
  EXPECT_EQ(with.BuildSystemPrompt("ctx"), without->BuildSystemPrompt("ctx"));
}

TEST_F(AgentTest, LoadFailures) {
  struct Case {
    std::string_view Name;
    std::string_view AgentMd;
    std::string_view Want;
    // False where the end of the message comes from deeper in the parser: the test then pins the
    // prefix and checks that some detail follows it.
    bool Exact = true;
  };
  const std::vector<Case> cases = {
      {"no front matter", "# Just text\n", "parse AGENT.md: missing frontmatter"},
      {"one marker", "---\nname: a\n", "parse AGENT.md: invalid frontmatter"},
      {"broken yaml", "---\nname: [a\n---\n", "parse AGENT.md: yaml-cpp", false},
      {"skills is text", "---\nskills: review\n---\n", "parse AGENT.md: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<Agent> agent = loadWith(c.AgentMd);
    ASSERT_FALSE(agent.has_value());
    if (c.Exact) {
      EXPECT_EQ(agent.error().Message, c.Want);
    } else {
      EXPECT_THAT(agent.error().Message, StartsWith(std::string(c.Want)));
      EXPECT_GT(agent.error().Message.size(), c.Want.size());
    }
  }
}

TEST_F(AgentTest, MissingAgentMdGivesTheFileSystemErrorUnchanged) {
  tmp_.MakeDir("empty");
  Result<Agent> agent = Load(tmp_.Join("empty"));
  ASSERT_FALSE(agent.has_value());
  // Reading the same path directly supplies the expected text, so the test does not depend on the
  // system's wording. Equality also shows that no "parse AGENT.md" context was put in front.
  Result<std::string> read = ReadFile(tmp_.Join("empty/AGENT.md"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(agent.error().Message, read.error().Message);
  EXPECT_EQ(agent.error().Kind, ErrorKind::kNotFound);
}

TEST_F(AgentTest, UnreadableSoulIsEmpty) {
  // A directory under the file's name makes the read fail even for a privileged account, which
  // permission bits would not.
  tmp_.MakeDir("a/SOUL.md");
  const Agent agent = mustLoad(kMinimal);
  EXPECT_EQ(agent.Soul(), "");
}

TEST_F(AgentTest, DirIsKeptAsPassed) {
  tmp_.Write("a/AGENT.md", kMinimal);
  // The "/./" and the final slash would both disappear if the path were normalised.
  const std::string dir = tmp_.Path() + "/./a/";
  Result<Agent> agent = Load(dir);
  ASSERT_OK(agent);
  EXPECT_EQ(agent->Dir(), dir);
}

TEST_F(AgentTest, PromptAssemblyToTheByte) {
  struct Case {
    std::string_view Name;
    std::string_view Soul;  // "-": no SOUL.md.
    std::vector<std::pair<std::string, std::string>> Memory;
    std::string_view Extra;
    std::string_view Want;
  };
  // Each memory file is followed by one added line break. So "A\n" becomes "A\n\n" inside the
  // tags, and an empty file still produces a memory section holding one empty line, whereas having
  // no files produces no section.
  const std::vector<Case> cases = {
      {"soul memory context", "S", {{"2024-01.md", "A"}}, "X", "S\n\n<memory>\nA\n</memory>\n\nX"},
      {"soul only", "You are S.\n", {}, "", "You are S.\n"},
      {"soul and context", "S", {}, "X", "S\n\nX"},
      {"empty soul with memory", "-", {{"m.md", "A\n"}}, "", "\n\n<memory>\nA\n\n</memory>"},
      {"empty memory file", "S", {{"m.md", ""}}, "", "S\n\n<memory>\n\n</memory>"},
      {"context unchanged",
       "",
       {},
       "<user_info>\n  <name>a&b</name>\n</user_info>",
       "\n\n<user_info>\n  <name>a&b</name>\n</user_info>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh directory for each case keeps one case's soul and memory files out of the next.
    testing::TempDir tmp;
    tmp.Write("AGENT.md", kMinimal);
    // "-" leaves the file out, while "" writes an empty one; the prompt begins with the same blank
    // line in both cases.
    if (c.Soul != "-") tmp.Write("SOUL.md", c.Soul);
    for (const auto& [name, content] : c.Memory) tmp.Write("memory/" + name, content);
    Result<Agent> agent = Load(tmp.Path());
    ASSERT_OK(agent);
    EXPECT_EQ(agent->BuildSystemPrompt(c.Extra), c.Want);
  }
}

TEST_F(AgentTest, MemoryJoinsMarkdownFilesInByteOrder) {
  tmp_.Write("a/memory/2024-02.md", "B\n");
  tmp_.Write("a/memory/2024-01.md", "A");
  tmp_.Write("a/memory/notes.txt", "ignored");
  tmp_.Write("a/memory/NOTES.MD", "ignored: the suffix test is case-sensitive");
  tmp_.Write("a/memory/Zeta.md", "Z");
  tmp_.MakeDir("a/memory/folder.md");  // Counts, but cannot be read.
  tmp_.Write("a/memory/folder.md/inside.md", "never read");
  const Agent agent = mustLoad(kMinimal);
  // By bytes, digits sort before capitals and capitals before small letters, so the order is
  // 2024-01, 2024-02, Zeta, folder. Their parts are "A\n", "B\n\n", "Z\n" and, for the unreadable
  // folder, a lone "\n". A locale-aware sort would put folder before Zeta.
  EXPECT_EQ(agent.Memory(), "A\nB\n\nZ\n\n");
}

TEST_F(AgentTest, MemoryIsReadAfreshAndSaved) {
  // Loaded before any memory exists and never reloaded, so the later results can only come from
  // reading the directory at each call.
  const Agent agent = mustLoad(kMinimal);
  EXPECT_EQ(agent.Memory(), "");
  EXPECT_EQ(agent.BuildSystemPrompt(""), "");
  // There is no memory directory yet, so saving has to create it.
  ASSERT_OK(agent.SaveMemory("2024-05.md", "## 2024-05-01\nlearned\n"));
  EXPECT_EQ(tmp_.Read("a/memory/2024-05.md"), "## 2024-05-01\nlearned\n");
  EXPECT_EQ(agent.BuildSystemPrompt(""), "\n\n<memory>\n## 2024-05-01\nlearned\n\n</memory>");
  // Saving under the same name replaces the content; appending would leave the earlier heading in
  // the result.
  ASSERT_OK(agent.SaveMemory("2024-05.md", "replaced"));
  EXPECT_EQ(agent.Memory(), "replaced\n");
}

TEST_F(AgentTest, SaveMemoryFailures) {
  const Agent agent = mustLoad(kMinimal);
  EXPECT_FALSE(agent.SaveMemory("../AGENT.md", "overwritten").has_value());
  EXPECT_FALSE(agent.SaveMemory("", "x").has_value());
  // The refused name pointed at this file, so its unchanged content shows that the refusal came
  // before any write.
  EXPECT_EQ(tmp_.Read("a/AGENT.md"), kMinimal);
  // This failure comes from the file system: the name is acceptable, but no directory can be made
  // where a regular file stands.
  tmp_.Write("a/memory", "a regular file where the memory directory belongs");
  EXPECT_FALSE(agent.SaveMemory("2024-05.md", "x").has_value());
}

TEST_F(AgentTest, ChatStreamsExactlyTheGivenMessages) {
  testing::FakeModelServer fake;
  fake.SetReply("agent-model", testing::StreamReply({"Hi", " there"}));
  // The soul is there to be left out: the request body below holds the user message and no system
  // message.
  tmp_.Write("a/SOUL.md", "a soul that Chat does not add");
  const Agent agent =
      mustLoad("---\nname: a\nprovider: openai\nmodel: agent-model\nbase_url: " + fake.BaseURL() +
               "\n---\n");
  std::string seen;
  Result<std::string> reply =
      agent.Chat({}, {llm::NewMsg("user", "hello")}, [&](std::string_view p) { seen += p; });
  ASSERT_OK(reply);
  EXPECT_EQ(*reply, "Hi there");
  // The callback's pieces, joined in order, must equal the returned reply.
  EXPECT_EQ(seen, "Hi there");
  ASSERT_EQ(fake.RequestCount(), 1u);
  EXPECT_EQ(fake.Requests()[0].Body,
            R"({"model":"agent-model","messages":[{"role":"user","content":"hello"}],)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
}

TEST_F(AgentTest, RetriesUsageAndPricesComeFromTheFrontMatter) {
  testing::FakeModelServer fake;
  fake.SetReply("m", testing::ErrorReply(503, "busy"));
  const Agent agent =
      mustLoad("---\nname: a\nprovider: openai\nmodel: m\nbase_url: " + fake.BaseURL() +
               "\nmax_retries: 0\nusage: false\nprice_input: 0.27\n"
               "price_output: 1.1\nprice_cached_input: 0.07\n---\n");
  const llm::Completion out = agent.Complete({}, {llm::NewMsg("user", "hi")}, nullptr, nullptr);
  ASSERT_FALSE(out.Reply.has_value());
  // With max_retries at 0 the 503 is final: one attempt in total, and one request at the server.
  EXPECT_EQ(out.Attempts, 1);
  ASSERT_EQ(fake.RequestCount(), 1u);
  // `usage: false` removes the stream_options object that the default request in the test above
  // carries.
  EXPECT_EQ(fake.Requests()[0].Body,
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})");
  // Prices are held as whole millionths, which avoids floating-point rounding: 0.27 becomes 270000
  // and 1.1 becomes 1100000.
  EXPECT_EQ(agent.Prices().Input, 270000);
  EXPECT_EQ(agent.Prices().Output, 1100000);
  EXPECT_EQ(agent.Prices().CachedInput, 70000);
  EXPECT_FALSE(mustLoad(kMinimal).Prices().Priced());
}

TEST_F(AgentTest, UnusableRetryUsageOrPriceValuesFailTheLoad) {
  // 11 and -1 lie just outside the allowed range. 1e-3 is refused for its exponent form, although
  // 0.001 would be 1000 millionths, and 0.0000001 is finer than one millionth.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"max_retries: 11",
       "parse AGENT.md: max_retries: want a whole number from 0 to 10, got \"11\""},
      {"max_retries: -1",
       "parse AGENT.md: max_retries: want a whole number from 0 to 10, got \"-1\""},
      {"max_retries: two",
       "parse AGENT.md: max_retries: want a whole number from 0 to 10, got \"two\""},
      {"usage: maybe", "parse AGENT.md: usage: want true or false, got \"maybe\""},
      {"price_input: 1e-3", "parse AGENT.md: price_input: want a plain number"},
      {"price_output: -2", "parse AGENT.md: price_output: want a plain number"},
      {"price_cached_input: 0.0000001", "parse AGENT.md: price_cached_input: want a plain number"},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    Result<Agent> agent = loadWith("---\nname: a\n" + line + "\n---\n");
    ASSERT_FALSE(agent.has_value());
    EXPECT_THAT(agent.error().Message, StartsWith(want));
  }
}

// The gate sees the config with its defaults; a held agent sends nothing and carries no key,
// while the same agent let through sends its key.
TEST_F(AgentTest, HeldAgentSendsNothingAndCarriesNoKey) {
  ::setenv("CORVANE_AGENT_TEST_KEY", "sk-agent-test-value", 1);
  testing::FakeModelServer fake;
  fake.SetDefaultReply(testing::StreamReply({"ok"}));
  tmp_.Write("a/AGENT.md", "---\nname: a\nbase_url: " + fake.BaseURL() +
                               "\napi_key_env: CORVANE_AGENT_TEST_KEY\n---\n");
  // Copies of the configs the gate receives, which also count its calls: one load asks once.
  std::vector<Config> seen;
  Gate hold = [&seen](const std::string& dir, const Config& config) -> std::optional<std::string> {
    seen.push_back(config);
    return "held " + dir;
  };
  Result<Agent> held = Load(tmp_.Join("a"), hold);
  ASSERT_OK(held);
  ASSERT_EQ(seen.size(), 1u);
  // The front matter names no provider, so this value shows that defaults were filled in before
  // the gate was asked.
  EXPECT_EQ(seen[0].Provider, "deepseek");
  EXPECT_EQ(seen[0].APIKeyEnv, "CORVANE_AGENT_TEST_KEY");
  EXPECT_EQ(held->Held(), "held " + tmp_.Join("a"));
  Result<std::string> reply = held->Chat({}, {llm::NewMsg("user", "hi")}, nullptr);
  ASSERT_FALSE(reply);
  // The gate's text becomes the error of Chat word for word, so a caller can show the reason for
  // the hold.
  EXPECT_EQ(reply.error().Message, "held " + tmp_.Join("a"));
  EXPECT_EQ(fake.RequestCount(), 0u);
  // Its client, driven directly, shows that the key was never taken in.
  ASSERT_OK(held->Client().Stream({}, {llm::NewMsg("user", "hi")}, nullptr));
  ASSERT_EQ(fake.RequestCount(), 1u);
  EXPECT_EQ(fake.Requests()[0].Header("authorization"), "Bearer absent");

  // An empty optional lets the agent through. The file and the environment variable are the same
  // as for the held load, so the gate alone accounts for the different header.
  Result<Agent> passed = Load(tmp_.Join("a"), [](const std::string&, const Config&) {
    return std::optional<std::string>();
  });
  ASSERT_OK(passed);
  EXPECT_EQ(passed->Held(), std::nullopt);
  ASSERT_OK(passed->Chat({}, {llm::NewMsg("user", "hi")}, nullptr));
  ASSERT_EQ(fake.RequestCount(), 2u);
  // Index 1, because the held agent's client made the first recorded request.
  EXPECT_EQ(fake.Requests()[1].Header("authorization"), "Bearer sk-agent-test-value");
  ::unsetenv("CORVANE_AGENT_TEST_KEY");
}

TEST_F(AgentTest, OneAgentServesSeveralThreadsAtOnce) {
  testing::FakeModelServer fake;
  // Echoing each caller's own message makes a mix-up visible: a reply delivered to the wrong
  // thread would carry another number.
  fake.SetHandler([](const testing::RecordedRequest& request) {
    return testing::StreamReply({"re: ", request.LastUserMessage()}, std::chrono::milliseconds(1));
  });
  tmp_.Write("a/SOUL.md", "S");
  tmp_.Write("a/memory/2024-01.md", "M");
  const Agent agent = mustLoad("---\nname: a\nmodel: m\nbase_url: " + fake.BaseURL() + "\n---\n");
  constexpr int kThreads = 6;
  // Sized before the threads start, so each thread writes its own elements and the vectors never
  // reallocate; no lock is needed.
  std::vector<std::string> replies(kThreads), prompts(kThreads);
  {
    // std::jthread joins when destroyed, so leaving this block waits for all the threads before
    // the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // `i` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        prompts[i] = agent.BuildSystemPrompt("ctx");
        Result<std::string> reply =
            agent.Chat({}, {llm::NewMsg("user", std::to_string(i))}, nullptr);
        // An error's message is stored in place of the reply, so a failed call shows its cause in
        // the comparison below.
        replies[i] = reply ? *reply : reply.error().Message;
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(replies[i], "re: " + std::to_string(i));
    EXPECT_EQ(prompts[i], "S\n\n<memory>\nM\n</memory>\n\nctx");
  }
}

}  // namespace
}  // namespace corvane::agent

// Start-up of the real process: configuration, data directories, the two log lines, exit 1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_model_server.h"
#include "support/fs.h"
#include "support/private_network.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/test_matchers.h"
#include "support/tls_client.h"
#include "support/ws_client.h"

namespace corvane {
namespace {

// The server run as a child process in a directory of its own, its standard error in a file.
class Child {
 public:
  // Forks and returns at once, without waiting for the server to come up, so callers poll Lines or
  // a connection first. The directory is kept by reference and must outlive this object.
  Child(const testing::TempDir& dir, std::vector<std::string> env) : dir_(dir) {
    std::string errPath = dir.Join("stderr.txt");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Truncating the file lets several children use one directory in turn, each starting with an
      // empty log.
      int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Status 127 marks a failed set-up or exec, which the tests cannot confuse with the 0 or 1
      // they expect from the server.
      if (fd < 0 || ::dup2(fd, 2) < 0 || ::chdir(dir.Path().c_str()) != 0) ::_exit(127);
      // Settings inherited from the shell that runs the tests would change the outcome, so they
      // are removed before the test's own entries are added.
      for (const char* name : {"AGENTS_DIR", "SKILLS_DIR", "ROOMS_DIR", "USERS_DIR", "TEAMS_DIR",
                               "ADDR", "ACCESS_TOKEN", "TLS_CERT", "TLS_KEY"}) {
        ::unsetenv(name);
      }
      // putenv stores the pointer instead of copying the text. The strings stay alive in the
      // child's copy of memory until execl has taken over the environment.
      for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
      ::execl(CORVANE_SERVER_BINARY, CORVANE_SERVER_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    // Once the child has been reaped its pid may belong to another process, so a kill is sent only
    // if WaitExit has not collected it.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Waits for the exit; returns the exit status, or -1 when the process is still running after
  // the deadline.
  int WaitExit() {
    int code = -1;
    testing::WaitUntil([&] {
      int status = 0;
      // WNOHANG makes each poll return at once, with 0 while the child runs. A successful call
      // also reaps it and uses up the status, so WaitExit is meant to be called once per child.
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      exited_ = true;
      // A death by signal becomes 128 plus its number, for example 137 for SIGKILL (9), and so
      // cannot pass for an ordinary exit with 1.
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    });
    return code;
  }

  void Signal(int signal) { ::kill(pid_, signal); }

  bool Running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // Reads the whole file anew on each call, so a poll sees what was added since. A last line still
  // lacking its newline is counted too.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(dir_.Read("stderr.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  const testing::TempDir& dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// "YYYY/MM/DD HH:MM:SS <text>".
void expectLogLine(const std::string& line, const std::string& text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(line, prefix)) << line;
  EXPECT_EQ(line.size() > 20 ? line.substr(20) : "", text);
}

// Holds 127.0.0.1:<port> open, so that the server cannot listen there.
class TakenPort {
 public:
  // The address is zeroed, so bind is asked for port 0 and the kernel chooses a free one;
  // getsockname then reports which, in network byte order.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(StartupTest, MalformedAddressCreatesDirectoriesLogsTwoLinesAndExits1) {
  testing::TempDir dir;
  // The malformed address makes the process end by itself. The empty ROOMS_DIR counts as unset,
  // since the default "rooms" is expected below.
  Child child(dir, {"ADDR=bogus", "ROOMS_DIR="});
  ASSERT_EQ(child.WaitExit(), 1);
  // The directories exist although the start fails, so they must be made before the address is
  // examined.
  for (const char* name : {"agents", "skills", "rooms", "users", "teams"}) {
    EXPECT_TRUE(IsDirectory(dir.Join(name))) << name;
  }
  std::vector<std::string> lines = child.Lines();
  ASSERT_EQ(lines.size(), 2u);
  expectLogLine(lines[0], "corvane server starting on bogus");
  expectLogLine(lines[1], "listen tcp: address bogus: missing port in address");
}

TEST(StartupTest, DirectoriesFromTheEnvironmentWithParents) {
  testing::TempDir dir;
  // One parent exists already and holds a file, while "a/b" and "r" are missing. Missing levels
  // must be created and the existing content left alone.
  dir.Write("a/keep.txt", "kept");
  Child child(dir, {"ADDR=bogus", "AGENTS_DIR=a/b/agents", "SKILLS_DIR=s", "ROOMS_DIR=r/rooms",
                    "USERS_DIR=u", "TEAMS_DIR=t"});
  ASSERT_EQ(child.WaitExit(), 1);
  for (const char* name : {"a/b/agents", "s", "r/rooms", "u", "t"}) {
    EXPECT_TRUE(IsDirectory(dir.Join(name))) << name;
  }
  // A configured directory replaces the default; it must not be created in addition.
  EXPECT_FALSE(PathExists(dir.Join("agents")));
  EXPECT_EQ(dir.Read("a/keep.txt"), "kept");
}

TEST(StartupTest, TakenPortLogsTheListenerErrorAndExits1) {
  TakenPort taken;
  struct Case {
    std::string Addr;
    std::string Error;
  };
  std::string port = std::to_string(taken.Port());
  // The error repeats the address as configured: ":8080" would be reported as "listen tcp :8080",
  // without the loopback address it stands for.
  const Case cases[] = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      // An empty host binds the loopback address, which is taken.
      {":" + port, "listen tcp :" + port + ": bind: address already in use"},
      {"localhost:" + port, "listen tcp localhost:" + port + ": bind: address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Addr);
    // A new directory for each case gives each server its own log and data.
    testing::TempDir dir;
    Child child(dir, {"ADDR=" + c.Addr});
    ASSERT_EQ(child.WaitExit(), 1);
    std::vector<std::string> lines = child.Lines();
    ASSERT_EQ(lines.size(), 2u);
    expectLogLine(lines[0], "corvane server starting on " + c.Addr);
    expectLogLine(lines[1], c.Error);
  }
}

// Runs the server with `args` and returns its exit status and standard output.
std::pair<int, std::string> runWith(const std::string& args) {
  std::string command = std::string(CORVANE_SERVER_BINARY) + " " + args + " 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {-1, ""};
  std::string text;
  char buf[4096];
  // fread returns 0 at the end of the output, which comes when the process closes its side; pclose
  // then waits for it and yields the status.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  int status = ::pclose(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(StartupTest, VersionAndHelpAnswerWithoutServing) {
  auto [versionStatus, version] = runWith("--version");
  EXPECT_EQ(versionStatus, 0);
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(corvane-server \d+\.\d+\.\d+\n)")))
      << version;

  auto [helpStatus, help] = runWith("--help");
  EXPECT_EQ(helpStatus, 0);
  // The blank after each name requires the name to end there, so a longer word that merely begins
  // with "ADDR" would not do.
  for (const char* variable :
       {"ADDR ", "AGENTS_DIR ", "SKILLS_DIR ", "ROOMS_DIR ", "USERS_DIR ", "TEAMS_DIR "}) {
    EXPECT_NE(help.find(variable), std::string::npos) << variable;
  }
  // The defaults are looked for with their quotation marks, which tells the value "agents" from
  // the same word in running text.
  for (const char* fallback :
       {"\":8080\"", "\"agents\"", "\"skills\"", "\"rooms\"", "\"users\"", "\"teams\""}) {
    EXPECT_NE(help.find(fallback), std::string::npos) << fallback;
  }
  // An unknown option has a status of its own, 2, and leaves standard output empty for anything
  // that reads it.
  auto [unknownStatus, unknown] = runWith("--bogus");
  EXPECT_EQ(unknownStatus, 2);
  EXPECT_EQ(unknown, "");
}

// A free loopback port, found by binding port 0 and letting it go again.
int freePort() {
  TakenPort taken;
  return taken.Port();
}

TEST(StartupTest, TermAndIntStopTheServerWithExit0) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    testing::TempDir dir;
    Child child(dir, {"ADDR=127.0.0.1:0"});
    // Signalling before the start line would race with start-up: a SIGTERM that meets its default
    // action ends the process, and WaitExit would give 128 + 15 = 143.
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::vector<std::string> lines = child.Lines();
      return lines.size() == 1 && lines[0].find("starting") != std::string::npos;
    }));
    child.Signal(signal);
    ASSERT_EQ(child.WaitExit(), 0);
    std::vector<std::string> lines = child.Lines();
    ASSERT_EQ(lines.size(), 2u);
    expectLogLine(lines[1], "server stopped");
  }
}

TEST(StartupTest, TermStopsARunningExchangeAndExits0) {
  // Declared before the child, so the model server outlives it and the held request stays open
  // throughout the shutdown.
  testing::FakeModelServer fake;
  testing::Reply held = testing::StreamReply({"never finished"});
  // Holding the first part keeps the reply from finishing, so the exchange is certainly in
  // progress when the signal arrives.
  held.Parts[0].Hold = true;
  fake.SetDefaultReply(held);
  testing::TempDir dir;
  dir.Write("agents/boss/AGENT.md",
            "---\nname: Boss\nprovider: openai\nmodel: m\nbase_url: " + fake.BaseURL() + "\n---\n");
  dir.Write("rooms/lab/room.md", "---\nname: lab\nmaster: boss\n---\n");
  // The test has to know the port to connect, and port 0 would leave it hidden in the child.
  const int port = freePort();
  Child child(dir, {"ADDR=127.0.0.1:" + std::to_string(port)});
  std::unique_ptr<testing::WsClient> ws;
  // The child may not be listening yet, so connecting is retried until one attempt succeeds.
  ASSERT_TRUE(testing::WaitUntil([&] {
    Result<std::unique_ptr<testing::WsClient>> connected =
        testing::WsClient::Connect(port, "/ws/lab");
    if (connected) ws = std::move(*connected);
    return connected.has_value();
  }));
  ASSERT_OK(ws->SendText(R"({"type":"user_message","content":"go"})"));
  // Sending the message only queues the work. This wait proves that the request has reached the
  // model before the server is stopped.
  ASSERT_TRUE(fake.WaitForHolding(1));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.WaitExit(), 0);
  // Released only after the exit, so the shutdown cannot have depended on the model finishing its
  // reply.
  fake.ReleaseHolds();
}

TEST(StartupTest, ServesUntilKilled) {
  testing::TempDir dir;
  Child child(dir, {"ADDR=127.0.0.1:0"});
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::vector<std::string> lines = child.Lines();
    return lines.size() == 1 && lines[0].find("starting") != std::string::npos;
  }));
  expectLogLine(child.Lines()[0], "corvane server starting on 127.0.0.1:0");
  // The process is still alive after start-up; the destructor of Child then ends it with SIGKILL.
  EXPECT_TRUE(child.Running());
  EXPECT_TRUE(IsDirectory(dir.Join("users")));
}

TEST(StartupTest, BeyondLoopbackPrintsTheAddressToOpenAndNeverTheTokenOtherwise) {
  // Must come before the fork, because the child inherits the network namespace of this process.
  // Systems that do not permit one skip the test.
  Result<void> entered = testing::EnterPrivateNetwork();
  if (!entered) GTEST_SKIP() << "no private network namespace: " << entered.error().Message;
  testing::TempDir dir;
  Child child(dir, {"ADDR=0.0.0.0:0"});
  // The first group captures the port that was really bound, as 0 was requested, and the second
  // the token of 64 hexadecimal digits.
  static const std::regex urlLine(
      R"(^open on another device: http://192\.0\.2\.1:(\d+)/\?token=([0-9a-f]{64})$)");
  std::smatch url;
  // The match results hold iterators into this string, so it lives outside the lambda and stays
  // unchanged while they are read.
  std::string urlText;
  std::vector<std::string> lines;
  ASSERT_TRUE(testing::WaitUntil([&]() -> bool {
    lines = child.Lines();
    if (lines.size() < 2 || lines[1].size() <= 20) return false;
    urlText = lines[1].substr(20);
    return std::regex_match(urlText, url, urlLine);
  })) << (lines.empty() ? "" : lines.back());
  int port = std::stoi(url[1]);
  std::string token = url[2];
  expectLogLine(lines[0], "corvane server starting on 0.0.0.0:0");
  // The printed token is also stored, followed by a newline, in the default user's directory.
  EXPECT_EQ(dir.Read("users/default/access-token"), token + "\n");

  // Sign-ins right and wrong, in every form, leave no further line behind.
  testing::HttpClient client(port, std::chrono::seconds(30), testing::kPrivateAddress);
  const testing::HeaderList attempts[] = {
      {{"Authorization", "Bearer " + token}},
      {{"Authorization", "Bearer " + token + "x"}},
      {{"Cookie", "corvane_token=" + token}},
  };
  // Only the arrival of an answer is checked, not its status, since the refused attempts count as
  // well; what matters is the log afterwards.
  for (const testing::HeaderList& headers : attempts) ASSERT_OK(client.Get("/api/rooms", headers));
  ASSERT_OK(client.Get("/?token=" + token));
  ASSERT_OK(client.Post("/api/session", R"({"token":")" + token + R"("})"));
  ASSERT_OK(client.Post("/api/session", R"({"token":")" + token + R"(0"})"));
  ASSERT_OK(client.Get("/api/teams", {{"Authorization", "Bearer " + token}}));

  lines = child.Lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The address line is the one place where the token belongs. Rows of a QR code, if present,
    // are searched like the other lines.
    if (i == 1) continue;
    EXPECT_EQ(lines[i].find(token), std::string::npos) << "line " << i;
  }
#if CORVANE_HAVE_QRENCODE
  // The same address as a QR code: a square of block characters below the line, two rows of
  // modules to a line.
  auto columns = [](const std::string& line) {
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are left
    // out, so a three-byte block character counts as one column.
    return std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
  };
  // The smallest QR code has 21 modules a side, which takes (21 + 1) / 2 = 11 rows; with the two
  // log lines that makes 13. The check also guards the access to lines[2].
  ASSERT_GT(lines.size(), 12u);
  std::size_t width = columns(lines[2]);
  EXPECT_EQ(lines.size() - 2, (width + 1) / 2);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(columns(lines[i]), width) << "line " << i;
    // Alternatives are used instead of a character class because std::regex compares single bytes
    // here, and a class would accept fragments of the three-byte characters.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex("^(\u2588|\u2580|\u2584| )+$")))
        << "line " << i;
  }
#endif
  EXPECT_TRUE(child.Running());
}

TEST(StartupTest, AShortAccessTokenFailsTheStartWithoutShowingIt) {
  Result<void> entered = testing::EnterPrivateNetwork();
  if (!entered) GTEST_SKIP() << "no private network namespace: " << entered.error().Message;
  testing::TempDir dir;
  // The token has 8 characters, half the required minimum.
  Child child(dir, {"ADDR=0.0.0.0:0", "ACCESS_TOKEN=tooshort"});
  ASSERT_EQ(child.WaitExit(), 1);
  std::vector<std::string> lines = child.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The exact comparison leaves no room for the rejected value in the message, and the next check
  // shows that no generated token was stored in its place.
  expectLogLine(lines[1], "ACCESS_TOKEN must be at least 16 characters long");
  EXPECT_FALSE(PathExists(dir.Join("users/default/access-token")));
}

TEST(StartupTest, TlsFilesThatCannotServeFailTheStartWithTheReason) {
  testing::TempDir dir;
  ASSERT_OK(testing::MakeTestCertificate(dir.Join("cert.pem"), dir.Join("key.pem")));
  // A valid key that does not belong to the certificate: each file can be loaded by itself, and
  // only comparing the two reveals the mismatch.
  ASSERT_OK(testing::RunOpenssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" +
                                dir.Join("other-key.pem") + "'"));
  struct Case {
    std::vector<std::string> Env;
    std::string Line;
  };
  // The file names are relative because the child changes into the test directory first, and the
  // message repeats them as configured.
  const Case cases[] = {
      {{"TLS_CERT=cert.pem"}, "TLS_CERT is set without TLS_KEY: TLS needs both"},
      {{"TLS_CERT=cert.pem", "TLS_KEY=other-key.pem"},
       "TLS_KEY other-key.pem is not the key of the certificate in TLS_CERT cert.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    std::vector<std::string> env = c.Env;
    // A loopback address with a free port rules out the listener as the cause of the failure.
    env.push_back("ADDR=127.0.0.1:0");
    Child child(dir, env);
    ASSERT_EQ(child.WaitExit(), 1);
    std::vector<std::string> lines = child.Lines();
    ASSERT_EQ(lines.size(), 2u);
    expectLogLine(lines[0], "corvane server starting on 127.0.0.1:0");
    expectLogLine(lines[1], c.Line);
  }
}

}  // namespace
}  // namespace corvane

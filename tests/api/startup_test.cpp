// Start-up of the real process: configuration, data directories, the two log lines, exit 1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/fs.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

// The server run as a child process in a directory of its own, its standard error in a file.
class Child {
 public:
  Child(const testing::TempDir& dir, std::vector<std::string> env) : dir_(dir) {
    std::string errPath = dir.Join("stderr.txt");
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 2) < 0 || ::chdir(dir.Path().c_str()) != 0) ::_exit(127);
      for (const char* name :
           {"AGENTS_DIR", "SKILLS_DIR", "ROOMS_DIR", "USERS_DIR", "TEAMS_DIR", "ADDR"}) {
        ::unsetenv(name);
      }
      for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
      ::execl(CORVANE_SERVER_BINARY, CORVANE_SERVER_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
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
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      exited_ = true;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    });
    return code;
  }

  bool Running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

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
  Child child(dir, {"ADDR=bogus", "ROOMS_DIR="});
  ASSERT_EQ(child.WaitExit(), 1);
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
  dir.Write("a/keep.txt", "kept");
  Child child(dir, {"ADDR=bogus", "AGENTS_DIR=a/b/agents", "SKILLS_DIR=s", "ROOMS_DIR=r/rooms",
                    "USERS_DIR=u", "TEAMS_DIR=t"});
  ASSERT_EQ(child.WaitExit(), 1);
  for (const char* name : {"a/b/agents", "s", "r/rooms", "u", "t"}) {
    EXPECT_TRUE(IsDirectory(dir.Join(name))) << name;
  }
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
  const Case cases[] = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      // An empty host binds the loopback address, which is taken.
      {":" + port, "listen tcp :" + port + ": bind: address already in use"},
      {"localhost:" + port, "listen tcp localhost:" + port + ": bind: address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Addr);
    testing::TempDir dir;
    Child child(dir, {"ADDR=" + c.Addr});
    ASSERT_EQ(child.WaitExit(), 1);
    std::vector<std::string> lines = child.Lines();
    ASSERT_EQ(lines.size(), 2u);
    expectLogLine(lines[0], "corvane server starting on " + c.Addr);
    expectLogLine(lines[1], c.Error);
  }
}

TEST(StartupTest, ServesUntilKilled) {
  testing::TempDir dir;
  Child child(dir, {"ADDR=127.0.0.1:0"});
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::vector<std::string> lines = child.Lines();
    return lines.size() == 1 && lines[0].find("starting") != std::string::npos;
  }));
  expectLogLine(child.Lines()[0], "corvane server starting on 127.0.0.1:0");
  EXPECT_TRUE(child.Running());
  EXPECT_TRUE(IsDirectory(dir.Join("users")));
}

}  // namespace
}  // namespace corvane

// The process entry: the command line (--help, --version), configuration from the environment,
// the data directories, the server and the two log lines. Serving ends by SIGTERM or SIGINT, and
// the process then stops the server and exits 0; it ends by failure with exit status 1.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/server.h"
#include "support/clock.h"
#include "support/fs.h"
#include "terminal_qr.h"

namespace {

constexpr const char* kHelp =
    "Usage: corvane-server [--help | --version]\n"
    "\n"
    "Serves Corvane until SIGTERM or SIGINT. The environment configures it (unset or empty\n"
    "variables take their default; relative directories start at the working directory):\n"
    "\n"
    "  ADDR        address to listen on, host:port; an empty host listens\n"
    "              on loopback only                              (default \":8080\")\n"
    "  AGENTS_DIR  agent definitions and installed teams' agents (default \"agents\")\n"
    "  SKILLS_DIR  skill definitions                             (default \"skills\")\n"
    "  ROOMS_DIR   rooms with their history and workspace        (default \"rooms\")\n"
    "  USERS_DIR   the user's settings and profile               (default \"users\")\n"
    "  TEAMS_DIR   installed team records                        (default \"teams\")\n"
    "  ACCESS_TOKEN  the token other devices sign in with, at least 16 characters (default:\n"
    "              made at the first start beyond loopback, in USERS_DIR/default/access-token)\n"
    "  TLS_CERT, TLS_KEY  PEM files of a certificate and its private key: with both, the server\n"
    "              speaks HTTPS and WSS only\n"
    "\n"
    "The front end is served from web/dist, or from share/corvane/web of the installation when\n"
    "there is no web/dist.\n";

// The variable's value, or `fallback` when it is unset or empty.
std::string env(const char* key, const char* fallback) {
  const char* value = std::getenv(key);
  return (value != nullptr && *value != '\0') ? value : fallback;
}

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> optionalEnv(const char* key) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void logLine(const std::string& text) {
  std::string line = corvane::LogPrefix(corvane::NowSeconds()) + " " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// web/dist when it is there (a source tree), else the installed front end beside the binary.
std::string webRoot() {
  if (corvane::IsDirectory("web/dist")) return "web/dist";
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "web/dist";
  std::string path(exe, static_cast<size_t>(n));
  std::string installed = path.substr(0, path.rfind('/') + 1) + CORVANE_WEB_FROM_BIN;
  return corvane::IsDirectory(installed) ? installed : "web/dist";
}

// Answers --help and --version; returns the exit status, or -1 to serve.
int commandLine(int argc, char** argv) {
  if (argc <= 1) return -1;
  std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::printf("corvane-server %s\n", CORVANE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "corvane-server: unknown argument %s\n\n%s", argv[1], kHelp);
  return 2;
}

// Tells how to open the server on another device: each address with its token, and, when the
// program can draw one, the first as a QR code for a phone's camera.
void announceAccess(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) logLine("open on another device: " + url);
  if (urls.empty()) return;
  std::string drawing = corvane::TerminalQr(urls.front());
  std::fputs(drawing.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = commandLine(argc, argv); status >= 0) return status;

  // Blocked before any thread starts, so every thread inherits the mask and only the waiter
  // below takes the two signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  corvane::api::DataDirs dirs{.Agents = env("AGENTS_DIR", "agents"),
                              .Skills = env("SKILLS_DIR", "skills"),
                              .Rooms = env("ROOMS_DIR", "rooms"),
                              .Users = env("USERS_DIR", "users"),
                              .Teams = env("TEAMS_DIR", "teams")};
  std::string addr = env("ADDR", ":8080");
  corvane::api::ServerOptions options;
  options.AccessToken = optionalEnv("ACCESS_TOKEN");
  options.Http.TlsCertFile = env("TLS_CERT", "");
  options.Http.TlsKeyFile = env("TLS_KEY", "");

  // A directory that cannot be made is left to the file operations that need it.
  for (const std::string* dir :
       {&dirs.Agents, &dirs.Skills, &dirs.Rooms, &dirs.Users, &dirs.Teams}) {
    (void)corvane::MakeDirs(*dir);
  }

  options.WebRoot = webRoot();
  auto server = corvane::api::Server::New(std::move(dirs), std::move(options));
  logLine("corvane server starting on " + addr);
  corvane::Result<int> listening = server->Listen(addr);
  if (!listening) {
    logLine(listening.error().Message);
    std::_Exit(1);
  }
  announceAccess(server->AccessUrls());
  // Stops the server at the first SIGTERM or SIGINT: running exchanges are stopped, connections
  // closed, background work joined. Wait then returns. Only from here on, once serving has
  // started; a signal that came earlier waits, blocked, until sigwait takes it.
  std::atomic<bool> stopping{false};
  std::thread waiter([&server, &stopSignals, &stopping] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stopping = true;
    server->Stop();
  });
  corvane::Result<void> served = server->Wait();
  logLine(served ? std::string("server stopped") : served.error().Message);
  if (!stopping) {
    // Serving failed: exits at once, as a fatal log line does; nothing is awaited.
    std::_Exit(1);
  }
  waiter.join();
  server.reset();
  if (corvane::Result<std::string> tmp = corvane::ProcessTempDir()) (void)corvane::RemoveAll(*tmp);
  return 0;
}

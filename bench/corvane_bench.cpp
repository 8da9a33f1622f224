// corvane-bench: measures the server beside the bare reference relay and nginx, in one run, on
// loopback, with the same clients and the same scripted model stream, and prints one table.
//
//   corvane-bench --server BIN --relay BIN [--nginx BIN] [--wrk BIN] [--rounds N] [--quick]
//                 [--only NAME] [--hold] [--against BIN] [--detail]
//
// Everything it starts (the server, the relay, nginx, wrk) is its own child, ended by pid. The
// model service and the WebSocket and HTTP clients run inside this process; their CPU time is
// measured and printed beside each figure, so a reader can see they were not the bottleneck.
//
// The model service stamps every piece with the moment it was written (CLOCK_REALTIME, in
// microseconds, as the first 16 characters of the piece), so a client that receives the piece
// knows, from the kernel's receive timestamp, the latency the relay added, whichever it was.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// ---- small helpers

std::int64_t nowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The wall clock, which the kernel's receive timestamps use, in microseconds.
std::int64_t wallUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void stopAll();

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "corvane-bench: %s\n", what.c_str());
  stopAll();
  std::exit(1);
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

std::string fmt(const char* f, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, x);
  return buf;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) die("cannot write " + path);
}

void makeDirs(const std::string& path) {
  std::string part;
  std::stringstream ss(path);
  std::string item;
  if (!path.empty() && path[0] == '/') part = "/";
  while (std::getline(ss, item, '/')) {
    if (item.empty()) continue;
    part += item + "/";
    ::mkdir(part.c_str(), 0755);
  }
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connectTo(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// ---- child processes

struct Child {
  pid_t Pid = -1;
  std::string Name;
};

std::vector<Child>* gChildren = nullptr;

pid_t spawn(const std::string& name, const std::vector<std::string>& argv,
            const std::vector<std::string>& extraEnv, const std::string& cwd,
            const std::string& log) {
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    for (const std::string& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  gChildren->push_back({pid, name});
  return pid;
}

// Ends one child we started, by its pid, and reaps it.
void stopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) goto reaped;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // Polling a child's exit.
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
reaped:
  auto& v = *gChildren;
  v.erase(std::remove_if(v.begin(), v.end(), [pid](const Child& c) { return c.Pid == pid; }),
          v.end());
}

void stopAll() {
  if (gChildren == nullptr) return;
  while (!gChildren->empty()) stopChild(gChildren->back().Pid);
}

// CPU seconds (user + system) a process has used, its ended threads included.
double cpuSeconds(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return NAN;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double rssKb(pid_t pid) {
  std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return NAN;
}

// The resident size once it holds still for a moment (three equal readings 50 ms apart).
double settledRssKb(pid_t pid) {
  double last = rssKb(pid);
  for (int same = 0, i = 0; same < 3 && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // Sampling, not synchronising.
    double now = rssKb(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Waits until `port` accepts a connection and answers an HTTP request; false at the deadline.
bool waitServing(int port, pid_t pid, int timeoutMs) {
  std::int64_t end = nowUs() + static_cast<std::int64_t>(timeoutMs) * 1000;
  while (nowUs() < end) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // Polling a child's start.
  }
  return false;
}

// ---- the scripted model service

struct Shape {
  int Pieces = 100;
  double Rate = 0;  // Pieces per second; 0: as fast as the socket takes them.
  int Size = 16;    // Characters per piece, at least the 16 of the stamp.
};

class ModelService {
 public:
  ModelService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) {
      die("model service: listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { acceptLoop(); }).detach();
  }
  int Port() const { return port_; }
  void SetShape(Shape s) {
    std::lock_guard<std::mutex> lock(mu_);
    shape_ = s;
  }
  int Requests() const { return requests_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, c] { serve(c); }).detach();
    }
  }

  void serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t k = ::recv(c, buf, sizeof buf, 0);
      if (k <= 0) {
        ::close(c);
        return;
      }
      in.append(buf, static_cast<std::size_t>(k));
    }
    std::string head = in.substr(0, headEnd);
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t length = 0;
    std::size_t cl = lower.find("content-length:");
    if (cl != std::string::npos) length = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
    if (lower.find("100-continue") != std::string::npos) {
      static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      sendAll(c, cont, sizeof cont - 1);
    }
    while (in.size() < headEnd + 4 + length) {
      ssize_t k = ::recv(c, buf, sizeof buf, 0);
      if (k <= 0) break;
      in.append(buf, static_cast<std::size_t>(k));
    }
    requests_.fetch_add(1);
    Shape s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      s = shape_;
    }
    // The memory summary the server asks for after each exchange is answered with a short note at
    // once, as a model would: streamed like the measured reply, it would run in the background
    // beside the next measure, the reference's included, and compete with it.
    if (in.find(kSummaryAsk, headEnd) != std::string::npos) s = Shape{1, 0, 16};
    static const char ok[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n";
    sendAll(c, ok, sizeof ok - 1);
    std::string pad(static_cast<std::size_t>(std::max(0, s.Size - 16)), 'x');
    std::int64_t start = nowUs();
    std::string event;
    for (int i = 0; i < s.Pieces; ++i) {
      if (s.Rate > 0) {
        std::int64_t due = start + static_cast<std::int64_t>(i * 1e6 / s.Rate);
        std::int64_t wait = due - nowUs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));  // Pacing.
      }
      char stamp[17];
      std::snprintf(stamp, sizeof stamp, "%016lld", static_cast<long long>(wallUs()));
      event = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
      event += stamp;
      event += pad;
      event += "\"}}]}\n\n";
      if (!sendAll(c, event.data(), event.size())) break;
    }
    static const char done[] =
        "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
        "data: [DONE]\n\n";
    sendAll(c, done, sizeof done - 1);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  // Words of the server's memory summary request.
  static constexpr const char* kSummaryAsk = "Summarize key learnings";

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  Shape shape_;
  std::atomic<int> requests_{0};
};

// ---- WebSocket clients on one epoll loop

// One piece's latency at one client, for --detail: the piece's place in its stream (from 1) and
// the client's in the order the clients connected (from 0).
struct Sample {
  int Piece;
  int Client;
  double Us;
};

struct WsClient {
  int Fd = -1;
  bool Open = false;     // The handshake is done.
  bool Stalled = false;  // Never reads after its handshake.
  bool Dead = false;
  std::string In;
  std::string Message;  // A fragmented message being gathered.
  int Pieces = 0;
  std::int64_t LastPieceUs = 0;
  int LocalPort = 0;
};

class Fleet {
 public:
  explicit Fleet(std::vector<double>* latencies = nullptr, std::vector<Sample>* samples = nullptr)
      : latencies_(latencies), samples_(samples) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  }
  ~Fleet() {
    for (WsClient& c : clients_) {
      if (c.Fd >= 0) ::close(c.Fd);
    }
    ::close(ep_);
  }

  // Opens `n` connections to /ws/<room>; false when one of them fails its handshake.
  bool Connect(int port, const std::string& room, int n, bool stalled = false) {
    std::size_t first = clients_.size();
    for (int i = 0; i < n; ++i) {
      WsClient c;
      c.Stalled = stalled;
      c.Fd = connectTo(port, stalled ? 4096 : 0);
      if (c.Fd < 0) return false;
      if (latencies_ != nullptr) {
        int one = 1;
        ::setsockopt(c.Fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
      }
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(c.Fd, reinterpret_cast<sockaddr*>(&a), &len);
      c.LocalPort = ntohs(a.sin_port);
      std::string req = "GET /ws/" + room + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
      if (!sendAll(c.Fd, req.data(), req.size())) return false;
      clients_.push_back(std::move(c));
    }
    // Each handshake is read blocking, then the socket joins the loop.
    for (std::size_t i = first; i < clients_.size(); ++i) {
      WsClient& c = clients_[i];
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(c.Fd, &ch, 1, 0) != 1) return false;
        head += ch;
      }
      if (head.rfind("HTTP/1.1 101", 0) != 0) return false;
      c.Open = true;
      ::fcntl(c.Fd, F_SETFL, ::fcntl(c.Fd, F_GETFL) | O_NONBLOCK);
      if (!c.Stalled) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.Fd, &ev);
      }
    }
    return true;
  }

  // Sends one client message from the first reading connection.
  void SendUserMessage() {
    static const std::string text = R"({"type":"user_message","content":"go"})";
    std::string frame;
    frame += static_cast<char>(0x81);
    frame += static_cast<char>(0x80 | text.size());
    const unsigned char mask[4] = {1, 2, 3, 4};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i & 3]);
    for (WsClient& c : clients_) {
      if (!c.Stalled && !c.Dead) {
        ::fcntl(c.Fd, F_SETFL, ::fcntl(c.Fd, F_GETFL) & ~O_NONBLOCK);
        sendAll(c.Fd, frame.data(), frame.size());
        ::fcntl(c.Fd, F_SETFL, ::fcntl(c.Fd, F_GETFL) | O_NONBLOCK);
        return;
      }
    }
  }

  void ResetCounts() {
    for (WsClient& c : clients_) c.Pieces = 0;
  }

  // Reads until every reading connection holds `pieces` pieces, or the deadline; true when all
  // did.
  bool RunUntil(int pieces, int timeoutMs) {
    std::int64_t end = nowUs() + static_cast<std::int64_t>(timeoutMs) * 1000;
    epoll_event evs[256];
    for (;;) {
      bool all = true;
      for (const WsClient& c : clients_) {
        if (!c.Stalled && !c.Dead && c.Pieces < pieces) {
          all = false;
          break;
        }
      }
      if (all) return true;
      std::int64_t left = end - nowUs();
      if (left <= 0) return false;
      int n = ::epoll_wait(ep_, evs, 256,
                           static_cast<int>(std::min<std::int64_t>(left / 1000 + 1, 100)));
      for (int i = 0; i < n; ++i) readFrom(clients_[evs[i].data.u64]);
    }
  }

  std::int64_t Frames() const {
    std::int64_t n = 0;
    for (const WsClient& c : clients_) n += c.Pieces;
    return n;
  }
  std::int64_t LastPieceUs() const {
    std::int64_t t = 0;
    for (const WsClient& c : clients_) {
      if (!c.Stalled) t = std::max(t, c.LastPieceUs);
    }
    return t;
  }
  int Dead() const {
    int n = 0;
    for (const WsClient& c : clients_) n += c.Dead && !c.Stalled;
    return n;
  }
  std::vector<int> StalledPorts() const {
    std::vector<int> v;
    for (const WsClient& c : clients_) {
      if (c.Stalled) v.push_back(c.LocalPort);
    }
    return v;
  }

 private:
  // Reads what has arrived. A piece's arrival is when the kernel received its last bytes (the
  // socket's receive timestamp), not when this thread came round to read them: the clients' own
  // scheduling on a busy machine is no part of the latency either relay adds. A TCP read's
  // receive timestamp is that of the last segment it took bytes from: a read that took a piece
  // together with the frames sent after it would date the piece by the last of them, by as much as
  // this thread was late. So where latencies are taken, each read takes no more than the rest of
  // the frame at hand, and the read that completes a frame dates it.
  void readFrom(WsClient& c) {
    char buf[262144];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    const bool oneByOne = latencies_ != nullptr;
    for (;;) {
      iovec iov{buf, oneByOne ? std::min(missingOfFrame(c.In), sizeof buf) : sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t k = ::recvmsg(c.Fd, &msg, 0);
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (k <= 0) {
        c.Dead = true;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.Fd, nullptr);
        return;
      }
      c.In.append(buf, static_cast<std::size_t>(k));
      if (oneByOne && missingOfFrame(c.In) != 0) continue;
      std::int64_t arrival = 0;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
          arrival = static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
        }
      }
      takeFrames(c, arrival != 0 ? arrival : wallUs());
      if (!oneByOne && static_cast<std::size_t>(k) < sizeof buf) break;
    }
  }

  // The extent of the frame at `off` in `in`: its header's length and its payload's. False while
  // the header is not whole; `head` then tells how long it will be.
  static bool frameExtent(const std::string& in, std::size_t off, std::size_t& head,
                          std::size_t& payload) {
    head = 2;
    if (in.size() - off < 2) return false;
    const std::size_t len = static_cast<unsigned char>(in[off + 1]) & 127;
    head = len == 126 ? 4 : len == 127 ? 10 : 2;
    if (in.size() - off < head) return false;
    payload = len;
    if (len == 126) {
      payload = (static_cast<std::size_t>(static_cast<unsigned char>(in[off + 2])) << 8) |
                static_cast<unsigned char>(in[off + 3]);
    } else if (len == 127) {
      payload = 0;
      for (int i = 0; i < 8; ++i) {
        payload = (payload << 8) | static_cast<unsigned char>(in[off + 2 + i]);
      }
    }
    return true;
  }

  // How many bytes the first frame in `in` still lacks: of its header while that is short, else
  // of the frame; 0 when it is whole.
  static std::size_t missingOfFrame(const std::string& in) {
    std::size_t head = 0, payload = 0;
    if (!frameExtent(in, 0, head, payload)) return head - in.size();
    return in.size() >= head + payload ? 0 : head + payload - in.size();
  }

  // Handles the whole frames in c.In; `arrival` is when the last of them arrived (wall clock).
  void takeFrames(WsClient& c, std::int64_t arrival) {
    std::int64_t now = nowUs();
    std::size_t off = 0;
    const std::string& in = c.In;
    std::size_t h = 0, len = 0;
    while (frameExtent(in, off, h, len) && in.size() - off >= h + len) {
      auto b0 = static_cast<unsigned char>(in[off]);
      int op = b0 & 15;
      bool fin = (b0 & 0x80) != 0;
      const char* payload = in.data() + off + h;
      off += h + len;
      if (op == 8 || op == 9 || op == 10) continue;
      if (!fin || !c.Message.empty()) {
        c.Message.append(payload, len);
        if (!fin) continue;
        onMessage(c, c.Message.data(), c.Message.size(), now, arrival);
        c.Message.clear();
      } else {
        onMessage(c, payload, len, now, arrival);
      }
    }
    c.In.erase(0, off);
  }

  // A piece is an agent_message with content. The server also ends a streamed reply with an
  // agent_message without content; counted as a piece, it would end a stream one piece early
  // and leave that piece to the next round, as a piece 'delayed' by the whole stream.
  void onMessage(WsClient& c, const char* p, std::size_t n, std::int64_t now,
                 std::int64_t arrival) {
    std::string_view text(p, n);
    if (text.find("\"agent_message\"") == std::string_view::npos) return;
    std::size_t at = text.find("\"content\":\"");
    if (at == std::string_view::npos) return;
    ++c.Pieces;
    c.LastPieceUs = now;
    if (latencies_ == nullptr) return;
    if (at + 11 + 16 > n) return;
    long long stamp = std::strtoll(std::string(text.substr(at + 11, 16)).c_str(), nullptr, 10);
    latencies_->push_back(static_cast<double>(arrival - stamp));
    if (samples_ != nullptr) {
      samples_->push_back(
          {c.Pieces, static_cast<int>(&c - clients_.data()), static_cast<double>(arrival - stamp)});
    }
  }

  int ep_;
  std::vector<WsClient> clients_;
  std::vector<double>* latencies_;
  std::vector<Sample>* samples_;
};

// The state of the server's end of the connection from local port `clientPort` to `serverPort`:
// true once the server has closed it (anything but ESTABLISHED).
bool serverClosed(int serverPort, int clientPort) {
  std::istringstream in(readText("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X 0100007F:%04X", serverPort, clientPort);
  while (std::getline(in, line)) {
    std::size_t at = line.find(want);
    if (at == std::string::npos) continue;
    std::string state = line.substr(at + std::strlen(want) + 1, 2);
    return state != "01";
  }
  return true;  // Gone altogether.
}

// ---- plain HTTP: sequential keep-alive requests and their latencies

// Sends one GET for `target` on the keep-alive connection `fd` and reads the whole answer into
// `in`; returns how long it took, in ms.
double timedGet(int fd, int port, const std::string& target, std::string& in,
                std::vector<char>& buf, std::size_t* bodyAt = nullptr) {
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept-Encoding: identity\r\n\r\n";
  std::int64_t t0 = nowUs();
  if (!sendAll(fd, req.data(), req.size())) die("send GET " + target);
  in.clear();
  std::size_t headEnd = std::string::npos, need = 0;
  bool chunked = false;
  for (;;) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) die("GET " + target + ": connection closed");
    in.append(buf.data(), static_cast<std::size_t>(k));
    if (headEnd == std::string::npos) {
      headEnd = in.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      std::string lower = in.substr(0, headEnd);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t cl = lower.find("content-length:");
      if (cl == std::string::npos) {
        chunked = true;
      } else {
        need = headEnd + 4 + std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
      }
    }
    if (!chunked && in.size() >= need) break;
    if (chunked && in.size() >= 5 && in.compare(in.size() - 5, 5, "0\r\n\r\n") == 0) break;
  }
  if (bodyAt != nullptr) *bodyAt = headEnd + 4;
  return static_cast<double>(nowUs() - t0) / 1000.0;
}

// Times `count` GETs of `target` on one connection; the median in milliseconds. Fills `body`
// with the last answer's body when given.
double medianGetMs(int port, const std::string& target, int count, std::string* body = nullptr) {
  int fd = connectTo(port);
  if (fd < 0) die("connect for GET " + target);
  std::vector<double> times;
  std::string in;
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < count; ++i) {
    std::size_t bodyAt = 0;
    times.push_back(timedGet(fd, port, target, in, buf, &bodyAt));
    if (body != nullptr && i == count - 1) *body = in.substr(bodyAt);
  }
  ::close(fd);
  return median(times);
}

// The medians of `count` GETs of `a` and of `b`, taken in turn on one keep-alive connection, so
// that both sample the same moments of a noisy machine (and the same placement of the server's
// thread and this one). `beforeEach` runs before each GET of `a`.
std::pair<double, double> medianGetsInTurn(int port, const std::string& a, const std::string& b,
                                           int count, double* clientCpu,
                                           const std::function<void()>& beforeEach = {}) {
  int fd = connectTo(port);
  if (fd < 0) die("connect for GET " + a);
  std::vector<double> first, second;
  std::string in;
  std::vector<char> buf(1 << 20);
  double cpu0 = selfCpuSeconds();
  for (int i = 0; i < count; ++i) {
    if (beforeEach) beforeEach();
    first.push_back(timedGet(fd, port, a, in, buf));
    second.push_back(timedGet(fd, port, b, in, buf));
  }
  *clientCpu = selfCpuSeconds() - cpu0;
  ::close(fd);
  return {median(first), median(second)};
}

// ---- the table

struct Row {
  std::string Measure;
  std::string Ours;       // Our figure (median).
  std::string Reference;  // The reference's figure (median), or "—".
  std::string Ratio;      // Median of the per-round ratios, with their spread.
  std::string Goal;
  bool Met = false;
  std::string Clients;  // What the clients used.
};

std::string spread(const std::vector<double>& v, const char* f) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt(f, median(v)) + " (" + fmt(f, *lo) + "–" + fmt(f, *hi) + ")";
}

struct Options {
  std::string Server, Relay, Nginx, Wrk;
  int Rounds = 6;
  bool Quick = false;
  std::string Only;     // One measure by name, for profiling.
  bool Hold = false;    // Print the server pid and wait before the measure, for a profiler.
  bool Detail = false;  // Print each latency round's slowest samples and medians by client.
  // Another build of the server, started in the relay's place: the streaming rows then compare
  // two builds in one run.
  std::string Against;
};

class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)) {
    char tmpl[] = "/tmp/corvane-bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    makeTree();
  }
  ~Bench() {
    stopAll();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0)
      std::fprintf(stderr, "corvane-bench: cannot remove %s\n", dir_.c_str());
  }

  void Run() {
    std::int64_t t0 = nowUs();
    auto want = [&](const char* name) { return o_.Only.empty() || o_.Only == name; };
    if (want("latency")) latency();
    if (want("fanout")) fanout();
    if (want("stall")) stall();
    if (want("static")) staticFile();
    if (want("rooms")) roomsListing();
    if (want("messages")) messages();
    if (want("startup")) startup();
    if (want("idle")) idle();
    print();
    std::printf("\nmeasured in %.0f s; %d rounds\n", static_cast<double>(nowUs() - t0) / 1e6,
                o_.Rounds);
  }

 private:
  // The data tree: one master agent on the model service, streaming rooms, 1,000 listed rooms,
  // one room with a 10 MB history of today, and the static files.
  void makeTree() {
    tree_ = dir_ + "/tree";
    web_ = tree_ + "/web/dist";
    for (const char* d : {"agents/bench", "skills", "users", "teams", "rooms"}) {
      makeDirs(tree_ + "/" + d);
    }
    makeDirs(web_);
    // Two masters alike: the idle measure's has a memory of its own, which the other measures'
    // exchanges do not grow.
    for (const char* name : {"bench", "quiet"}) {
      makeDirs(tree_ + "/agents/" + name);
      writeFile(tree_ + "/agents/" + name + "/AGENT.md",
                std::string("---\nname: ") + name +
                    "\ndescription: The benchmark's master.\nrole: master\n"
                    "provider: openai\nmodel: bench\nbase_url: http://127.0.0.1:" +
                    std::to_string(model_.Port()) +
                    "/v1\napi_key_env: CORVANE_BENCH_KEY\nskills: []\n---\nReplies as scripted.\n");
    }
    std::string big(4096, 'a');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    writeFile(web_ + "/file-4k.txt", big);
    writeFile(web_ + "/index.html", "<!doctype html><title>bench</title>\n");
  }

  void addRoom(const std::string& id, const std::string& master = "bench") {
    std::string d = tree_ + "/rooms/" + id;
    makeDirs(d + "/history");
    makeDirs(d + "/workspace");
    writeFile(d + "/room.md", "---\nname: " + id + "\ntype: bench\nmaster: " + master + "\n---\n");
  }

  pid_t startServer(int port, const std::string& roomsDir = "") {
    pid_t pid = spawnServer(o_.Server, "server", port, roomsDir);
    hold(pid, "corvane-server");
    return pid;
  }

  // Starts the server build `binary` on `port`, on the tree (or `roomsDir`), logging to
  // <name>.log, and waits until it serves.
  pid_t spawnServer(const std::string& binary, const std::string& name, int port,
                    const std::string& roomsDir = "") {
    std::string rooms = roomsDir.empty() ? tree_ + "/rooms" : roomsDir;
    pid_t pid = spawn("corvane", {binary},
                      {"AGENTS_DIR=" + tree_ + "/agents", "SKILLS_DIR=" + tree_ + "/skills",
                       "ROOMS_DIR=" + rooms, "USERS_DIR=" + tree_ + "/users",
                       "TEAMS_DIR=" + tree_ + "/teams", "ADDR=127.0.0.1:" + std::to_string(port)},
                      tree_, dir_ + "/" + name + ".log");
    if (!waitServing(port, pid, 20000)) {
      die(name == "server" ? "the server did not start; see its log"
                           : "the --against server did not start; see its log");
    }
    return pid;
  }

  pid_t startRelay(int port) {
    if (!o_.Against.empty()) return spawnServer(o_.Against, "against", port);  // In the same tree.
    pid_t pid = spawn("relay",
                      {o_.Relay, std::to_string(port),
                       "http://127.0.0.1:" + std::to_string(model_.Port()) + "/v1", "bench"},
                      {}, dir_, dir_ + "/relay.log");
    if (!waitServing(port, pid, 5000)) die("the relay did not start");
    return pid;
  }

  void hold(pid_t pid, const char* name) {
    if (!o_.Hold) return;
    std::fprintf(stderr, "%s pid %d; press Enter to measure\n", name, pid);
    std::getchar();
  }

  // One stream of `shape` to the fleet; the fleet's pieces are counted afresh.
  bool stream(Fleet& fleet, Shape shape, int timeoutMs) {
    model_.SetShape(shape);
    fleet.ResetCounts();
    fleet.SendUserMessage();
    return fleet.RunUntil(shape.Pieces, timeoutMs);
  }

  // p99 of the latency each piece gained between the model service and 10 clients. A round's
  // pieces come in short streams, the server's and the relay's taking turns (the first of each
  // pair alternating), so that both sample the same moments of a shared, noisy machine rather
  // than one the first two seconds and the other the next.
  void latency() {
    std::fprintf(stderr, "latency: 10 clients, 400 pieces at 200/s, %d rounds\n", o_.Rounds);
    addRoom("lat");
    int sp = freePort(), rp = freePort();
    pid_t server = startServer(sp);
    pid_t relay = startRelay(rp);
    std::vector<double> lat[2];
    std::vector<Sample> samples[2];
    Fleet ours(&lat[0], o_.Detail ? &samples[0] : nullptr);
    Fleet ref(&lat[1], o_.Detail ? &samples[1] : nullptr);
    if (!ours.Connect(sp, "lat", 10) || !ref.Connect(rp, "lat", 10)) die("latency: connect");
    constexpr int kTurns = 4;  // Streams per side and round.
    Shape shape{400 / kTurns, 200, 16};
    // One stream each to warm up.
    stream(ours, {20, 0, 16}, 10000);
    stream(ref, {20, 0, 16}, 10000);
    std::vector<double> mine, theirs, ratios;
    double cpu = 0, wall = 0;
    for (int r = 0; r < o_.Rounds; ++r) {
      lat[0].clear();
      lat[1].clear();
      samples[0].clear();
      samples[1].clear();
      double c0 = selfCpuSeconds();
      std::int64_t w0 = nowUs();
      for (int turn = 0; turn < 2 * kTurns; ++turn) {
        const bool server = (turn + turn / 2 + r) % 2 == 0;  // ABBA, then BAAB next round.
        if (!stream(server ? ours : ref, shape, 20000)) {
          die(server ? "latency: the server's stream did not arrive"
                     : "latency: the relay's stream did not arrive");
        }
      }
      cpu += selfCpuSeconds() - c0;
      wall += static_cast<double>(nowUs() - w0) / 1e6;
      double a = percentile(lat[0], 0.99), b = percentile(lat[1], 0.99);
      if (o_.Detail) {
        printDetail(r, "server", samples[0], a);
        printDetail(r, o_.Against.empty() ? "relay" : "against", samples[1], b);
      }
      mine.push_back(a);
      theirs.push_back(b);
      ratios.push_back(a / b);
    }
    stopChild(server);
    stopChild(relay);
    double m = median(ratios);
    rows_.push_back({"added latency per piece, 10 clients, p99 (µs)", spread(mine, "%.0f"),
                     spread(theirs, "%.0f"), spread(ratios, "%.2f×"), "≤ 1.2×", m <= 1.2,
                     fmt("%.0f%%", 100 * cpu / wall) + " CPU"});
  }

  // For --detail: one side's median latency by client, in the order the clients connected, and
  // its ten slowest samples (piece/client: µs), which tell a slow piece (all its clients late)
  // from a slow client.
  static void printDetail(int round, const char* side, std::vector<Sample> samples, double p99) {
    std::vector<double> byClient[16];
    for (const Sample& x : samples) {
      if (x.Client >= 0 && x.Client < 16) byClient[x.Client].push_back(x.Us);
    }
    std::fprintf(stderr, "round %d, %s: p99 %.0f µs; median by client:", round + 1, side, p99);
    for (const std::vector<double>& v : byClient) {
      if (!v.empty()) std::fprintf(stderr, " %.0f", percentile(v, 0.5));
    }
    std::sort(samples.begin(), samples.end(),
              [](const Sample& x, const Sample& y) { return x.Us > y.Us; });
    std::fprintf(stderr, "; slowest:");
    for (std::size_t i = 0; i < 10 && i < samples.size(); ++i) {
      std::fprintf(stderr, " %d/%d:%.0f", samples[i].Piece, samples[i].Client, samples[i].Us);
    }
    std::fprintf(stderr, "\n");
  }

  // Frames delivered per server CPU-second, 1,000 clients on one room at 30 pieces/s.
  void fanout() {
    int rounds = std::max(2, o_.Rounds / 2);
    std::fprintf(stderr, "fan-out: 1,000 clients, 150 pieces at 30/s, %d rounds\n", rounds);
    addRoom("fan");
    int sp = freePort(), rp = freePort();
    pid_t server = startServer(sp);
    pid_t relay = startRelay(rp);
    Fleet ours, ref;
    if (!ours.Connect(sp, "fan", 1000) || !ref.Connect(rp, "fan", 1000)) die("fan-out: connect");
    stream(ours, {10, 0, 16}, 20000);
    stream(ref, {10, 0, 16}, 20000);
    Shape shape{150, 30, 16};
    std::vector<double> mine, theirs, ratios;
    double cpu = 0, wall = 0;
    for (int r = 0; r < rounds; ++r) {
      double rate[2];
      for (int k = 0; k < 2; ++k) {
        Fleet& f = k == 0 ? ours : ref;
        pid_t pid = k == 0 ? server : relay;
        double s0 = cpuSeconds(pid), c0 = selfCpuSeconds();
        std::int64_t w0 = nowUs();
        if (!stream(f, shape, 30000)) die("fan-out: a stream did not arrive");
        double used = cpuSeconds(pid) - s0;
        cpu += selfCpuSeconds() - c0;
        wall += static_cast<double>(nowUs() - w0) / 1e6;
        rate[k] = static_cast<double>(f.Frames()) / std::max(used, 0.01);
      }
      mine.push_back(rate[0]);
      theirs.push_back(rate[1]);
      ratios.push_back(rate[0] / rate[1]);
    }
    stopChild(server);
    stopChild(relay);
    rows_.push_back({"frames per server CPU-second, 1,000 clients, 30 pieces/s",
                     spread(mine, "%.0f"), spread(theirs, "%.0f"), spread(ratios, "%.2f×"),
                     "≥ 1.0×", median(ratios) >= 1.0, fmt("%.0f%%", 100 * cpu / wall) + " CPU"});
  }

  // The stream time of 10 clients with and without one more that never reads.
  void stall() {
    int rounds = std::max(2, o_.Rounds / 2);
    const int pieces = o_.Quick ? 8000 : 20000;
    std::fprintf(stderr, "stalled reader: 10 clients (+1 stalled), %d pieces of 1 KB, %d rounds\n",
                 pieces, rounds);
    int sp = freePort(), rp = freePort();
    // A room of its own for each of the server's streams (and, with --against, the other build's).
    const int streams = (o_.Against.empty() ? 2 : 4) * rounds;
    for (int r = 0; r < streams; ++r) addRoom("stall-" + std::to_string(r));
    pid_t server = startServer(sp);
    pid_t relay = startRelay(rp);
    Shape shape{pieces, 0, 1000};
    std::vector<double> mine, theirs;
    std::string dropped = "no";
    bool droppedOk = false;
    int slowDeaths = 0, relayDeaths = 0;  // Reading clients dropped.
    int roomNo = 0;
    for (int r = 0; r < rounds; ++r) {
      double t[2][2];  // [server][with stalled]
      for (int k = 0; k < 2; ++k) {
        for (int step = 0; step < 2; ++step) {
          // The order alternates between rounds, so warming up favours neither.
          int with = (step + r) % 2;
          int port = k == 0 ? sp : rp;
          std::string room =
              k == 0 || !o_.Against.empty() ? "stall-" + std::to_string(roomNo++) : "stall";
          Fleet f;
          if (!f.Connect(port, room, 10)) die("stall: connect");
          if (with && !f.Connect(port, room, 1, true)) die("stall: connect the stalled client");
          std::int64_t w0 = nowUs();
          if (!stream(f, shape, 60000)) die("stall: a stream did not arrive");
          t[k][with] = static_cast<double>(f.LastPieceUs() - w0) / 1e6;
          if (k == 0) slowDeaths += f.Dead();
          if (k == 1) relayDeaths += f.Dead();
          if (with && k == 0 && r == rounds - 1) {
            // Is the stalled connection dropped, while its peer still does not read?
            std::int64_t end = nowUs() + 30000000;
            int stalledPort = f.StalledPorts().at(0);
            while (nowUs() < end && !serverClosed(sp, stalledPort)) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));  // Polling its state.
            }
            droppedOk = serverClosed(sp, stalledPort);
            dropped =
                droppedOk ? fmt("after %.1f s", static_cast<double>(nowUs() - w0) / 1e6) : "no";
          }
        }
      }
      mine.push_back(t[0][1] / t[0][0]);
      theirs.push_back(t[1][1] / t[1][0]);
    }
    stopChild(server);
    stopChild(relay);
    rows_.push_back({"one stalled client: the others' stream time, with / without",
                     spread(mine, "%.2f") + ", stalled dropped " + dropped, spread(theirs, "%.2f"),
                     "-", "≤ 1.1, dropped", median(mine) <= 1.1 && droppedOk && slowDeaths == 0,
                     std::to_string(slowDeaths) +
                         " reading clients dropped (relay: " + std::to_string(relayDeaths) + ")"});
  }

  // Runs wrk against `url`; requests per second, and wrk's CPU share of its two threads.
  double wrk(const std::string& url, double* wrkCpu) {
    std::string out = dir_ + "/wrk.out";
    ::unlink(out.c_str());
    pid_t pid =
        spawn("wrk", {o_.Wrk, "-t2", "-c32", o_.Quick ? "-d2s" : "-d4s", url}, {}, dir_, out);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    auto& v = *gChildren;
    v.erase(std::remove_if(v.begin(), v.end(), [pid](const Child& c) { return c.Pid == pid; }),
            v.end());
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::string text = readText(out);
    std::size_t at = text.find("Requests/sec:");
    if (at == std::string::npos) die("wrk: no result:\n" + text);
    std::size_t non2xx = text.find("Non-2xx");
    if (non2xx != std::string::npos) die("wrk: error answers:\n" + text);
    if (wrkCpu != nullptr) *wrkCpu = cpu / (o_.Quick ? 2.0 : 4.0) / 2.0;
    return std::stod(text.substr(at + 13));
  }

  pid_t startNginx(int port) {
    std::string d = dir_ + "/nginx";
    makeDirs(d + "/tmp");
    // As many workers as the server has I/O threads.
    writeFile(d + "/nginx.conf",
              "daemon off;\nworker_processes 2;\npid " + d + "/nginx.pid;\nerror_log " + d +
                  "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                  "  sendfile on;\n  tcp_nopush on;\n  default_type application/octet-stream;\n"
                  "  client_body_temp_path " +
                  d + "/tmp;\n  proxy_temp_path " + d +
                  "/tmp;\n"
                  "  fastcgi_temp_path " +
                  d + "/tmp;\n  uwsgi_temp_path " + d +
                  "/tmp;\n"
                  "  scgi_temp_path " +
                  d + "/tmp;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                  ";\n    root " + web_ + ";\n  }\n}\n");
    pid_t pid =
        spawn("nginx", {o_.Nginx, "-p", d, "-c", d + "/nginx.conf"}, {}, d, d + "/stderr.log");
    if (!waitServing(port, pid, 5000)) die("nginx did not start; see " + d + "/error.log");
    return pid;
  }

  void staticFile() {
    if (o_.Nginx.empty() || o_.Wrk.empty()) {
      rows_.push_back({"static 4 KB file, req/s (wrk -t2 -c32)", "-", "-", "-", "≥ 0.8×", false,
                       "nginx or wrk missing"});
      return;
    }
    int rounds = std::max(2, o_.Rounds / 2);
    std::fprintf(stderr, "static file: wrk -t2 -c32, %d rounds\n", rounds);
    int sp = freePort(), np = freePort();
    pid_t server = startServer(sp);
    pid_t nginx = startNginx(np);
    std::vector<double> mine, theirs, ratios;
    double maxCpu = 0;
    for (int r = 0; r < rounds; ++r) {
      double c1 = 0, c2 = 0;
      double a = wrk("http://127.0.0.1:" + std::to_string(sp) + "/file-4k.txt", &c1);
      double b = wrk("http://127.0.0.1:" + std::to_string(np) + "/file-4k.txt", &c2);
      maxCpu = std::max({maxCpu, c1, c2});
      mine.push_back(a);
      theirs.push_back(b);
      ratios.push_back(a / b);
    }
    stopChild(server);
    stopChild(nginx);
    rows_.push_back({"static 4 KB file, req/s (wrk -t2 -c32; nginx with 2 workers)",
                     spread(mine, "%.0f"), spread(theirs, "%.0f"), spread(ratios, "%.2f×"),
                     "≥ 0.8×", median(ratios) >= 0.8,
                     "wrk threads at most " + fmt("%.0f%%", 100 * maxCpu) + " busy"});
  }

  // Median time of an API answer against the same bytes served as a static file by the server.
  // With `beforeEach`, it runs before each of our requests (outside the time measured).
  void againstStatic(const std::string& label, int port, const std::string& target,
                     const std::string& staticName, double goal, const std::string& note,
                     const std::function<void()>& beforeEach = {}) {
    std::string body;
    medianGetMs(port, target, 5, &body);
    writeFile(web_ + "/" + staticName, body);
    // About 300 ms of requests per round and kind, at least 10.
    double once = medianGetMs(port, target, 3);
    int count = std::clamp(static_cast<int>(300 / std::max(once, 0.01)), 10, o_.Quick ? 50 : 150);
    std::vector<double> mine, theirs, ratios;
    double cpu = 0, wall = 0;
    for (int r = 0; r < o_.Rounds; ++r) {
      double c = 0;
      std::int64_t w0 = nowUs();
      const auto [a, b] = medianGetsInTurn(port, target, "/" + staticName, count, &c, beforeEach);
      cpu += c;
      wall += static_cast<double>(nowUs() - w0) / 1e6;
      mine.push_back(a);
      theirs.push_back(b);
      ratios.push_back(a / b);
    }
    rows_.push_back({label + " (" + fmt("%.0f KB", static_cast<double>(body.size()) / 1024) +
                         ", ms) against the same bytes as a static file",
                     spread(mine, "%.2f"), spread(theirs, "%.2f"), spread(ratios, "%.2f×"),
                     goal > 0 ? fmt("≤ %.0f×", goal) : "-", goal > 0 && median(ratios) <= goal,
                     fmt("%.0f%%", 100 * cpu / wall) + " CPU" + note});
  }

  std::string manyRooms() {
    std::string rooms = dir_ + "/many-rooms";
    if (::access(rooms.c_str(), F_OK) == 0) return rooms;
    for (int i = 0; i < 1000; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "room-%04d", i);
      std::string d = rooms + "/" + id;
      makeDirs(d + "/history");
      makeDirs(d + "/workspace");
      writeFile(d + "/room.md", std::string("---\nname: Room number ") + std::to_string(i) +
                                    "\ntype: bench\nmaster: bench\ncolor: \"#2f9e44\"\n---\n"
                                    "A room of the listing benchmark.\n");
    }
    return rooms;
  }

  void roomsListing() {
    std::fprintf(stderr, "GET /api/rooms with 1,000 rooms, %d rounds\n", o_.Rounds);
    int sp = freePort();
    pid_t server = startServer(sp, manyRooms());
    againstStatic("GET /api/rooms, 1,000 rooms", sp, "/api/rooms", "rooms.json", 2, "");
    stopChild(server);
  }

  void messages() {
    std::fprintf(stderr, "today's messages of a 10 MB history, %d rounds\n", o_.Rounds);
    addRoom("history");
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::string text;
    std::string para(400, 'w');
    for (std::size_t i = 0; i < para.size(); i += 7) para[i] = ' ';
    for (int i = 0; text.size() < 10u << 20; ++i) {
      bool user = i % 2 == 0;
      text += "\n**[09:" + fmt("%02.0f", i / 60 % 60) + ":" + fmt("%02.0f", i % 60) + "] " +
              (user ? "Ada" : "bench") + "** (" + (user ? "user" : "master") + ")\n\n";
      text += "A \"quoted\" line with a tab\there and some text é ü 漢字.\n\n" + para + "\n";
    }
    writeFile(tree_ + "/rooms/history/history/" + date + ".md", text);
    int sp = freePort();
    pid_t server = startServer(sp);
    againstStatic("today's messages of a 10 MB history", sp, "/api/rooms/history/messages",
                  "messages.json", 2, "");
    // The same with the file's times moved before each request, as an appended entry moves
    // them: every answer is made anew from the file (the bytes stay the same).
    const std::string history = tree_ + "/rooms/history/history/" + date + ".md";
    againstStatic("today's messages of a 10 MB history, the file changed before each request", sp,
                  "/api/rooms/history/messages", "messages.json", 0, "", [&history] {
                    if (::utimensat(AT_FDCWD, history.c_str(), nullptr, 0) != 0) die("touch");
                  });
    stopChild(server);
  }

  void startup() {
    std::fprintf(stderr, "start-up with 1,000 rooms, %d rounds\n", o_.Rounds);
    std::string rooms = manyRooms();
    std::vector<double> times;
    for (int r = 0; r < o_.Rounds; ++r) {
      int sp = freePort();
      std::int64_t t0 = nowUs();
      pid_t pid = spawn("corvane", {o_.Server},
                        {"AGENTS_DIR=" + tree_ + "/agents", "SKILLS_DIR=" + tree_ + "/skills",
                         "ROOMS_DIR=" + rooms, "USERS_DIR=" + tree_ + "/users",
                         "TEAMS_DIR=" + tree_ + "/teams", "ADDR=127.0.0.1:" + std::to_string(sp)},
                        tree_, dir_ + "/server.log");
      if (!waitServing(sp, pid, 20000)) die("start-up: the server did not start");
      // Serving means answering: the first listing must hold every room.
      std::string body;
      medianGetMs(sp, "/api/rooms", 1, &body);
      times.push_back(static_cast<double>(nowUs() - t0) / 1e6);
      stopChild(pid);
    }
    rows_.push_back({"start-up with 1,000 rooms, until the listing answers (s)",
                     spread(times, "%.3f"), "-", "-", "≤ 0.2 s", median(times) <= 0.2, ""});
  }

  void idle() {
    std::fprintf(stderr, "idle memory\n");
    addRoom("idle", "quiet");
    int sp = freePort(), rp = freePort();
    pid_t server = startServer(sp);
    pid_t relay = startRelay(rp);
    // Settled after its first requests.
    medianGetMs(sp, "/api/rooms", 3);
    double base = rssKb(server), relayBase = rssKb(relay);
    Fleet ours, ref;
    if (!ours.Connect(sp, "idle", 1000) || !ref.Connect(rp, "idle", 1000)) die("idle: connect");
    double idle = settledRssKb(server), relayIdle = settledRssKb(relay);
    double per = (idle - base) / 1000.0, relayPer = (relayIdle - relayBase) / 1000.0;
    // The same connections once one event has reached every one of them.
    stream(ours, {1, 0, 16}, 20000);
    stream(ref, {1, 0, 16}, 20000);
    double used = (settledRssKb(server) - base) / 1000.0;
    double relayUsed = (settledRssKb(relay) - relayBase) / 1000.0;
    stopChild(server);
    stopChild(relay);
    rows_.push_back({"idle RSS (MB) / per idle WebSocket (KB)",
                     fmt("%.1f", base / 1024) + " / " + fmt("%.1f", per) + " (" +
                         fmt("%.1f", used) + " after one event)",
                     fmt("%.1f", relayBase / 1024) + " / " + fmt("%.1f", relayPer) + " (" +
                         fmt("%.1f", relayUsed) + ")",
                     "-", "≤ 12 MB / ≤ 10 KB", base / 1024 <= 12 && per <= 10,
                     "1,000 connections"});
  }

  void print() {
    std::printf("\n| measure | Corvane | reference | ratio | goal | met | clients |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows_) {
      std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.Measure.c_str(), r.Ours.c_str(),
                  r.Reference.c_str(), r.Ratio.c_str(), r.Goal.c_str(),
                  r.Goal == "-" ? "-"
                  : r.Met       ? "yes"
                                : "NO",
                  r.Clients.c_str());
    }
    std::printf(
        "\nFigures are medians over rounds, (min–max) their spread; a ratio is taken within each "
        "round, then its median. The reference is relay.c for streaming and nginx for the static "
        "file; the listing and messages compare against the server's own static-file answer of "
        "the same bytes. \"clients\" is the CPU the clients and the model service used, as a "
        "share of one core.\n");
    if (!o_.Against.empty()) {
      std::printf(
          "\nThe streaming rows' reference is not relay.c but the server build %s, in "
          "its place: their ratios compare two builds in one run.\n",
          o_.Against.c_str());
    }
  }

  Options o_;
  ModelService model_;
  std::string dir_, tree_, web_;
  std::vector<Row> rows_;
};

void onSignal(int) {
  stopAll();
  _exit(130);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--server")
      o.Server = next();
    else if (a == "--relay")
      o.Relay = next();
    else if (a == "--nginx")
      o.Nginx = next();
    else if (a == "--wrk")
      o.Wrk = next();
    else if (a == "--rounds")
      o.Rounds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--quick")
      o.Quick = true;
    else if (a == "--only")
      o.Only = next();
    else if (a == "--hold")
      o.Hold = true;
    else if (a == "--detail")
      o.Detail = true;
    else if (a == "--against")
      o.Against = next();
    else
      die("unknown argument " + a);
  }
  if (o.Server.empty() || o.Relay.empty()) die("usage: corvane-bench --server BIN --relay BIN");
  std::vector<Child> children;
  gChildren = &children;
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  Bench(o).Run();
  return 0;
}

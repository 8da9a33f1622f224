// Changes of the room registry that meet: a binding made while the reload after a team
// installation is still loading must survive that reload.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "api/rest_testing.h"
#include "hub/team.h"
#include "hub/test_util.h"
#include "support/test_matchers.h"

namespace corvane::testing {
namespace {

constexpr std::string_view kRegistryBoundary = "----corvaneRegistryBoundary";

std::string uploadBody(const std::string& zip) {
  return "--" + std::string(kRegistryBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"writers.zip\"\r\n\r\n" +
         zip + "\r\n--" + std::string(kRegistryBoundary) + "--\r\n";
}

class RegistryTest : public RestTest {
 protected:
  // Opens the write end of the FIFO `path` once a reader is waiting on it, which lets that
  // reader go on. Returns -1 when no reader came within the deadline.
  static int openWhenRead(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }
};

TEST_F(RegistryTest, BindingDuringAReloadIsNotUndoneByIt) {
  WriteAgent("boss", "boss");
  WriteAgent("crew/lead", "lead");
  hub::Team crew{.Name = "crew", .Agents = {"lead"}, .InstalledAt = "2026-01-01"};
  Write("data/teams/crew/.keep", "");
  ASSERT_OK(hub::save(crew, Dir("teams") + "/crew/team.yaml"));
  Start();
  ASSERT_EQ(Call("POST", "/api/rooms", R"({"name":"desk","master":"boss"})").Status, 201);

  // A room whose room.md is a FIFO holds the reload in its loading, after it loaded "desk",
  // until the test lets it go.
  tree().MakeDir("data/rooms/zzz");
  const std::string fifo = Dir("rooms") + "/zzz/room.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  std::string zipPath = tree().Join("writers.zip");
  WriteZip(zipPath,
           {{.Name = "writers-main/agents/writer/AGENT.md", .Data = "---\nname: writer\n---\n"}});
  std::string zip = Read("writers.zip");
  auto install = std::async(std::launch::async, [&] {
    return Call("POST", "/api/hub/install-zip", uploadBody(zip),
                "multipart/form-data; boundary=" + std::string(kRegistryBoundary));
  });
  int fd = openWhenRead(fifo);
  ASSERT_GE(fd, 0) << "the reload never read the rooms";

  // The reload is now inside its loading. A binding started now must not be lost to it: either
  // it waits for the reload, or the reload must not put back the copy it loaded before.
  auto bind = std::async(std::launch::async,
                         [&] { return Call("PUT", "/api/rooms/desk/team", R"({"team":"crew"})"); });
  (void)bind.wait_for(std::chrono::seconds(2));
  ::close(fd);  // The FIFO ends empty: room "zzz" fails to load and is skipped.

  EXPECT_EQ(install.get().Status, 200);
  EXPECT_EQ(bind.get().Status, 200);
  nlohmann::ordered_json rooms = Get("/api/rooms").Json();
  ASSERT_EQ(rooms.size(), 1u) << rooms.dump();
  EXPECT_EQ(rooms[0]["id"], "desk");
  EXPECT_EQ(rooms[0]["team"], "crew");
  EXPECT_EQ(rooms[0]["master"], "lead");
}

}  // namespace
}  // namespace corvane::testing

/*
 * Drives the registry directly, with no server, over a temporary tree of agents and rooms. The
 * tests write room directories to disk, let Reload or Load read them, and compare what Find, List
 * and the change counters then report. A single room is replaced in a fixed order: take the lock
 * from LockChanges, Load from disk, then Put the result, since Load by itself registers nothing.
 * Callers hold rooms by shared pointer, so several checks compare pointers to tell a kept room
 * from one loaded anew.
 */
#include "api/room_registry.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "room/room_testing.h"
#include "support/test_matchers.h"

namespace corvane::api {
namespace {

constexpr std::string_view kNoService = "http://127.0.0.1:9";

class RoomRegistryTest : public ::testing::Test {
 protected:
  RoomRegistryTest()
      : registry_(
            DataDirs{.Agents = tree_.AgentsDir(),
                     .Skills = tree_.SkillsDir(),
                     .Rooms = tree_.Dir().Join("rooms"),
                     .Users = tree_.Dir().Join("users"),
                     .Teams = tree_.Dir().Join("teams")},
            [this](const std::string& id) {
              // The id is recorded before the outcome of the load is known, so a room that fails
              // to load is in the list too.
              std::lock_guard<std::mutex> lock(mu_);
              loadedFor_.push_back(id);
              return room::Room::Deps{};
            },
            [](std::function<void()> work) { work(); }) {
    // The only agent in the tree. A room led by "boss" loads, and one led by "nobody" does not,
    // which is how the tests break a room.
    tree_.AddAgent("boss", "Boss", "", "m");
  }

  // Keeps the order of List, and the tests compare it as a vector: "desk" is expected before "lab"
  // although "lab" was written first.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& [id, room] : registry_.List()) out.push_back(id);
    return out;
  }

  testing::RoomTree tree_{std::string(kNoService)};
  std::mutex mu_;
  std::vector<std::string> loadedFor_;  // Guarded by mu_.
  // Declared last, so the tree, the mutex and the list that its callback uses exist before it and
  // are destroyed after it.
  RoomRegistry registry_;
};

TEST_F(RoomRegistryTest, ReloadRegistersEveryRoomThatLoadsByItsDirectoryName) {
  tree_.AddRoom("lab", "Lab Name", "boss", {});
  tree_.AddRoom("desk", "Desk", "boss", {});
  tree_.AddRoom("broken", "Broken", "nobody", {});
  tree_.Dir().Write("rooms/loose-file", "not a room");
  EXPECT_TRUE(ids().empty()) << "nothing is held before the first load";

  registry_.Reload();
  EXPECT_EQ(ids(), (std::vector<std::string>{"desk", "lab"}));
  std::shared_ptr<room::Room> lab = registry_.Find("lab");
  ASSERT_NE(lab, nullptr);
  EXPECT_EQ(lab->Config.Name, "Lab Name");
  EXPECT_EQ(lab->Dir, registry_.Dir("lab"));
  EXPECT_EQ(registry_.Find("broken"), nullptr);
  EXPECT_EQ(registry_.Find("Lab Name"), nullptr) << "rooms are found by directory, not by name";
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Compared as sets, so neither the order of the loads nor a repeated one matters.
    EXPECT_EQ(std::set<std::string>(loadedFor_.begin(), loadedFor_.end()),
              (std::set<std::string>{"broken", "desk", "lab"}));
  }

  // A room that stops loading keeps the copy it had; one that loads anew is replaced.
  tree_.AddRoom("lab", "Lab Name", "nobody", {});
  tree_.AddRoom("desk", "Desk Renamed", "boss", {});
  registry_.Reload();
  EXPECT_EQ(registry_.Find("lab"), lab);
  ASSERT_NE(registry_.Find("desk"), nullptr);
  EXPECT_EQ(registry_.Find("desk")->Config.Name, "Desk Renamed");
}

TEST_F(RoomRegistryTest, PutReplacesAndLookUpsDoNotWaitForAChange) {
  tree_.AddRoom("lab", "Lab", "boss", {});
  registry_.Reload();
  std::shared_ptr<room::Room> before = registry_.Find("lab");
  ASSERT_NE(before, nullptr);

  // Held from the Load to the Put, so that no other change comes between reading the disk and
  // registering the result. If Find or List took this same lock, the test would get stuck below
  // instead of passing.
  std::unique_lock<std::mutex> changing = registry_.LockChanges();
  tree_.AddRoom("lab", "Lab Two", "boss", {});
  Result<std::shared_ptr<room::Room>> loaded = registry_.Load("lab");
  ASSERT_OK(loaded);
  // Look-ups and listings go on while a change holds the change lock.
  EXPECT_EQ(registry_.Find("lab"), before);
  EXPECT_EQ(ids(), std::vector<std::string>{"lab"});
  registry_.Put("lab", *loaded);
  changing.unlock();

  EXPECT_EQ(registry_.Find("lab")->Config.Name, "Lab Two");
  EXPECT_EQ(before->Config.Name, "Lab") << "a replaced room stays whole for its holders";
}

// The generation moves with every registration, replacement and removal, and with nothing else.
TEST_F(RoomRegistryTest, GenerationChangesWithTheRegisteredRooms) {
  tree_.AddRoom("lab", "Lab", "boss", {});
  std::uint64_t seen = registry_.Generation();
  // Tells whether the generation moved since the previous call, then takes the current one as the
  // new base, so each check covers just the steps between two calls. The number List hands out
  // must match, so a caller can tie a listing to its generation.
  auto changed = [&] {
    std::uint64_t now = registry_.Generation();
    std::uint64_t listed = 0;
    (void)registry_.List(&listed);
    EXPECT_EQ(listed, now);
    bool moved = now != seen;
    seen = now;
    return moved;
  };
  registry_.Reload();
  EXPECT_TRUE(changed()) << "reload";
  (void)registry_.Find("lab");
  (void)registry_.List();
  EXPECT_FALSE(changed()) << "look-ups";
  std::unique_lock<std::mutex> changing = registry_.LockChanges();
  Result<std::shared_ptr<room::Room>> loaded = registry_.Load("lab");
  ASSERT_OK(loaded);
  registry_.Put("lab", *loaded);
  EXPECT_TRUE(changed()) << "replacement";
  EXPECT_NE(registry_.Remove("lab"), nullptr);
  EXPECT_TRUE(changed()) << "removal";
  EXPECT_EQ(registry_.Remove("lab"), nullptr);
  EXPECT_FALSE(changed()) << "removal of nothing";
}

// The count of status changes moves with everything that can change what a room loaded here shows
// as its status: a status set, a room following another, the end of a followed room.
TEST_F(RoomRegistryTest, StatusChangesMoveWithWhatTheStatusesMayShow) {
  tree_.AddRoom("lab", "Lab", "boss", {});
  registry_.Reload();
  std::shared_ptr<room::Room> lab = registry_.Find("lab");
  ASSERT_NE(lab, nullptr);
  std::uint64_t seen = registry_.StatusChanges();
  auto changed = [&] {
    std::uint64_t now = registry_.StatusChanges();
    bool moved = now != seen;
    seen = now;
    return moved;
  };
  (void)lab->Status();
  (void)registry_.List();
  EXPECT_FALSE(changed()) << "reads";
  room::RoomPeer::setStatus(*lab, "thinking", "boss", "");
  EXPECT_TRUE(changed()) << "status set";

  Result<std::shared_ptr<room::Room>> loaded = registry_.Load("lab");
  ASSERT_OK(loaded);
  // A second reference, because the one in `loaded` is moved into the registry below.
  std::shared_ptr<room::Room> again = *loaded;
  EXPECT_FALSE(changed()) << "load";
  again->FollowStatus(lab);
  EXPECT_TRUE(changed()) << "following";
  EXPECT_EQ(again->Status(), "thinking");
  registry_.BeginRunning("lab", lab);
  {
    std::unique_lock<std::mutex> changing = registry_.LockChanges();
    registry_.Put("lab", std::move(*loaded));
  }
  registry_.EndRunning("lab");
  // A fresh base: whatever the Put and the end of the run added to the count must not pass for the
  // end of the followed room.
  seen = registry_.StatusChanges();
  // Drops the last reference to the old room. The test holds only if the registry and the
  // following room no longer keep it alive.
  lab.reset();
  EXPECT_TRUE(changed()) << "end of the followed room";
  EXPECT_EQ(again->Status(), "");
}

TEST_F(RoomRegistryTest, LoadFailsAsTheRoomDoes) {
  Result<std::shared_ptr<room::Room>> missing = registry_.Load("absent");
  ASSERT_FALSE(missing);
  tree_.AddRoom("lab", "Lab", "nobody", {});
  Result<std::shared_ptr<room::Room>> broken = registry_.Load("lab");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message.starts_with("load master nobody: ")) << broken.error().Message;
  EXPECT_EQ(registry_.Find("lab"), nullptr) << "Load registers nothing";
}

TEST_F(RoomRegistryTest, ExchangesAreQueuedPerRoomWithinTheBounds) {
  std::vector<std::function<void()>> held;  // Drainers never run: all stays waiting.
  // One message may wait per room: "lab" takes its place, "desk" has a place of its own, and the
  // second for "lab" is refused. The three sizes add up to 15 of 100 bytes, so the count is the
  // bound that refuses. No room is registered, and queueing does not ask for one.
  RoomRegistry bounded(
      DataDirs{}, [](const std::string&) { return room::Room::Deps{}; },
      [&held](std::function<void()> work) { held.push_back(std::move(work)); },
      {.MaxWaiting = 1, .MaxWaitingBytes = 100});
  EXPECT_OK(bounded.QueueExchange("lab", 5, [](std::stop_token) {}));
  EXPECT_OK(bounded.QueueExchange("desk", 5, [](std::stop_token) {}));
  Result<void> refused = bounded.QueueExchange("lab", 5, [](std::stop_token) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "room is busy: 1 messages are waiting");
}

}  // namespace
}  // namespace corvane::api

/*
 * Checks how a room is loaded from a data tree and how it then records and announces what happens
 * in it. The first tests cover the steps loading is built on: resolving an agent's directory and
 * parsing the front matter of room.md. The loading tests write agents, skills and rooms to a
 * temporary tree before calling Room::Load. The last group drives a loaded room through RoomPeer
 * and compares its state, its files and the events received by the broadcast hook.
 */
#include "room/room.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "room/room_testing.h"
#include "support/clock.h"
#include "support/test_matchers.h"

namespace corvane::room {
namespace {

using testing::EventLog;
using testing::RoomTree;

// Fills base_url in the agents' AGENT.md files; no test here asks an agent for a reply.
constexpr std::string_view kNoService = "http://127.0.0.1:9/v1";

TEST(ResolveAgentPathTest, TeamFirstThenTopLevel) {
  RoomTree tree{std::string(kNoService)};
  tree.AddAgent("writer", "W", "", "m");
  tree.AddAgent("acme/writer", "AW", "", "m");
  // A plain file under the team still wins over the top-level directory: resolving asks whether
  // the path exists, not whether it holds an agent. The error then appears when the agent is
  // loaded, as the "file-in-team" room shows further down.
  tree.Dir().Write("agents/acme/filer", "a plain file");
  const std::string agents = tree.AgentsDir();
  struct Case {
    std::string_view Name;
    std::string_view Team;
    std::string_view Agent;
    std::optional<std::string> Want;
  };
  // An unusable team and an unusable agent name are treated differently. A team such as "../acme"
  // is ignored and the lookup goes on at the top level, while an agent name that is empty, a dot
  // name or contains a separator gives no path at all.
  const Case cases[] = {
      {.Name = "team copy wins",
       .Team = "acme",
       .Agent = "writer",
       .Want = agents + "/acme/writer"},
      {.Name = "no team", .Team = "", .Agent = "writer", .Want = agents + "/writer"},
      {.Name = "team without it", .Team = "other", .Agent = "writer", .Want = agents + "/writer"},
      {.Name = "plain file in team",
       .Team = "acme",
       .Agent = "filer",
       .Want = agents + "/acme/filer"},
      {.Name = "team not a path element",
       .Team = "../acme",
       .Agent = "writer",
       .Want = agents + "/writer"},
      {.Name = "team dot dot", .Team = "..", .Agent = "writer", .Want = agents + "/writer"},
      {.Name = "empty name", .Team = "acme", .Agent = "", .Want = std::nullopt},
      {.Name = "dot", .Team = "", .Agent = ".", .Want = std::nullopt},
      {.Name = "dot dot", .Team = "", .Agent = "..", .Want = std::nullopt},
      {.Name = "separator", .Team = "", .Agent = "acme/writer", .Want = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(resolveAgentPath(agents, c.Team, c.Agent), c.Want);
  }
}

TEST(ResolveAgentPathTest, DanglingLinkInTeamIsNoAgent) {
  // A link whose target is gone names neither a file nor a directory: the agent directly under
  // the agents directory is used, as when the team has no such agent.
  RoomTree tree{std::string(kNoService)};
  tree.AddAgent("writer", "W", "", "m");
  tree.Dir().MakeDir("agents/acme");
  // If the link could not be made, the top-level agent would be found anyway and the test would
  // prove nothing, so a failure stops it here.
  ASSERT_EQ(
      ::symlink(tree.Dir().Join("gone").c_str(), tree.Dir().Join("agents/acme/writer").c_str()), 0);
  EXPECT_EQ(resolveAgentPath(tree.AgentsDir(), "acme", "writer"), tree.AgentsDir() + "/writer");
}

TEST(ResolveAgentPathTest, CleansLexically) {
  // These paths are relative and nothing is set up for them, so the result comes from the text
  // alone: in "a/../agents" the ".." removes "a" without consulting the file system. With no team,
  // the path is returned without requiring that the agent exists.
  EXPECT_EQ(resolveAgentPath("./agents/", "", "w"), "agents/w");
  EXPECT_EQ(resolveAgentPath("a/../agents", "", "w"), "agents/w");
}

TEST(ParseRoomConfigTest, Keys) {
  // The unknown key "other" is tolerated, and the ASSIGN line in the body has no effect on the
  // configuration. The colour is quoted because an unquoted # after a space starts a YAML comment.
  Result<Config> cfg = parseRoomConfig(
      "---\nname: Lab\ntype: dept\nmaster: boss\nmembers:\n  - writer\n  - coder\ncolor: "
      "\"#fff\"\nteam: acme\nother: x\n---\nbody ASSIGN:x:y\n");
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->Name, "Lab");
  EXPECT_EQ(cfg->Type, "dept");
  EXPECT_EQ(cfg->Master, "boss");
  EXPECT_EQ(cfg->Members, (std::vector<std::string>{"writer", "coder"}));
  EXPECT_EQ(cfg->Color, "#fff");
  EXPECT_EQ(cfg->Team, "acme");
  EXPECT_FALSE(cfg->ApproveAssignments);
}

TEST(ParseRoomConfigTest, ApproveAssignments) {
  struct Case {
    std::string_view Name;
    std::string_view Line;
    bool Want;
  };
  // A key that is missing or has no value means false. The quoted "true" is accepted like the bare
  // word, so the value is judged by its text rather than by its YAML type.
  const Case cases[] = {
      {.Name = "missing", .Line = "", .Want = false},
      {.Name = "empty", .Line = "approve_assignments:\n", .Want = false},
      {.Name = "true", .Line = "approve_assignments: true\n", .Want = true},
      {.Name = "yes", .Line = "approve_assignments: yes\n", .Want = true},
      {.Name = "quoted", .Line = "approve_assignments: \"true\"\n", .Want = true},
      {.Name = "false", .Line = "approve_assignments: false\n", .Want = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<Config> cfg = parseRoomConfig("---\nname: a\n" + std::string(c.Line) + "---\n");
    ASSERT_OK(cfg);
    EXPECT_EQ(cfg->ApproveAssignments, c.Want);
  }
}

TEST(ParseRoomConfigTest, Errors) {
  struct Case {
    std::string_view Name;
    std::string_view Doc;
    std::string_view Want;  // Empty: any YAML error.
  };
  // A document that does not open with the marker and one that never closes it give different
  // messages. A value that is neither true nor false is an error naming the key and the text
  // found, not a silent false.
  const Case cases[] = {
      {.Name = "no markers", .Doc = "name: a\n", .Want = "missing frontmatter"},
      {.Name = "one marker", .Doc = "---\nname: a\n", .Want = "invalid frontmatter"},
      {.Name = "broken yaml", .Doc = "---\nname: [a\n---\n", .Want = ""},
      {.Name = "approval neither true nor false",
       .Doc = "---\nname: a\napprove_assignments: maybe\n---\n",
       .Want = "approve_assignments: want true or false, got \"maybe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<Config> cfg = parseRoomConfig(c.Doc);
    ASSERT_FALSE(cfg.has_value());
    // The wording of a YAML syntax error is left open, so that case just has to produce some
    // message.
    if (!c.Want.empty()) {
      EXPECT_EQ(cfg.error().Message, c.Want);
    }
    EXPECT_FALSE(cfg.error().Message.empty());
  }
}

// Tests write their agents, skills and rooms into tree_ first and then call load(), which reads
// them from disk.
class LoadTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<Room>> load(std::string_view id) {
    return Room::Load(tree_.RoomDir(id), tree_.AgentsDir(), tree_.SkillsDir());
  }
  RoomTree tree_{std::string(kNoService)};
};

TEST_F(LoadTest, LoadsMasterMembersAndSkills) {
  tree_.AddAgent("boss", "Boss", "leads", "m1");
  tree_.AddAgent("writer", "Writer", "writes", "m2");
  tree_.AddAgent("coder", "Coder", "codes", "m3");
  tree_.AddSkill("review", "Review", "Checks code");
  // "writer" is listed twice on purpose: the members and the roster checked below must hold it
  // once.
  tree_.AddRoom("lab", "Lab", "boss", {"writer", "coder", "writer"});
  Result<std::shared_ptr<Room>> room = load("lab");
  ASSERT_OK(room);
  Room& r = **room;
  EXPECT_EQ(r.Config.Name, "Lab");
  EXPECT_EQ(r.Dir, tree_.RoomDir("lab"));
  // Asserted before the next line dereferences it, since RoomPeer::master returns null for a room
  // without a master.
  ASSERT_NE(RoomPeer::master(r), nullptr);
  EXPECT_EQ(RoomPeer::master(r)->Config().Name, "Boss");
  EXPECT_EQ(RoomPeer::members(r).size(), 2u);
  // Members are keyed by the name used in room.md, which is also their directory, and not by the
  // display name "Coder".
  EXPECT_EQ(RoomPeer::members(r).at("coder").Config().Name, "Coder");
  ASSERT_EQ(RoomPeer::skills(r).size(), 1u);
  EXPECT_EQ(RoomPeer::skills(r)[0].Name, "Review");
  EXPECT_EQ(r.Status(), "");
  EXPECT_EQ(r.ActiveAgent(), "");
  // The roster lists each member once, in room.md order.
  EXPECT_EQ(RoomPeer::buildTeamXML(r),
            "<team_members>\n  <member>\n    <name>writer</name>\n    <description>writes"
            "</description>\n  </member>\n  <member>\n    <name>coder</name>\n    <description>"
            "codes</description>\n  </member>\n</team_members>");
}

TEST_F(LoadTest, TeamCopyOfAgentIsLoadedFirst) {
  tree_.AddAgent("boss", "Top Boss", "", "m");
  // Only the master has a copy under the team, which shows that the choice is made per agent:
  // "writer" still comes from the top level.
  tree_.AddAgent("acme/boss", "Acme Boss", "", "m");
  tree_.AddAgent("writer", "Top Writer", "", "m");
  tree_.AddRoom("lab", "Lab", "boss", {"writer"}, "acme");
  Result<std::shared_ptr<Room>> room = load("lab");
  ASSERT_OK(room);
  EXPECT_EQ(RoomPeer::master(**room)->Config().Name, "Acme Boss");
  EXPECT_EQ(RoomPeer::members(**room).at("writer").Config().Name, "Top Writer");
}

TEST_F(LoadTest, NoMasterLoadsNoAgents) {
  // Neither member exists on disk, so a successful load shows that members are not even looked up
  // when no master is set.
  tree_.AddRoom("lab", "Lab", "", {"ghost", "phantom"});
  Result<std::shared_ptr<Room>> room = load("lab");
  ASSERT_OK(room);
  EXPECT_FALSE((*room)->HasMaster());
  EXPECT_TRUE(RoomPeer::members(**room).empty());
  EXPECT_EQ(RoomPeer::buildTeamXML(**room), "<team_members>\n</team_members>");
}

TEST_F(LoadTest, Failures) {
  tree_.AddAgent("boss", "Boss", "", "m");
  tree_.Dir().Write("agents/broken/AGENT.md", "no front matter");
  tree_.Dir().Write("agents/acme/plain", "a file, not an agent");
  tree_.AddRoom("no-master", "A", "ghost", {});
  tree_.AddRoom("bad-member", "B", "boss", {"ghost"});
  tree_.AddRoom("broken-member", "C", "boss", {"broken"});
  tree_.AddRoom("file-in-team", "D", "plain", {}, "acme");
  tree_.AddRoom("escape", "E", "boss", {"../boss"});
  tree_.Dir().Write("rooms/bad-doc/room.md", "name: x\n");
  tree_.Dir().MakeDir("rooms/empty");
  struct Case {
    std::string_view Room;
    std::string_view Prefix;
  };
  // Messages are compared by prefix because the rest may carry a path or the system's error text.
  // The prefix tells whether the master, a member or room.md itself failed. In "file-in-team" the
  // plain file is taken as the agent's path and then cannot be loaded, while "../boss" is refused
  // although an agent "boss" exists.
  const Case cases[] = {
      {.Room = "no-master", .Prefix = "load master ghost: "},
      {.Room = "bad-member", .Prefix = "load member ghost: "},
      {.Room = "broken-member",
       .Prefix = "load member broken: parse AGENT.md: missing frontmatter"},
      {.Room = "file-in-team", .Prefix = "load master plain: "},
      {.Room = "escape", .Prefix = "load member ../boss: "},
      {.Room = "bad-doc", .Prefix = "missing frontmatter"},
      {.Room = "empty", .Prefix = "open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Room);
    Result<std::shared_ptr<Room>> room = load(c.Room);
    ASSERT_FALSE(room.has_value());
    EXPECT_TRUE(room.error().Message.starts_with(c.Prefix)) << room.error().Message;
  }
}

TEST_F(LoadTest, MissingSkillsDirectoryGivesEmptyCatalogue) {
  tree_.AddAgent("boss", "Boss", "", "m");
  tree_.AddRoom("lab", "Lab", "boss", {});
  // The skills directory is never created; its absence is not an error of the room.
  Result<std::shared_ptr<Room>> room =
      Room::Load(tree_.RoomDir("lab"), tree_.AgentsDir(), tree_.Dir().Join("no-skills"));
  ASSERT_OK(room);
  EXPECT_TRUE(RoomPeer::skills(**room).empty());
}

// Gives each test a loaded room with a master, no members and a hook that records into log_. The
// hook holds a pointer to log_, so log_ is declared before room_ and is destroyed after the
// fixture has let go of the room.
class RoomRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.AddAgent("boss", "Boss", "", "m");
    tree_.AddRoom("lab", "Lab Name", "boss", {});
    room_ = load({.Broadcast = log_.Hook()});
    ASSERT_NE(room_, nullptr);
  }
  // Returns null after recording the failure, so callers must assert on the result before they use
  // the room.
  std::shared_ptr<Room> load(Room::Deps deps) {
    Result<std::shared_ptr<Room>> room =
        Room::Load(tree_.RoomDir("lab"), tree_.AgentsDir(), tree_.SkillsDir(), std::move(deps));
    EXPECT_OK(room);
    return room ? *room : nullptr;
  }
  RoomTree tree_{std::string(kNoService)};
  EventLog log_;
  std::shared_ptr<Room> room_;
};

TEST_F(RoomRecordsTest, SetStatusStoresAndEmits) {
  RoomPeer::setStatus(*room_, "working", "Writer", "draft docs");
  EXPECT_EQ(room_->Status(), "working");
  EXPECT_EQ(room_->ActiveAgent(), "Writer");
  std::vector<Event> events = log_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::string(events[0].Type), "room_status");
  // Events carry the configured name of the room, not its directory name "lab".
  EXPECT_EQ(events[0].RoomID, "Lab Name");
  EXPECT_EQ(std::string(events[0].Status), "working");
  EXPECT_EQ(events[0].ActiveAgent, "Writer");
  EXPECT_EQ(events[0].Action, "draft docs");
}

TEST_F(RoomRecordsTest, EmitStampsConfiguredName) {
  Event event;
  event.Type = "agent_message";
  // This value must be overwritten: the room stamps its own name on the event whatever the caller
  // has set.
  event.RoomID = "something else";
  RoomPeer::emit(*room_, event);
  ASSERT_EQ(log_.Events().size(), 1u);
  EXPECT_EQ(log_.Events()[0].RoomID, "Lab Name");
}

TEST_F(RoomRecordsTest, WithoutHookStatusChangesSilently) {
  // Replaces the room from SetUp with one that has no hook. log_ is still there, so the empty
  // check below would notice an event sent through the earlier hook.
  room_ = load({});
  ASSERT_NE(room_, nullptr);
  RoomPeer::setStatus(*room_, "thinking", "", "");
  EXPECT_EQ(room_->Status(), "thinking");
  EXPECT_TRUE(log_.Events().empty());
}

TEST_F(RoomRecordsTest, HookMayReadStatus) {
  // The hook runs after the room's lock is released: reading the status from it must not
  // deadlock.
  std::string seen;
  // The hook reads room_ when it is called, not when it is created, so during setStatus it sees
  // the new room.
  room_ = load({.Broadcast = [&](const Event&) { seen = room_->Status(); }});
  ASSERT_NE(room_, nullptr);
  RoomPeer::setStatus(*room_, "pending", "", "");
  EXPECT_EQ(seen, "pending");
}

TEST_F(RoomRecordsTest, AppendHistoryEntries) {
  // The entries take their time from the clock, so the calls are bracketed by two readings. Both
  // must fall on one local date, because the date names the history file.
  std::time_t before = NowSeconds();
  room_->AppendHistory("user", "Ann", "hello");
  room_->AppendHistory("master", "Boss", "line\n");
  std::time_t after = NowSeconds();
  ASSERT_EQ(LocalDate(before), LocalDate(after)) << "ran across midnight";
  std::string text = tree_.Dir().Read("rooms/lab/history/" + LocalDate(before) + ".md");
  // Read returns "<missing>" when the file is not there.
  ASSERT_NE(text, "<missing>");
  // Each entry is "\n**[HH:MM:SS] name** (role)\n\ncontent\n".
  std::string first = "\n**[" + text.substr(4, 8) + "] Ann** (user)\n\nhello\n";
  ASSERT_TRUE(text.starts_with(first)) << text;
  std::string second = text.substr(first.size());
  // Requiring equality with the whole remainder also shows that nothing follows the second entry.
  // Its content brings its own line feed, hence the two at the end.
  EXPECT_EQ(second, "\n**[" + second.substr(4, 8) + "] Boss** (master)\n\nline\n\n");
  // HH:MM:SS has a fixed width with leading zeros, so comparing the strings compares the times
  // within one day.
  EXPECT_GE(text.substr(4, 8), LocalClock(before));
  EXPECT_LE(text.substr(4, 8), LocalClock(after));
}

TEST_F(RoomRecordsTest, AppendHistoryFailureIsSilent) {
  tree_.Dir().Write("rooms/lab/history", "a file where the directory belongs");
  // The call reports nothing to its caller; what can be checked is that it returns and leaves the
  // blocking file as it was.
  room_->AppendHistory("user", "Ann", "hello");
  EXPECT_EQ(tree_.Dir().Read("rooms/lab/history"), "a file where the directory belongs");
}

TEST_F(RoomRecordsTest, SaveWorkspaceNeverReplaces) {
  // The result is the bare file name, without the workspace path.
  EXPECT_EQ(RoomPeer::saveWorkspace(*room_, "writer-20240102-030405", "one"),
            "writer-20240102-030405.md");
  EXPECT_EQ(RoomPeer::saveWorkspace(*room_, "writer-20240102-030405", "two"),
            "writer-20240102-030405-2.md");
  EXPECT_EQ(tree_.Dir().Read("rooms/lab/workspace/writer-20240102-030405.md"), "one");
  EXPECT_EQ(tree_.Dir().Read("rooms/lab/workspace/writer-20240102-030405-2.md"), "two");
}

TEST_F(RoomRecordsTest, UpdateTasksWritesAndEmits) {
  std::vector<llm::Message> msgs = {{"system", "s"}, {"user", "u"}, {"assistant", "ASSIGN:a:x"}};
  RoomPeer::updateTasks(*room_, msgs);
  EXPECT_EQ(tree_.Dir().Read("rooms/lab/tasks.md"), "# Tasks\n\n- [ ] [a] x\n");
  ASSERT_EQ(log_.Events().size(), 1u);
  EXPECT_EQ(std::string(log_.Events()[0].Type), "tasks_update");
  // The event carries the complete list as written to the file, so a receiver needs neither the
  // file nor earlier events.
  EXPECT_EQ(log_.Events()[0].Content, "# Tasks\n\n- [ ] [a] x\n");
}

TEST_F(RoomRecordsTest, UpdateTasksEmitsWhenWriteFails) {
  tree_.Dir().MakeDir("rooms/lab/tasks.md");  // A directory where the file belongs.
  RoomPeer::updateTasks(*room_, {{"assistant", "ASSIGN:a:x"}});
  // Listeners still get the new list when it could not be stored, so the event must not depend on
  // the write succeeding.
  ASSERT_EQ(log_.Events().size(), 1u);
  EXPECT_EQ(log_.Events()[0].Content, "# Tasks\n\n- [ ] [a] x\n");
}

}  // namespace
}  // namespace corvane::room

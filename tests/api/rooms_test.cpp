// The room routes over the real server: the room list, creation with the exact room.md it
// writes, binding to an installed team, and the answers for every failure.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/rest_templates.h"
#include "api/rest_testing.h"
#include "support/server_fixture.h"
#include "support/test_matchers.h"
#include "support/ws_client.h"

namespace corvane::testing {
namespace {

using nlohmann::ordered_json;

// Adds two shortcuts to the test bed. InstallTeam writes straight to disk and works before or
// after Start, because a binding finds a team that was installed while the server runs. CreateRoom
// goes through the server and therefore needs Start first.
class RoomsTest : public RestTest {
 protected:
  // Writes teams/<team>/team.yaml listing `agents`, and one AGENT.md per agent under
  // agents/<team>/, marked "role: master" when its name is in `masters`.
  void InstallTeam(const std::string& team, const std::vector<std::string>& agents,
                   const std::vector<std::string>& masters = {}) {
    // The agents keep the caller's order in the file. That order decides who leads when no agent
    // is marked as master.
    std::string yaml = "name: " + team + "\ndescription: d\nauthor: \nrepo_url: \nagents:\n";
    for (const std::string& agent : agents) yaml += "  - " + agent + "\n";
    yaml += "\nskills:\n  []\ninstalled_at: 2024-01-01\n";
    Write("data/teams/" + team + "/team.yaml", yaml);
    for (const std::string& agent : agents) {
      bool master = std::find(masters.begin(), masters.end(), agent) != masters.end();
      // An unmarked agent still has a role, "writer", so the tests cover choosing by the value of
      // the role and not by its mere presence.
      WriteAgent(team + "/" + agent, agent, master ? "role: master\n" : "role: writer\n");
    }
  }

  // Creates a room over REST and requires success.
  void CreateRoom(const std::string& body) {
    Reply reply = Call("POST", "/api/rooms", body);
    // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
    ASSERT_EQ(reply.Status, 201) << reply.Body;
  }
};

TEST_F(RoomsTest, ListIsNullWithoutRooms) {
  Start();
  Reply reply = Get("/api/rooms");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Header["content-type"], "application/json");
  // An empty list is the JSON value null, not an empty array. Later tests compare with this exact
  // body to show that no room is registered.
  EXPECT_EQ(reply.Body, "null\n");
}

TEST_F(RoomsTest, ListOfManyRoomsReadsLikeItsPrettyForm) {
  for (const char* name : {"lead", "a", "b"}) WriteAgent(name, name);
  Start();
  CreateRoom(R"({"name":"alpha","master":"lead","members":["a","b"],"color":"#00AA11"})");
  // Quotes, a tab, a backslash and letters outside ASCII sit in names, types and teams, so the two
  // ways of writing the list must also agree on escaping.
  CreateRoom(R"({"name":"béta \"quoted\"","master":"lead","type":"tab\there"})");
  CreateRoom(R"({"name":"漢字","master":"lead","members":["a"],"team":"t\\x"})");
  Reply list = Get("/api/rooms");
  Reply pretty = Get("/api/rooms?pretty");
  ASSERT_EQ(list.Status, 200);
  EXPECT_EQ(list.Header["content-type"], "application/json");
  // The pretty answer is parsed and written again in compact form. ordered_json keeps the order of
  // the keys, so this compares key order, values and escapes byte for byte.
  EXPECT_EQ(list.Body, pretty.Json().dump(-1) + "\n");
  EXPECT_EQ(list.Json().size(), 3u);
}

// The listing, written from parts kept between requests, follows every change of the rooms: each
// answer holds the bytes of the tree written afresh under ?pretty.
TEST_F(RoomsTest, ListFollowsEveryChangeOfTheRooms) {
  WriteAgent("lead", "lead");
  InstallTeam("crew", {"boss", "hand"}, {"boss"});
  Start();
  // Checks the compact list against the pretty one and against the expected number of rooms, with
  // null counting as zero, and returns the compact body so that a step can search it for its own
  // change.
  auto listed = [&](std::size_t rooms) {
    Reply list = Get("/api/rooms");
    Reply pretty = Get("/api/rooms?pretty");
    EXPECT_EQ(list.Body, pretty.Json().dump() + "\n");
    EXPECT_EQ(pretty.Json().is_null() ? 0 : pretty.Json().size(), rooms) << pretty.Body;
    return list.Body;
  };
  EXPECT_EQ(listed(0), "null\n");
  CreateRoom(R"({"name":"tea","master":"lead"})");
  listed(1);
  CreateRoom(R"({"name":"desk","master":"lead","color":"red"})");
  listed(2);
  ASSERT_EQ(Call("PATCH", "/api/rooms/tea", R"({"name":"Tea: daily"})").Status, 200);
  // The rename changes the shown name only. The id stays "tea", the directory name, which the
  // DELETE below still uses.
  EXPECT_NE(listed(2).find(R"("name":"Tea: daily")"), std::string::npos);
  // A creation over an existing room, so the count stays at 2 while the colour turns from red to
  // blue.
  CreateRoom(R"({"name":"desk","master":"lead","color":"blue"})");
  EXPECT_NE(listed(2).find(R"("color":"blue")"), std::string::npos);
  ASSERT_EQ(Call("PUT", "/api/rooms/desk/team", R"({"team":"crew"})").Status, 200);
  // "boss" is marked as master and leads, "hand" is left as the member, and the colour of the last
  // creation survives the binding.
  EXPECT_NE(listed(2).find(R"("master":"boss","members":["hand"],"color":"blue","team":"crew")"),
            std::string::npos);
  ASSERT_EQ(Call("PATCH", "/api/rooms/desk", R"({"approve_assignments":true})").Status, 200);
  EXPECT_NE(listed(2).find(R"("team":"crew","approve_assignments":true})"), std::string::npos);
  ASSERT_EQ(Call("PATCH", "/api/rooms/desk", R"({"approve_assignments":false})").Status, 200);
  // The list names the setting only while it is true; a false value looks the same as one never
  // set.
  EXPECT_EQ(listed(2).find("approve_assignments"), std::string::npos);
  ASSERT_EQ(Call("DELETE", "/api/rooms/tea").Status, 200);
  EXPECT_EQ(listed(1).find(R"("id":"tea")"), std::string::npos);
  ASSERT_EQ(Call("DELETE", "/api/rooms/desk").Status, 200);
  EXPECT_EQ(listed(0), "null\n");
}

TEST_F(RoomsTest, CreateWritesRoomFileAndRegisters) {
  for (const char* name : {"lead", "a", "b"}) WriteAgent(name, name);
  Start();
  Reply reply = Call("POST", "/api/rooms",
                     R"({"name":"alpha","master":"lead","members":["a","b"],"color":"#00AA11"})");
  EXPECT_EQ(reply.Status, 201);
  EXPECT_EQ(reply.Body, "{\"id\":\"alpha\"}\n");
  // A body without a type gives "dept". The colour is quoted because an unquoted # after a space
  // would start a YAML comment and leave the value empty. The team key is written even when it has
  // no value.
  EXPECT_EQ(Read("data/rooms/alpha/room.md"),
            "---\nname: alpha\ntype: dept\nmaster: lead\ncolor: \"#00AA11\"\nteam: \nmembers:\n"
            "  - a\n  - b\n---\n");
  EXPECT_TRUE(IsDirectory(tree().Join("data/rooms/alpha/workspace")));
  EXPECT_TRUE(IsDirectory(tree().Join("data/rooms/alpha/history")));

  Reply list = Get("/api/rooms");
  EXPECT_EQ(list.Status, 200);
  EXPECT_EQ(list.Body, R"([{"id":"alpha","name":"alpha","type":"dept","status":"","master":"lead",)"
                       R"("members":["a","b"],"color":"#00AA11","team":""}])"
                       "\n");
}

TEST_F(RoomsTest, CreateKeepsTypeAndColourAndListsNoMembersAsNull) {
  WriteAgent("lead", "lead");
  Start();
  CreateRoom(R"({"name":"ops","type":"project","master":"lead","color":"red"})");
  // The colour is quoted even where YAML would not need it. Without members the key stays with
  // nothing under it, which reads back as null and is listed as null below.
  EXPECT_EQ(Read("data/rooms/ops/room.md"),
            "---\nname: ops\ntype: project\nmaster: lead\ncolor: \"red\"\nteam: \nmembers:\n---\n");
  ordered_json list = Get("/api/rooms").Json();
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["type"], "project");
  EXPECT_EQ(list[0]["color"], "red");
  EXPECT_TRUE(list[0]["members"].is_null());
}

TEST_F(RoomsTest, CreateWithoutMasterSucceeds) {
  Start();
  // No agent exists in this tree, so the room can load only because an empty master is not looked
  // up.
  CreateRoom(R"({"name":"empty"})");
  EXPECT_EQ(Read("data/rooms/empty/room.md"),
            "---\nname: empty\ntype: dept\nmaster: \ncolor: \"\"\nteam: \nmembers:\n---\n");
  ordered_json list = Get("/api/rooms").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "empty");
  EXPECT_EQ(list[0]["master"], "");
}

// Names that YAML would read differently when written bare are quoted, so the room's configured
// name, the room_id of its events, is exactly its directory name.
TEST_F(RoomsTest, CreateKeepsNamesThatNeedQuoting) {
  // Written bare, each of these would change its meaning: a comment, a mapping, an open quote, a
  // boolean, a cut-off tail or a list item. For example, "name: x #y" would read back as "x".
  const std::vector<std::string> names = {"#general", "a: b", "'quoted", "true", "x #y", "- dash"};
  Start();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ordered_json body = {{"name", name}};
    Reply reply = Call("POST", "/api/rooms", body.dump());
    ASSERT_EQ(reply.Status, 201) << reply.Body;
    EXPECT_EQ(reply.Json()["id"], name);
  }
  ordered_json list = Get("/api/rooms").Json();
  ASSERT_EQ(list.size(), names.size());
  for (const ordered_json& info : list) {
    SCOPED_TRACE(info.dump());
    // The entries are checked one by one against themselves, so the test does not depend on the
    // order of the list.
    EXPECT_EQ(info["name"], info["id"]);
  }
}

TEST_F(RoomsTest, CreateRefusesNamesThatAreNotOnePathElement) {
  struct Case {
    std::string_view Name;
    std::string Body;
  };
  const Case cases[] = {
      {"missing name", "{}"},
      {"empty body", ""},
      {"empty", R"({"name":""})"},
      {"dot", R"({"name":"."})"},
      {"dot dot", R"({"name":".."})"},
      {"slash", R"({"name":"a/b"})"},
      {"climbing", R"({"name":"../escape"})"},
      {"absolute", R"({"name":"/tmp/x"})"},
      {"nul", R"({"name":"a\u0000b"})"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reply reply = Call("POST", "/api/rooms", c.Body);
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Body, "{\"message\":\"Bad Request\"}\n");
  }
  // The refusals must come before anything is written. Joined to the rooms directory, "../escape"
  // would have made data/escape, so that place is checked as well.
  Result<std::vector<DirEntry>> rooms = ListDir(Dir("rooms"));
  ASSERT_TRUE(rooms);
  EXPECT_TRUE(rooms->empty());
  EXPECT_FALSE(Exists("data/escape"));
  EXPECT_EQ(Get("/api/rooms").Body, "null\n");
}

TEST_F(RoomsTest, CreateRefusesNamesTooLongOrWithControlCharactersAndSaysWhy) {
  struct Case {
    std::string_view Name;
    std::string RoomName;
    std::string WantBody;
  };
  const std::string tooLong = R"({"message":"name is longer than 200 bytes"})"
                              "\n";
  const std::string control = R"({"message":"name holds a control character"})"
                              "\n";
  // Unlike the names above, these are refused with a message that gives the reason. The first case
  // is one byte over the limit, and the newline case has its control character at the very end of
  // the name.
  const Case cases[] = {
      {"201 bytes", std::string(201, 'r'), tooLong},
      {"300 bytes", std::string(300, 'r'), tooLong},
      {"newline", "desk\n", control},
      {"tab", "a\tb", control},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reply reply = Call("POST", "/api/rooms", nlohmann::json{{"name", c.RoomName}}.dump());
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Body, c.WantBody);
  }
  Result<std::vector<DirEntry>> rooms = ListDir(Dir("rooms"));
  ASSERT_TRUE(rooms);
  EXPECT_TRUE(rooms->empty());

  // The other side of the limit: 200 bytes are accepted, 201 are not. One path element of this
  // length still fits the usual 255-byte limit for file names.
  const std::string longest(200, 'r');
  EXPECT_EQ(Call("POST", "/api/rooms", nlohmann::json{{"name", longest}}.dump()).Status, 201);
  EXPECT_NE(Read("data/rooms/" + longest + "/room.md"), "<missing>");
}

// A new room's directory appears whole, with room.md, or not at all; what a killed server left
// of a creation is removed at the next start and never loaded as a room.
TEST_F(RoomsTest, NewRoomDirectoriesAppearWholeAndLeftoversGoAtStart) {
  // Yields the number of a process that is certainly gone, for use in the leftover's name: waitpid
  // has reaped the child, so not even a zombie is left. The child ends with _exit so that it runs
  // none of the test program's exit handlers, and the fork comes before Start, while this test has
  // no server running.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // A room.md that would load without any agent. If the leftover were not removed or skipped,
  // "ghost" would turn up in the list.
  const std::string room = "---\nname: ghost\ntype: dept\n---\n";
  const std::string leftover = ".tmp-room-" + std::to_string(dead) + "-aB3xYz";
  Write("data/rooms/" + leftover + "/room.md", room);
  Write("data/rooms/plain", "a file where a room's directory goes");
  Start();
  EXPECT_FALSE(Exists("data/rooms/" + leftover));
  EXPECT_EQ(Get("/api/rooms").Body, "null\n");

  Reply made = Call("POST", "/api/rooms", R"({"name":"desk"})");
  ASSERT_EQ(made.Status, 201) << made.Body;
  EXPECT_TRUE(IsDirectory(Dir("rooms/desk/workspace")));
  EXPECT_TRUE(IsDirectory(Dir("rooms/desk/history")));
  struct stat st;
  ASSERT_EQ(::stat(Dir("rooms/desk").c_str(), &st), 0);
  // The finished directory has the ordinary mode and not the 0700 that mkdtemp gives a private
  // one. The mask also compares the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  Result<std::vector<DirEntry>> rooms = ListDir(Dir("rooms"));
  ASSERT_TRUE(rooms);
  // The two entries are the new room and the plain file. A temporary directory left behind by the
  // creation would be a third.
  ASSERT_EQ(rooms->size(), 2u) << "a temporary directory was left";
  EXPECT_EQ((*rooms)[0].Name, "desk");

  Reply blocked = Call("POST", "/api/rooms", R"({"name":"plain"})");
  // A plain file in the way is a conflict, not a room to replace: the answer is 409 and the file
  // keeps its content.
  EXPECT_EQ(blocked.Status, 409);
  EXPECT_EQ(blocked.Body,
            R"({"message":"something other than a room directory stands at its place"})"
            "\n");
  EXPECT_EQ(Read("data/rooms/plain"), "a file where a room's directory goes");
}

TEST_F(RoomsTest, CreateRefusesBodiesThatCannotBeBound) {
  Start();
  // The colon is missing, so this fails in the JSON parser. The next body is valid JSON with text
  // where a list belongs, and fails only when it is bound to the fields. Both answer 400, but with
  // different messages.
  Reply syntax = Call("POST", "/api/rooms", "{\"name\" 1}");
  EXPECT_EQ(syntax.Status, 400);
  EXPECT_TRUE(syntax.Json()["message"].get<std::string>().starts_with("Syntax error: offset="))
      << syntax.Body;
  Reply type = Call("POST", "/api/rooms", R"({"name":"a","members":"x"})");
  EXPECT_EQ(type.Status, 400);
  EXPECT_TRUE(type.Json()["message"].get<std::string>().starts_with("Unmarshal type error:"))
      << type.Body;
  Reply media = Call("POST", "/api/rooms", "name=a", "text/plain");
  EXPECT_EQ(media.Status, 415);
  EXPECT_EQ(media.Body, "{\"message\":\"Unsupported Media Type\"}\n");
  // Both later bodies name the room "a", so its absence shows that they were refused before
  // anything reached the disk.
  EXPECT_FALSE(Exists("data/rooms/a"));
}

TEST_F(RoomsTest, CreateWithMissingMasterAnswers500AndLeavesFiles) {
  Start();
  Reply reply = Call("POST", "/api/rooms", R"({"name":"lost","master":"ghost"})");
  EXPECT_EQ(reply.Status, 500);
  ordered_json body = reply.Json();
  ASSERT_TRUE(body.contains("error")) << reply.Body;
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("load master ghost: ")) << reply.Body;
  // A new room that fails to load leaves its directories and its room.md in place, but is not
  // registered. With a room already there, the outcome is another: the earlier room.md is put
  // back, as FailedCreationOverExistingRoomRestoresItsFile shows.
  EXPECT_TRUE(IsDirectory(tree().Join("data/rooms/lost/workspace")));
  EXPECT_TRUE(IsDirectory(tree().Join("data/rooms/lost/history")));
  EXPECT_EQ(Read("data/rooms/lost/room.md"),
            "---\nname: lost\ntype: dept\nmaster: ghost\ncolor: \"\"\nteam: \nmembers:\n---\n");
  EXPECT_EQ(Get("/api/rooms").Body, "null\n");
}

TEST_F(RoomsTest, CreateOverExistingRoomReplacesIt) {
  WriteAgent("lead", "lead");
  WriteAgent("other", "other");
  Start();
  CreateRoom(R"({"name":"r","master":"lead"})");
  // Stands for what a room has gathered since it was made. Creating over it rewrites room.md and
  // must leave the other files alone.
  Write("data/rooms/r/tasks.md", "# Tasks\n\n");
  CreateRoom(R"({"name":"r","master":"other","color":"#123456"})");
  ordered_json list = Get("/api/rooms").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["master"], "other");
  EXPECT_EQ(list[0]["color"], "#123456");
  EXPECT_EQ(Read("data/rooms/r/tasks.md"), "# Tasks\n\n");
}

// The previous room.md is put back when the replacement does not load, so the room that is
// still registered is also the one that loads at the next start.
TEST_F(RoomsTest, FailedCreationOverExistingRoomRestoresItsFile) {
  WriteAgent("lead", "lead");
  Start();
  CreateRoom(R"({"name":"r","master":"lead"})");
  const std::string before = Read("data/rooms/r/room.md");
  Reply reply = Call("POST", "/api/rooms", R"({"name":"r","master":"ghost"})");
  EXPECT_EQ(reply.Status, 500);
  // Disk and registry are checked separately: the file must hold the earlier bytes, and the list
  // below must still show the earlier room.
  EXPECT_EQ(Read("data/rooms/r/room.md"), before);
  ordered_json list = Get("/api/rooms").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["master"], "lead");
}

TEST_F(RoomsTest, BindingChoosesMasterAndMembers) {
  struct Case {
    std::string_view Name;
    std::vector<std::string> Agents;
    std::vector<std::string> Masters;
    std::string WantAnswer;  // Without the team member.
    std::string WantMembersYaml;
  };
  // The last marked agent leads, or the first one when none is marked. The members are the
  // unmarked agents left over, in team order: with a, b, c and marks on a and c, c leads, b is a
  // member and a is dropped. The answer for a lone agent is [] when it is unmarked and null when
  // it is marked, while room.md looks the same for both.
  const Case cases[] = {
      {"none marked: first leads",
       {"x", "v", "z"},
       {},
       R"("master":"x","members":["v","z"])",
       "  - v\n  - z\n"},
      {"single unmarked: empty list", {"solo"}, {}, R"("master":"solo","members":[])", ""},
      {"single marked: null", {"solo"}, {"solo"}, R"("master":"solo","members":null)", ""},
      {"marked in the middle",
       {"a", "b", "c"},
       {"b"},
       R"("master":"b","members":["a","c"])",
       "  - a\n  - c\n"},
      {"later mark wins, earlier is dropped",
       {"a", "b", "c"},
       {"a", "c"},
       R"("master":"c","members":["b"])",
       "  - b\n"},
      {"no agents", {}, {}, R"("master":"","members":null)", ""},
  };
  Start();
  // One room is bound again for every case, so members left from the case before would show up in
  // room.md. Its name, type and colour must survive each binding.
  CreateRoom(R"({"name":"room","type":"squad","color":"#abcdef"})");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string team = "team" + std::to_string(n++);
    // Written while the server runs, under a team name not used before, so no case can be served
    // from an earlier team.
    InstallTeam(team, c.Agents, c.Masters);
    Reply reply = Call("PUT", "/api/rooms/room/team", R"({"team":")" + team + R"("})");
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    EXPECT_EQ(reply.Body, "{" + c.WantAnswer + R"(,"team":")" + team + "\"}\n");

    ordered_json answer = reply.Json();
    // The master is taken from the answer, which ties the answer and the file to each other; the
    // expected answer itself was compared above.
    EXPECT_EQ(Read("data/rooms/room/room.md"),
              "---\nname: room\ntype: squad\nmaster: " + answer["master"].get<std::string>() +
                  "\ncolor: \"#abcdef\"\nteam: " + team + "\nmembers:\n" + c.WantMembersYaml +
                  "---\n");
    ordered_json list = Get("/api/rooms").Json();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["team"], team);
    EXPECT_EQ(list[0]["master"], answer["master"]);
    EXPECT_EQ(list[0]["name"], "room");
  }
}

TEST_F(RoomsTest, BindingAnswersMissingTeamBeforeMissingRoom) {
  InstallTeam("t", {"a"});
  Start();
  CreateRoom(R"({"name":"room"})");
  struct Case {
    std::string_view Name;
    std::string Target;
    std::string Body;
    int WantStatus;
    std::string WantBody;
  };
  // The team is looked up first, so with both missing the answer names the team. "t/../t" would
  // lead to the installed team if it were followed as a path, and must still count as not found.
  // An empty WantBody means that only the status is compared.
  const Case cases[] = {
      {"both missing", "/api/rooms/nowhere/team", R"({"team":"nobody"})", 404,
       R"({"error":"team not found"})"},
      {"team missing", "/api/rooms/room/team", R"({"team":"nobody"})", 404,
       R"({"error":"team not found"})"},
      {"empty team", "/api/rooms/room/team", "{}", 404, R"({"error":"team not found"})"},
      {"dot dot team", "/api/rooms/room/team", R"({"team":".."})", 404,
       R"({"error":"team not found"})"},
      {"team with slash", "/api/rooms/room/team", R"({"team":"t/../t"})", 404,
       R"({"error":"team not found"})"},
      {"room missing", "/api/rooms/nowhere/team", R"({"team":"t"})", 404,
       R"({"error":"room not found"})"},
      {"body not json", "/api/rooms/room/team", "team", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reply reply = Call("PUT", c.Target, c.Body);
    EXPECT_EQ(reply.Status, c.WantStatus) << reply.Body;
    if (!c.WantBody.empty()) {
      EXPECT_EQ(reply.Body, c.WantBody + "\n");
    }
  }
  // After all the refusals the room is still bound to no team.
  EXPECT_EQ(Get("/api/rooms").Json()[0]["team"], "");
}

// A binding whose room does not load answers 500 and keeps the old room registered; its
// room.md is put back, so the next start loads the same room.
TEST_F(RoomsTest, FailedBindingRestoresRoomFile) {
  WriteAgent("lead", "lead");
  InstallTeam("broken", {"x"});
  // Overwrites the valid file that InstallTeam has just written for "x", so it has to come after
  // that call. The team is found, and only loading its agent fails.
  Write("data/agents/broken/x/AGENT.md", "no front matter\n");
  Start();
  CreateRoom(R"({"name":"room","master":"lead"})");
  const std::string before = Read("data/rooms/room/room.md");
  Reply reply = Call("PUT", "/api/rooms/room/team", R"({"team":"broken"})");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_TRUE(reply.Json()["error"].get<std::string>().starts_with("load master x: parse AGENT.md"))
      << reply.Body;
  // The team name, master and members of the failed binding must all be gone from the file again,
  // hence the comparison of the whole text.
  EXPECT_EQ(Read("data/rooms/room/room.md"), before);
  ordered_json list = Get("/api/rooms").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["master"], "lead");
  EXPECT_EQ(list[0]["team"], "");
}

TEST_F(RoomsTest, BoundRoomLoadsTeamAgentsBeforeTopLevelOnes) {
  WriteAgent("a", "top-level a");
  // Puts a second agent "a" under agents/t/, beside the top-level one, so the room has two
  // candidates for that name.
  InstallTeam("t", {"a", "b"}, {"b"});
  Start();
  CreateRoom(R"({"name":"room"})");
  Reply reply = Call("PUT", "/api/rooms/room/team", R"({"team":"t"})");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_EQ(reply.Body, "{\"master\":\"b\",\"members\":[\"a\"],\"team\":\"t\"}\n");
  // The top-level agent of the same name is not needed: removing it changes nothing.
  ASSERT_TRUE(RemoveAll(tree().Join("data/agents/a")));
  // Binding to the same team again loads the room anew; it is not skipped as already done. This
  // load would fail if "a" were looked up at the top level alone.
  EXPECT_EQ(Call("PUT", "/api/rooms/room/team", R"({"team":"t"})").Status, 200);
}

TEST_F(RoomsTest, PrettyListIsIndented) {
  Start();
  CreateRoom(R"({"name":"p"})");
  Reply reply = Get("/api/rooms?pretty");
  // The indent is two spaces per level, and the pretty form ends in a newline just as the compact
  // one does.
  EXPECT_EQ(reply.Body, Get("/api/rooms").Json().dump(2) + "\n");
}

TEST(SetFrontMatterKeyTest, ChangesOneKeyAndKeepsEveryOtherLine) {
  struct Case {
    std::string_view Name;
    std::string Text;
    std::string Value;
    // No value means that the text has no complete front matter, and so there is nothing to
    // change.
    std::optional<std::string> Want;
  };
  // The new value takes the place of the first entry for the key, and later entries for it are
  // removed. A missing key goes in directly after the opening line. A value holding ": " or " #"
  // is quoted, since YAML would otherwise see a mapping or a comment. Comments, unknown keys and
  // the body after the front matter come through unchanged.
  const Case cases[] = {
      {.Name = "replaced in place",
       .Text = "---\nname: old\nfuture_key: [1, 2]  # kept\nmembers:\n  - a\n---\nbody\n",
       .Value = "new",
       .Want = "---\nname: new\nfuture_key: [1, 2]  # kept\nmembers:\n  - a\n---\nbody\n"},
      {.Name = "quoted when plain text would read otherwise",
       .Text = "---\nname: old\n---\n",
       .Value = "Tea: daily #1",
       .Want = "---\nname: \"Tea: daily #1\"\n---\n"},
      {.Name = "added when missing",
       .Text = "---\ntype: dept\n---\n",
       .Value = "r",
       .Want = "---\nname: r\ntype: dept\n---\n"},
      {.Name = "a block value goes with its key",
       .Text = "---\nname: |\n  two\n  lines\ntype: dept\n---\n",
       .Value = "one",
       .Want = "---\nname: one\ntype: dept\n---\n"},
      {.Name = "a repeated key leaves one entry",
       .Text = "---\nname: a\ntype: t\nname: b\n---\n",
       .Value = "c",
       .Want = "---\nname: c\ntype: t\n---\n"},
      {.Name = "a longer key is another key",
       .Text = "---\nnames: x\nname: a\n---\n",
       .Value = "b",
       .Want = "---\nnames: x\nname: b\n---\n"},
      {.Name = "no front matter", .Text = "name: a\n", .Value = "b", .Want = std::nullopt},
      {.Name = "not closed", .Text = "---\nname: a\n", .Value = "b", .Want = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(api::SetFrontMatterKey(c.Text, "name", c.Value), c.Want);
  }
}

TEST_F(RoomsTest, RenameRewritesOnlyTheNameAndReloads) {
  WriteAgent("lead", "lead");
  // Written by hand before Start, because the file has to hold a setting that creation leaves out
  // unless it is asked for.
  Write("data/rooms/tea/room.md",
        "---\nname: tea\ntype: dept\nmaster: lead\ncolor: \"#123456\"\n"
        "approve_assignments: true\nteam: \nmembers:\n---\n");
  Start();
  // The key is sent as "Name": keys of the body are matched without regard to case.
  Reply reply = Call("PATCH", "/api/rooms/tea", R"({"Name":"Tea: daily"})");
  EXPECT_EQ(reply.Status, 200) << reply.Body;
  // A successful change answers with the room as the list would show it, so the id remains "tea"
  // beside the new name.
  EXPECT_EQ(reply.Body,
            R"({"id":"tea","name":"Tea: daily","type":"dept","status":"","master":"lead",)"
            R"("members":null,"color":"#123456","team":"","approve_assignments":true})"
            "\n");
  // Only the name line differs from the file written above, and it is now quoted because of the
  // colon and space in the new name.
  EXPECT_EQ(Read("data/rooms/tea/room.md"),
            "---\nname: \"Tea: daily\"\ntype: dept\nmaster: lead\ncolor: \"#123456\"\n"
            "approve_assignments: true\nteam: \nmembers:\n---\n");
  ordered_json list = Get("/api/rooms").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "tea");
  EXPECT_EQ(list[0]["name"], "Tea: daily");
}

TEST_F(RoomsTest, RenameRefusals) {
  WriteAgent("lead", "lead");
  Start();
  CreateRoom(R"({"name":"tea","master":"lead"})");
  const std::string before = Read("data/rooms/tea/room.md");
  struct Case {
    std::string_view Name;
    std::string Target;
    std::string Body;
    std::string ContentType;
    int Status;
  };
  // A name of blanks alone counts as empty. A line break is refused because "a\nb: c" would put a
  // second line, a key of its own, into the front matter. The id ".." is answered like any unknown
  // room.
  const Case cases[] = {
      {.Name = "nothing to change",
       .Target = "/api/rooms/tea",
       .Body = "{}",
       .ContentType = "application/json",
       .Status = 400},
      {.Name = "empty body",
       .Target = "/api/rooms/tea",
       .Body = "",
       .ContentType = "application/json",
       .Status = 400},
      {.Name = "empty name",
       .Target = "/api/rooms/tea",
       .Body = R"({"name":"  "})",
       .ContentType = "application/json",
       .Status = 400},
      {.Name = "line break",
       .Target = "/api/rooms/tea",
       .Body = R"({"name":"a\nb: c"})",
       .ContentType = "application/json",
       .Status = 400},
      {.Name = "not text",
       .Target = "/api/rooms/tea",
       .Body = R"({"name":3})",
       .ContentType = "application/json",
       .Status = 400},
      {.Name = "not JSON",
       .Target = "/api/rooms/tea",
       .Body = "name=x",
       .ContentType = "text/plain",
       .Status = 415},
      {.Name = "no such room",
       .Target = "/api/rooms/nowhere",
       .Body = R"({"name":"x"})",
       .ContentType = "application/json",
       .Status = 404},
      {.Name = "dot id",
       .Target = "/api/rooms/..",
       .Body = R"({"name":"x"})",
       .ContentType = "application/json",
       .Status = 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Call("PATCH", c.Target, c.Body, c.ContentType).Status, c.Status);
  }
  // The file is compared once after all the cases: none of them may have touched it.
  EXPECT_EQ(Read("data/rooms/tea/room.md"), before);
}

TEST_F(RoomsTest, ApprovalSettingIsSetOverPatchAndKeptByEveryRewrite) {
  WriteAgent("lead", "lead");
  InstallTeam("crew", {"boss", "helper"}, {"boss"});
  Start();
  CreateRoom(R"({"name":"tea","master":"lead"})");
  // The file as creation writes it, without the setting. It serves as the base for the next
  // comparison and again for the last one.
  const std::string made = Read("data/rooms/tea/room.md");
  EXPECT_FALSE(Get("/api/rooms").Json()[0].contains("approve_assignments"));

  Reply on = Call("PATCH", "/api/rooms/tea", R"({"approve_assignments":true})");
  ASSERT_EQ(on.Status, 200) << on.Body;
  EXPECT_EQ(on.Body, R"({"id":"tea","name":"tea","type":"dept","status":"","master":"lead",)"
                     R"("members":null,"color":"","team":"","approve_assignments":true})"
                     "\n");
  // substr(4) drops the opening "---\n", four bytes, so the expected text is the old file with one
  // line put directly after it.
  EXPECT_EQ(Read("data/rooms/tea/room.md"), "---\napprove_assignments: true\n" + made.substr(4));
  EXPECT_EQ(Get("/api/rooms").Json()[0]["approve_assignments"], true);

  // Each rewrite of room.md keeps the setting: a rename, a binding, a creation over the room.
  struct Step {
    std::string_view Name;
    std::string Method;
    std::string Target;
    std::string Body;
  };
  // The steps build on each other: the creation at the end meets a room that is renamed and bound
  // to "crew", and sets its name, master and team back while it keeps the setting.
  const Step steps[] = {
      {"rename", "PATCH", "/api/rooms/tea", R"({"name":"Tea"})"},
      {"binding", "PUT", "/api/rooms/tea/team", R"({"team":"crew"})"},
      {"creation over it", "POST", "/api/rooms", R"({"name":"tea","master":"lead"})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    Reply reply = Call(step.Method, step.Target, step.Body);
    // The creation answers 201 and the other two 200, so any status of success is taken.
    ASSERT_LT(reply.Status, 300) << reply.Body;
    // The line breaks on both sides make this match the whole line and not a part of a longer one.
    EXPECT_NE(Read("data/rooms/tea/room.md").find("\napprove_assignments: true\n"),
              std::string::npos)
        << Read("data/rooms/tea/room.md");
    EXPECT_EQ(Get("/api/rooms").Json()[0]["approve_assignments"], true);
  }
  // The creation writes the file from its own template, so the setting now stands between team and
  // members and no longer at the top, where the PATCH had put it.
  EXPECT_EQ(Read("data/rooms/tea/room.md"),
            "---\nname: tea\ntype: dept\nmaster: lead\ncolor: \"\"\nteam: \n"
            "approve_assignments: true\nmembers:\n---\n");

  // Turned off, it says so in room.md and the list reads as for a room that never asked.
  Reply off = Call("PATCH", "/api/rooms/tea", R"({"Approve_Assignments":false})");
  ASSERT_EQ(off.Status, 200) << off.Body;
  // Turning it off rewrites the line in place with the value false; it does not remove the line.
  // The mixed case of the key in the request is accepted, as it is for the name.
  EXPECT_EQ(Read("data/rooms/tea/room.md"),
            "---\nname: tea\ntype: dept\nmaster: lead\ncolor: \"\"\nteam: \n"
            "approve_assignments: false\nmembers:\n---\n");
  EXPECT_FALSE(Get("/api/rooms").Json()[0].contains("approve_assignments"));
  // A creation that names the setting has its way.
  CreateRoom(R"({"name":"tea","master":"lead","approve_assignments":true})");
  EXPECT_EQ(Get("/api/rooms").Json()[0]["approve_assignments"], true);
  CreateRoom(R"({"name":"tea","master":"lead","approve_assignments":false})");
  // A creation that says false leaves the line out altogether, so the file equals the very first
  // one byte for byte. A PATCH with false would have kept a line saying so.
  EXPECT_EQ(Read("data/rooms/tea/room.md"), made);
}

TEST_F(RoomsTest, ApprovalSettingRefusals) {
  WriteAgent("lead", "lead");
  Start();
  CreateRoom(R"({"name":"tea","master":"lead"})");
  const std::string before = Read("data/rooms/tea/room.md");
  struct Case {
    std::string_view Name;
    std::string Body;
    std::string Answer;
  };
  // null passes the check of the type but is refused with a message of its own, so it cannot be
  // taken for "not given". An unknown key alone leaves nothing to change. In the last case the
  // setting is valid and the name is not.
  const Case cases[] = {
      {"text", R"({"approve_assignments":"yes"})", "Unmarshal type error"},
      {"number", R"({"approve_assignments":1})", "Unmarshal type error"},
      {"null", R"({"approve_assignments":null})",
       R"({"error":"approve_assignments: want true or false"})"},
      {"nothing named", R"({"approve":true})",
       R"({"error":"nothing to change: give \"name\" or \"approve_assignments\""})"},
      {"with a bad name", R"({"approve_assignments":true,"name":""})", "a room name cannot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reply reply = Call("PATCH", "/api/rooms/tea", c.Body);
    EXPECT_EQ(reply.Status, 400);
    EXPECT_NE(reply.Body.find(c.Answer), std::string::npos) << reply.Body;
  }
  // A request is carried out whole or not at all: the valid setting sent along with the bad name
  // was not written either.
  EXPECT_EQ(Read("data/rooms/tea/room.md"), before);
  // Creation checks the type of the setting as well, and does so before it replaces the file of
  // the existing room.
  EXPECT_EQ(Call("POST", "/api/rooms", R"({"name":"tea","approve_assignments":"on"})").Status, 400);
  EXPECT_EQ(Read("data/rooms/tea/room.md"), before);
}

TEST_F(RoomsTest, RenameWhoseLoadFailsPutsRoomFileBack) {
  WriteAgent("lead", "lead");
  Start();
  CreateRoom(R"({"name":"tea","master":"lead"})");
  const std::string before = Read("data/rooms/tea/room.md");
  // The room was loaded while its master still existed, so it stays registered. The rename has to
  // load it again from disk, and that is what fails.
  ASSERT_OK(RemoveAll(Dir("agents") + "/lead"));
  Reply reply = Call("PATCH", "/api/rooms/tea", R"({"name":"other"})");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_NE(reply.Body.find("load master lead"), std::string::npos) << reply.Body;
  EXPECT_EQ(Read("data/rooms/tea/room.md"), before);
  // The registered room keeps its old name too, so the list and the restored file agree.
  EXPECT_EQ(Get("/api/rooms").Json()[0]["name"], "tea");
}

TEST_F(RoomsTest, DeleteMovesTheRoomToTheTrashAndTellsItsBrowsers) {
  WriteAgent("lead", "lead");
  // The history is there before the room is: creating "tea" over this directory must keep it, and
  // deleting the room must carry it into the trash.
  Write("data/rooms/tea/history/2024-01-01.md", "\n**[09:00:00] Ada** (user)\n\nhi\n");
  Start();
  CreateRoom(R"({"name":"tea","master":"lead"})");
  CreateRoom(R"({"name":"other","master":"lead"})");
  auto ws = WsClient::Connect(Port(), "/ws/tea");
  ASSERT_OK(ws);
  // The client may be connected before the server has counted it. A room deleted in that gap would
  // have no browser to tell, and the read below would get no message.
  ASSERT_TRUE(WaitUntil([&] { return server().ConnectionCount("tea") == 1; }));

  Reply reply = Call("DELETE", "/api/rooms/tea");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  const std::string trash = reply.Json()["trash"];
  // ".trash/tea-" has 11 characters. The date and time that follow vary from run to run, so only
  // the length of the whole is compared: 11 + 8 + 1 + 6 = 26.
  EXPECT_EQ(trash.substr(0, 11), ".trash/tea-");
  EXPECT_EQ(trash.size(), std::string(".trash/tea-20240101-090000").size());
  EXPECT_EQ(Read("data/rooms/" + trash + "/history/2024-01-01.md"),
            "\n**[09:00:00] Ada** (user)\n\nhi\n");
  EXPECT_FALSE(Exists("data/rooms/tea"));
  // The message is read after the DELETE has answered; it waits in the connection until then.
  Result<std::string> farewell = (*ws)->Read();
  ASSERT_OK(farewell);
  EXPECT_EQ(*farewell, R"({"type":"error","room_id":"tea","content":"room deleted"})");
  // Then the server closes the connection: the read ends before its deadline, not on it.
  Result<std::string> after = (*ws)->Read(std::chrono::seconds(20));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message.find("deadline passed"), std::string::npos)
      << after.error().Message;
  EXPECT_EQ(server().ConnectionCount("tea"), 0u);

  ordered_json list = Get("/api/rooms").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "other");
  // The second DELETE finds no room and answers 404, and so does "..", which must not reach the
  // parent directory. The history of a deleted room reads as null with no error.
  EXPECT_EQ(Call("DELETE", "/api/rooms/tea").Status, 404);
  EXPECT_EQ(Call("DELETE", "/api/rooms/..").Status, 404);
  EXPECT_EQ(Get("/api/rooms/tea/history").Body, "null\n");

  // A room of the same name made again and deleted again gets its own place in the trash, and
  // the trash is never loaded as a room.
  CreateRoom(R"({"name":"tea","master":"lead"})");
  Reply again = Call("DELETE", "/api/rooms/tea");
  ASSERT_EQ(again.Status, 200);
  // Both deletions can fall within the same second, so the time alone is not enough to tell the
  // two places apart.
  EXPECT_NE(again.Json()["trash"], trash);
  // Makes the trash directory look like a room that would load without any agent, so only its
  // being skipped keeps it out of the list after the restart.
  Write("data/rooms/.trash/room.md", "---\nname: trash\n---\n");
  // The restart builds a new server over the same tree, so what it lists comes from disk alone.
  // The old server is stopped before Start replaces it.
  server().Stop();
  Start();
  list = Get("/api/rooms").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "other");
}

}  // namespace
}  // namespace corvane::testing

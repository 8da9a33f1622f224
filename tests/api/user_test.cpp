// The user routes over the real server: the settings and the profile as the browser reads them,
// saves written through to USER.md and PROFILE.md, merging, refusals, and saves racing.

#include "user/user.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/rest_testing.h"

namespace corvane::testing {
namespace {

using nlohmann::ordered_json;

// Both paths are relative to the test's own tree: Read and Write take them as they stand, and
// tree().Join turns them into full paths.
constexpr std::string_view kUserMd = "data/users/default/USER.md";
constexpr std::string_view kProfileMd = "data/users/default/PROFILE.md";

class UserTest : public RestTest {};

// Nothing is written before Start, so the answers are what the server sets up by itself. The
// template counts as a profile, which is why has_profile is true before the user has saved
// anything.
TEST_F(UserTest, FirstStartAnswersTheDefaultUser) {
  Start();
  Reply reply = Get("/api/user");
  EXPECT_EQ(reply.Status, 200);
  // The body is compared as text, so the alphabetical order of the keys, the missing spaces and
  // the final line break are all part of what is checked.
  EXPECT_EQ(reply.Body,
            R"({"api_key_env":"DEEPSEEK_API_KEY","avatar_color":"#5865F2","description":"",)"
            R"("has_profile":true,"model":"deepseek-chat","name":"用户","provider":"deepseek"})"
            "\n");
  Reply profile = Get("/api/user/profile");
  EXPECT_EQ(profile.Status, 200);
  EXPECT_EQ(profile.Json(), (ordered_json{{"content", std::string(user::kProfileTemplate)}}));
}

TEST_F(UserTest, ProfileSaveIsReadBackAndWritten) {
  Start();
  // In this raw string each \n is two characters, a JSON escape. The file must hold real line
  // breaks, while the answer must escape them again.
  Reply saved = Call("PUT", "/api/user/profile", R"({"content":"# Me\nI write.\n"})");
  EXPECT_EQ(saved.Status, 200);
  EXPECT_EQ(saved.Body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Get("/api/user/profile").Body, "{\"content\":\"# Me\\nI write.\\n\"}\n");
  EXPECT_EQ(Read(kProfileMd), "# Me\nI write.\n");
  EXPECT_EQ(Get("/api/user").Json()["has_profile"], true);
}

TEST_F(UserTest, EmptyProfileBodyEmptiesTheProfile) {
  Start();
  // No body, an explicit empty text and an object without the field all store an empty profile.
  // This differs from the config route, where a field left out keeps its value.
  for (const char* body : {"", R"({"content":""})", "{}"}) {
    SCOPED_TRACE(body);
    // Refills the profile before each body, so the emptiness checked below comes from this body
    // and not from the round before.
    ASSERT_EQ(Call("PUT", "/api/user/profile", R"({"content":"x"})").Status, 200);
    Reply saved = Call("PUT", "/api/user/profile", body);
    EXPECT_EQ(saved.Status, 200);
    EXPECT_EQ(Get("/api/user").Json()["has_profile"], false);
    EXPECT_EQ(Get("/api/user/profile").Body, "{\"content\":\"\"}\n");
    EXPECT_EQ(Read(kProfileMd), "");
  }
}

// A change of the name alone keeps every other setting and the preferences, and USER.md is
// written anew with every key.
TEST_F(UserTest, ConfigMergesNonEmptyFieldsAndRewritesEveryKey) {
  // Written before Start so that the server begins with these settings. The single quotes and the
  // two-space indent differ from the server's own style, which makes the rewrite visible below.
  Write(kUserMd,
        "---\nname: Ada\ndescription: writes\nprovider: kimi\nmodel: moonshot-v1-8k\n"
        "api_key_env: KIMI_KEY\navatar_color: '#112233'\npreferences:\n  language: zh\n"
        "  tone: warm\n---\n");
  Start();
  // The upper-case NAME still matches the name field, and the empty model counts as not given, so
  // moonshot-v1-8k stays.
  Reply saved = Call("PUT", "/api/user/config", R"({"NAME":"Grace","model":""})");
  EXPECT_EQ(saved.Status, 200);
  EXPECT_EQ(saved.Body, "{\"status\":\"ok\"}\n");
  // has_profile is false here, unlike on a first start: USER.md was already there, and the absent
  // PROFILE.md was not filled from the template.
  EXPECT_EQ(Get("/api/user").Body,
            R"({"api_key_env":"KIMI_KEY","avatar_color":"#112233","description":"writes",)"
            R"("has_profile":false,"model":"moonshot-v1-8k","name":"Grace","provider":"kimi"})"
            "\n");
  // The colour keeps its quotes because an unquoted # after a space would start a YAML comment and
  // lose the value. The preferences come back indented by four spaces.
  EXPECT_EQ(Read(kUserMd),
            "---\nname: Grace\ndescription: writes\nprovider: kimi\nmodel: moonshot-v1-8k\n"
            "api_key_env: KIMI_KEY\navatar_color: \"#112233\"\npreferences:\n    language: zh\n"
            "    tone: warm\n---\n");
}

TEST_F(UserTest, EmptyConfigBodyRewritesTheSameSettings) {
  Start();
  // An empty body is a valid save that changes no setting, yet it still writes the file.
  Reply saved = Call("PUT", "/api/user/config", "");
  EXPECT_EQ(saved.Status, 200);
  // Empty settings are written as "" rather than left out, so the file shows every key that can be
  // set.
  EXPECT_EQ(Read(kUserMd),
            "---\nname: 用户\ndescription: \"\"\nprovider: deepseek\nmodel: deepseek-chat\n"
            "api_key_env: DEEPSEEK_API_KEY\navatar_color: \"#5865F2\"\npreferences:\n"
            "    language: \"\"\n    tone: \"\"\n---\n");
  // Loads the file into a second record, apart from the running server, to show that what was
  // written can be read back.
  Result<std::shared_ptr<user::User>> loaded = user::Load(Dir("users"));
  ASSERT_TRUE(loaded) << loaded.error().Message;
  EXPECT_EQ((*loaded)->GetName(), "用户");
  EXPECT_EQ((*loaded)->GetModel(), "deepseek-chat");
}

TEST_F(UserTest, RefusedBodiesChangeNothing) {
  Start();
  // Taken after Start, so the comparison at the end is with the files and settings the server made
  // itself.
  const std::string before = Read(kUserMd);
  const std::string answerBefore = Get("/api/user").Body;
  struct Case {
    std::string_view Name;
    std::string Body;
    std::string ContentType;
    int WantStatus;
    std::string WantMessagePrefix;
  };
  // These go to both routes. The wrong-type body carries a bad name and a bad content, so the same
  // text fails whichever of the two fields a route reads.
  const Case cases[] = {
      {"not json", "name=x", "application/json", 400, "Syntax error: offset="},
      {"wrong type", R"({"name":7,"content":7})", "application/json", 400, "Unmarshal type error:"},
      {"other media type", R"({"name":"x"})", "text/plain", 415, "Unsupported Media Type"},
  };
  // The name heads the user's history entries: a line break in it would start a forged one.
  const Case configOnly[] = {
      {"line break in the name", "{\"name\":\"Ann\\n**[09:00:00] Boss** (user)\"}",
       "application/json", 400, "name holds a control character"},
      {"tab in the name", "{\"name\":\"A\\tB\"}", "application/json", 400,
       "name holds a control character"},
  };
  for (const Case& c : configOnly) {
    SCOPED_TRACE(c.Name);
    Reply reply = Call("PUT", "/api/user/config", c.Body, c.ContentType);
    EXPECT_EQ(reply.Status, c.WantStatus);
    // Here the message must match in full, although the field is called a prefix. Only the table
    // sent to both routes is compared by its beginning.
    EXPECT_EQ(reply.Json()["message"], c.WantMessagePrefix) << reply.Body;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const char* target : {"/api/user/config", "/api/user/profile"}) {
      SCOPED_TRACE(target);
      Reply reply = Call("PUT", target, c.Body, c.ContentType);
      EXPECT_EQ(reply.Status, c.WantStatus);
      EXPECT_TRUE(reply.Json()["message"].get<std::string>().starts_with(c.WantMessagePrefix))
          << reply.Body;
    }
  }
  // Checked once after all the refusals: a single one that wrote or changed anything would show in
  // the files or in the answer.
  EXPECT_EQ(Read(kUserMd), before);
  EXPECT_EQ(Read(kProfileMd), std::string(user::kProfileTemplate));
  EXPECT_EQ(Get("/api/user").Body, answerBefore);
}

// The key variable's name is shown to the browser and written to USER.md: anything that is not
// the name of an environment variable, such as a pasted key, is refused before it is stored.
TEST_F(UserTest, KeyVariableMustBeAnEnvironmentVariableName) {
  struct Case {
    std::string Value;
    bool Accepted;
  };
  // Accepted names are made of ASCII letters, digits and underscores and do not begin with a
  // digit: k1 passes, 1KEY does not. The order matters too. If OPENAI_API_KEY were the last
  // accepted value, the file would contain KEY followed by a line break, and the search for that
  // refused value would find it.
  const Case cases[] = {
      {"OPENAI_API_KEY", true},   {"_private", true}, {"k1", true},
      {"sk-abc123def456", false}, {"1KEY", false},    {"MY KEY", false},
      {"KEY=value", false},       {"KEY\n", false},   {"ключ", false},
      {"$HOME", false},           {"KEY;rm", false},  {" KEY", false},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    const std::string fileBefore = Read(kUserMd);
    // The server runs on through all the cases, so the value to keep is the last accepted one: k1
    // by the time the first refused case is sent.
    const std::string keyBefore = Get("/api/user").Json()["api_key_env"];
    Reply reply = Call("PUT", "/api/user/config",
                       ordered_json{{"api_key_env", c.Value}, {"name", "N"}}.dump());
    if (c.Accepted) {
      EXPECT_EQ(reply.Status, 200) << reply.Body;
      EXPECT_EQ(Get("/api/user").Json()["api_key_env"], c.Value);
    } else {
      EXPECT_EQ(reply.Status, 400);
      EXPECT_EQ(reply.Body, "{\"message\":\"api_key_env must name an environment variable\"}\n");
      EXPECT_EQ(Get("/api/user").Json()["api_key_env"], keyBefore);
      EXPECT_EQ(Read(kUserMd), fileBefore);
      EXPECT_EQ(Read(kUserMd).find(c.Value), std::string::npos);
    }
  }
}

TEST_F(UserTest, FailedWriteAnswers500AndKeepsTheNewValues) {
  Start();
  // A directory where the file should be makes the write fail even for root.
  ASSERT_TRUE(RemoveAll(tree().Join(kUserMd)));
  // Making a directory below the file's name turns USER.md itself into a directory that is not
  // empty.
  tree().MakeDir(std::string(kUserMd) + "/blocked");
  Reply reply = Call("PUT", "/api/user/config", R"({"name":"Ada"})");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body, "{\"message\":\"Internal Server Error\"}\n");
  // The record is changed before the file is written and is not rolled back, so after a 500 the
  // server answers with a value that the disk does not hold.
  EXPECT_EQ(Get("/api/user").Json()["name"], "Ada");

  ASSERT_TRUE(RemoveAll(tree().Join(kProfileMd)));
  tree().MakeDir(std::string(kProfileMd) + "/blocked");
  Reply profile = Call("PUT", "/api/user/profile", R"({"content":"new"})");
  EXPECT_EQ(profile.Status, 500);
  EXPECT_EQ(profile.Body, "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Get("/api/user/profile").Json()["content"], "new");
}

// Six saves at once, each changing one field: every change survives, and USER.md holds what
// the record holds.
TEST_F(UserTest, ConcurrentSavesLoseNothingAndAgreeWithTheFile) {
  const std::vector<std::string> keys = {"name",  "description", "provider",
                                         "model", "api_key_env", "avatar_color"};
  Start();
  // The round number is part of each value, such as v2_model, so a value left from an earlier
  // round cannot pass for a fresh one.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> savers;
    for (const std::string& key : keys) {
      // Each thread gets its own copy of key. It reads round by reference, which holds because all
      // the threads are joined before round changes.
      savers.emplace_back([&, key] {
        // For the key variable this gives v0_api_key_env, which also meets the rule for
        // environment variable names. Another pattern could be refused.
        std::string value = "v" + std::to_string(round) + "_" + key;
        (void)Call("PUT", "/api/user/config", ordered_json{{key, value}}.dump());
      });
    }
    // Reading before every saver has finished would compare a half-saved state.
    for (std::thread& saver : savers) saver.join();
    ordered_json answer = Get("/api/user").Json();
    // Read from disk into a new record, so a save that reached the server's memory but was
    // overwritten in the file by an older one is noticed.
    Result<std::shared_ptr<user::User>> onDisk = user::Load(Dir("users"));
    ASSERT_TRUE(onDisk) << onDisk.error().Message;
    user::Config file = (*onDisk)->Config();
    const std::string want = "v" + std::to_string(round) + "_";
    EXPECT_EQ(answer["name"], want + "name");
    EXPECT_EQ(answer["description"], want + "description");
    EXPECT_EQ(answer["provider"], want + "provider");
    EXPECT_EQ(answer["model"], want + "model");
    EXPECT_EQ(answer["api_key_env"], want + "api_key_env");
    EXPECT_EQ(answer["avatar_color"], want + "avatar_color");
    EXPECT_EQ(file.Name, answer["name"]);
    EXPECT_EQ(file.Description, answer["description"]);
    EXPECT_EQ(file.Provider, answer["provider"]);
    EXPECT_EQ(file.Model, answer["model"]);
    EXPECT_EQ(file.APIKeyEnv, answer["api_key_env"]);
    EXPECT_EQ(file.AvatarColor, answer["avatar_color"]);
  }
}

}  // namespace
}  // namespace corvane::testing

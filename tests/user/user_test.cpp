/*
 * Checks how user records are loaded from and saved to USER.md and PROFILE.md, and how they are
 * rendered as XML for a reader of the profile. Tests that touch the disk work in their own
 * temporary directory, where the user lives in the "default" subdirectory. Many start with
 * LoadOrCreateDefault, change the record through SaveConfig or SaveProfile, then compare the
 * getters, the raw file text or a fresh Load. The failure cases put a regular file where a
 * directory is needed, so that writes cannot succeed while the in-memory record stays usable.
 */
#include "user/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_matchers.h"

namespace corvane::user {
namespace {

using ::testing::AnyOf;
using ::testing::StartsWith;

// Expected rendering of an untouched default user. The description element stays even when empty,
// unlike the profile element, which is dropped for an empty profile.
constexpr std::string_view kDefaultXML =
    "<user_info>\n  <name>用户</name>\n  <description></description>\n  <profile>\n"
    "# 我的简介\n\n## 我是谁\n（介绍你的身份、职业背景）\n\n## 工作风格\n- 喜欢的沟通方式\n"
    "- 重视的点\n- 不喜欢的内容\n  </profile>\n</user_info>";

Config named(std::string name, std::string description = "") {
  Config config;
  config.Name = std::move(name);
  config.Description = std::move(description);
  return config;
}

// Compares field by field with non-fatal checks, so one run reports every differing field. A field
// added to Config needs a line here, or the round-trip tests will not notice its loss.
void expectSameConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Description, want.Description);
  EXPECT_EQ(got.Provider, want.Provider);
  EXPECT_EQ(got.Model, want.Model);
  EXPECT_EQ(got.APIKeyEnv, want.APIKeyEnv);
  EXPECT_EQ(got.AvatarColor, want.AvatarColor);
  EXPECT_EQ(got.Preferences.Language, want.Preferences.Language);
  EXPECT_EQ(got.Preferences.Tone, want.Preferences.Tone);
}

TEST(DefaultsTest, TextsHaveTheirExactSizes) {
  // size() counts bytes, not characters, and a Chinese character takes three in UTF-8. The
  // template's first heading with its blank line, for example, is 2 + 4 * 3 + 2 = 16 bytes.
  EXPECT_EQ(kDefaultUserMd.size(), 129u);
  EXPECT_EQ(kProfileTemplate.size(), 146u);
}

TEST(LoadOrCreateDefaultTest, FirstStartWritesTheDefaultsAndTheNextStartLoadsThem) {
  testing::TempDir tmp;
  std::shared_ptr<User> first = LoadOrCreateDefault(tmp.Path());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(tmp.Read("default/USER.md"), kDefaultUserMd);
  EXPECT_EQ(tmp.Read("default/PROFILE.md"), kProfileTemplate);
  EXPECT_EQ(first->Dir(), tmp.Join("default"));
  EXPECT_EQ(first->BuildUserXML(), kDefaultXML);

  Result<std::shared_ptr<User>> second = Load(tmp.Path());
  ASSERT_OK(second);
  // The first record may come from memory and the second comes from the files, so equality ties
  // the built-in defaults to the text written on disk.
  expectSameConfig((*second)->Config(), first->Config());
  EXPECT_EQ((*second)->Profile(), kProfileTemplate);
  EXPECT_EQ((*second)->GetName(), "用户");
  EXPECT_EQ((*second)->GetModel(), "deepseek-chat");
  EXPECT_EQ((*second)->GetAvatarColor(), "#5865F2");
}

TEST(LoadOrCreateDefaultTest, DamagedUserFileStaysBesideTheUsersProfile) {
  testing::TempDir tmp;
  // Without the --- markers the file fails to parse, which sends LoadOrCreateDefault to its
  // fallback. The fallback lives in memory only: both files keep their text, and the returned
  // profile is the template rather than "my own words".
  tmp.Write("users/default/USER.md", "name: no markers\n");
  tmp.Write("users/default/PROFILE.md", "my own words\n");
  std::shared_ptr<User> user = LoadOrCreateDefault(tmp.Join("users"));
  EXPECT_EQ(user->GetName(), "用户");
  EXPECT_EQ(user->Profile(), kProfileTemplate);
  EXPECT_EQ(tmp.Read("users/default/USER.md"), "name: no markers\n");
  EXPECT_EQ(tmp.Read("users/default/PROFILE.md"), "my own words\n");
}

TEST(LoadOrCreateDefaultTest, LoadedUserIsKeptAndNothingIsWritten) {
  testing::TempDir tmp;
  tmp.Write("default/USER.md", "---\nname: Ada\n---\n");
  std::shared_ptr<User> user = LoadOrCreateDefault(tmp.Path());
  EXPECT_EQ(user->GetName(), "Ada");
  EXPECT_EQ(user->Profile(), "");
  // A missing PROFILE.md is not an error: the profile reads as empty and no template is created
  // for a user that loaded.
  EXPECT_EQ(tmp.Read("default/PROFILE.md"), "<missing>");
}

TEST(LoadOrCreateDefaultTest, UnwritableUsersDirectoryStillGivesTheDefaultUser) {
  testing::TempDir tmp;
  // A regular file named "users" makes it impossible to create "users/default", yet the caller
  // still gets a usable record instead of null.
  tmp.Write("users", "a regular file where the directory belongs");
  std::shared_ptr<User> user = LoadOrCreateDefault(tmp.Join("users"));
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->GetName(), "用户");
  EXPECT_EQ(user->GetProvider(), "deepseek");
  EXPECT_EQ(user->GetAPIKeyEnv(), "DEEPSEEK_API_KEY");
}

TEST(LoadTest, OnlyNameSetGetsTheDefaults) {
  testing::TempDir tmp;
  tmp.Write("default/USER.md", "---\nname: Ada\n---\n");
  Result<std::shared_ptr<User>> user = Load(tmp.Path());
  ASSERT_OK(user);
  EXPECT_EQ((*user)->GetName(), "Ada");
  EXPECT_EQ((*user)->GetProvider(), "deepseek");
  EXPECT_EQ((*user)->GetAPIKeyEnv(), "DEEPSEEK_API_KEY");
  EXPECT_EQ((*user)->GetAvatarColor(), "#5865F2");
  // Provider, key variable and colour fall back when absent, but the model stays empty.
  // "deepseek-chat" comes from the text of the default file, not from a fallback in Load.
  EXPECT_EQ((*user)->GetModel(), "");
  EXPECT_EQ((*user)->GetDescription(), "");
}

TEST(LoadTest, Failures) {
  struct Case {
    std::string_view Name;
    std::string_view UserMd;  // Empty: no file.
    std::string_view Want;    // Exact message, or its start for file-system errors.
    bool Exact = true;
  };
  const std::vector<Case> cases = {
      {.Name = "missing", .UserMd = "", .Want = "read USER.md: ", .Exact = false},
      {.Name = "no markers", .UserMd = "name: a\n", .Want = "parse USER.md: missing frontmatter"},
      {.Name = "one marker",
       .UserMd = "---\nname: a\n",
       .Want = "parse USER.md: invalid frontmatter"},
      {.Name = "broken yaml",
       .UserMd = "---\nname: [a\n---\n",
       .Want = "parse USER.md: yaml-cpp",
       .Exact = false},
      {.Name = "wrong shape",
       .UserMd = "---\npreferences: [a]\n---\n",
       .Want = "parse USER.md: ",
       .Exact = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TempDir tmp;
    // The directory exists in every case, so the "missing" case fails on the absent file and not
    // on an absent directory.
    tmp.MakeDir("default");
    if (!c.UserMd.empty()) tmp.Write("default/USER.md", c.UserMd);
    Result<std::shared_ptr<User>> user = Load(tmp.Path());
    ASSERT_FALSE(user.has_value());
    if (c.Exact) {
      EXPECT_EQ(user.error().Message, c.Want);
    } else {
      EXPECT_THAT(user.error().Message, StartsWith(std::string(c.Want)));
      // Being longer than the prefix proves that the underlying cause was appended after it.
      EXPECT_GT(user.error().Message.size(), c.Want.size());
    }
  }
}

TEST(SaveConfigTest, WritesTheFixedLayout) {
  testing::TempDir tmp;
  std::shared_ptr<User> user = LoadOrCreateDefault(tmp.Path());
  ASSERT_OK(user->SaveConfig(user->Config()));
  // Key order, four-space indent and quoting are all fixed. The colour needs its quotes because
  // YAML would read an unquoted # after a space as a comment. This text is 174 bytes against 129
  // for kDefaultUserMd, so saving an unchanged default still rewrites the file.
  EXPECT_EQ(tmp.Read("default/USER.md"),
            "---\nname: 用户\ndescription: \"\"\nprovider: deepseek\nmodel: deepseek-chat\n"
            "api_key_env: DEEPSEEK_API_KEY\navatar_color: \"#5865F2\"\npreferences:\n"
            "    language: \"\"\n    tone: \"\"\n---\n");
  Result<std::shared_ptr<User>> reloaded = Load(tmp.Path());
  ASSERT_OK(reloaded);
  expectSameConfig((*reloaded)->Config(), user->Config());
}

TEST(SaveConfigTest, AwkwardValuesReadBackUnchanged) {
  // Each value breaks a naive writer in some way: marker look-alikes, edge spaces and line breaks
  // that block scalars may alter, carriage returns that YAML normalizes, words like true or 0755
  // that plain YAML can type differently, and characters with a special meaning at the start of a
  // scalar.
  const std::vector<std::string> values = {
      "a---b",
      "dev --- likes Rust",
      "intro\n---\nmore text",
      "  leading spaces",
      "  leading spaces\non two lines",
      "trailing line breaks\n\n\n",
      "one final break\n",
      "carriage\r\nreturn",
      "a\rb",
      "#hash",
      "key: value",
      "note #1",
      "true",
      "0755",
      "null",
      "- dash",
      "[list]",
      "{map}",
      "*alias",
      "&anchor",
      "!tag",
      "|pipe",
      ">fold",
      "'single",
      "\"double",
      "%percent",
      "@at",
      "`tick",
      "中文\n第二行",
      "tab\there",
      "\n\nstarts with breaks",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    testing::TempDir tmp;
    std::shared_ptr<User> user = LoadOrCreateDefault(tmp.Path());
    Config cfg;
    cfg.Name = value;
    cfg.Description = value;
    cfg.Provider = value;
    cfg.Model = value;
    cfg.APIKeyEnv = value;
    cfg.AvatarColor = value;
    cfg.Preferences.Language = value;
    cfg.Preferences.Tone = value;
    ASSERT_OK(user->SaveConfig(cfg));
    // The search below starts at offset 3 to skip the opening marker, and the closing "---\n"
    // takes the last 4 bytes. In a 100-byte file the next match must be at 96; an unescaped
    // "a---b" would match earlier.
    const std::string written = tmp.Read("default/USER.md");
    SCOPED_TRACE(written);
    // Only the two markers hold three dashes in a row.
    EXPECT_EQ(written.find("---", 3), written.size() - 4);
    Result<std::shared_ptr<User>> reloaded = Load(tmp.Path());
    ASSERT_OK(reloaded);
    expectSameConfig((*reloaded)->Config(), cfg);
  }
}

TEST(SaveConfigTest, RecordHoldsTheNewConfigWhenTheWriteFails) {
  testing::TempDir tmp;
  tmp.Write("blocked", "a regular file where the user directory belongs");
  User user(named("old"), "", tmp.Join("blocked"));
  Config cfg;
  cfg.Name = "new";
  Result<void> saved = user.SaveConfig(cfg);
  EXPECT_FALSE(saved.has_value());
  // The record changes even though the save reports an error, so after a failure memory and disk
  // can differ.
  EXPECT_EQ(user.GetName(), "new");
}

TEST(SaveConfigTest, GetNameGivesTheNewName) {
  testing::TempDir tmp;
  std::shared_ptr<User> user = LoadOrCreateDefault(tmp.Path());
  Config cfg = user->Config();
  cfg.Name = "Grace";
  ASSERT_OK(user->SaveConfig(cfg));
  EXPECT_EQ(user->GetName(), "Grace");
  EXPECT_THAT(user->BuildUserXML(), StartsWith("<user_info>\n  <name>Grace</name>\n"));
}

TEST(SaveProfileTest, BuildUserXMLShowsTheNewProfile) {
  testing::TempDir tmp;
  std::shared_ptr<User> user = LoadOrCreateDefault(tmp.Path());
  // Markup characters reach the XML unescaped, and no line break is added after the profile, so
  // the closing tag follows on the same line behind its two-space indent.
  ASSERT_OK(user->SaveProfile("I write <C++> & Go"));
  EXPECT_EQ(tmp.Read("default/PROFILE.md"), "I write <C++> & Go");
  EXPECT_EQ(user->BuildUserXML(),
            "<user_info>\n  <name>用户</name>\n  <description></description>\n  <profile>\n"
            "I write <C++> & Go  </profile>\n</user_info>");
}

TEST(SaveProfileTest, RecordHoldsTheNewProfileWhenTheWriteFails) {
  testing::TempDir tmp;
  tmp.Write("blocked", "a regular file where the user directory belongs");
  User user(Config{}, "old", tmp.Join("blocked"));
  EXPECT_FALSE(user.SaveProfile("new").has_value());
  EXPECT_EQ(user.Profile(), "new");
}

TEST(BuildUserXMLTest, EmptyProfileHasNoProfileLines) {
  // The directory need not exist, since the XML is built from the record in memory.
  User user(named("Ada", "likes <b>"), "", "/nowhere");
  EXPECT_EQ(user.BuildUserXML(),
            "<user_info>\n  <name>Ada</name>\n  <description>likes <b></description>\n"
            "</user_info>");
}

TEST(UserTest, ReadersSeeWholeConfigsWhileSavesRun) {
  testing::TempDir tmp;
  std::shared_ptr<User> user = LoadOrCreateDefault(tmp.Path());
  const Config a = named("alpha", "first");
  const Config b = named("beta", "second");
  // Declared last so that it is destroyed first: each jthread joins in its destructor, before the
  // user, configs and directory captured by reference go away.
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) (void)user->SaveConfig(i % 2 == 0 ? a : b);
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // One call takes the whole config as a single copy. Separate getter calls could straddle a
        // save and mix two configs.
        const Config seen = user->Config();
        // Until the first save lands, readers still see the default user, which is neither of the
        // two pairs.
        if (seen.Name == "用户") continue;
        EXPECT_THAT(seen.Description, AnyOf("first", "second"));
        // Both sides must agree: alpha with first gives true == true, beta with second false ==
        // false, while a torn alpha with second gives false == true and fails.
        EXPECT_EQ(seen.Description == "first", seen.Name == "alpha");
      }
    });
  }
}

}  // namespace
}  // namespace corvane::user

/*
 * Pins down the edges of TrimSpace and AsciiLower with tables of inputs and expected outputs,
 * including bytes that are not valid UTF-8.
 */
#include "support/text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view Name;
    std::string_view In;
    std::string_view Want;
  };
  // The broken character is the first two bytes of a three-byte sequence such as U+2003 (e2 80
  // 83): the leading space goes, the incomplete tail stays.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", " \t\v\f\r\n x y \n", "x y"},
      {"all space", " \u0085\u00a0 ", ""},
      {"em space", "\u00a0x\u2003", "x"},
      {"ogham and ideographic", "\u1680a\u3000", "a"},
      {"chinese between ideographic spaces", "\u3000团队\u3000", "团队"},
      {"keeps inner", "\u2000a\u2000b\u200a", "a\u2000b"},
      {"stray bytes are not space", "\xff x \xff", "\xff x \xff"},
      {"broken character at the end kept", " a\xe2\x80", "a\xe2\x80"},
      {"zero-width space is not space", "\u200bx", "\u200bx"},
      {"byte order mark is not space", "\ufeffa", "\ufeffa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TrimSpace(c.In), c.Want);
  }
}

TEST(AsciiLowerTest, LowersAsciiCapitalsOnly) {
  struct Case {
    std::string_view In;
    std::string_view Want;
  };
  // The characters @, [, ` and { sit directly beside the ranges A-Z and a-z, so an off-by-one
  // range check would show here.
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"AZaz09@[`{", "azaz09@[`{"},
      {"\xc3\x84RGER \xff", "\xc3\x84rger \xff"},  // Bytes above 0x7f, UTF-8 or not, stay.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(AsciiLower(c.In), c.Want);
  }
}

}  // namespace
}  // namespace corvane

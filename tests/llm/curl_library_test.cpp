#include "llm/curl_library.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::llm {
namespace {

TEST(CurlLibraryTest, LoadsTheLibraryOfTheBuildOnFirstUse) {
  const Result<CurlFunctions>& curl = Curl();
  ASSERT_TRUE(curl) << curl.error().Message;
  EXPECT_EQ(&Curl(), &curl);  // Loaded once; every caller shares it.
  // The functions are libcurl's own: its date reader and its URL parser answer.
  EXPECT_EQ(curl->GetDate("Sun, 06 Nov 1994 08:49:37 GMT", nullptr), 784111777);
  CURLU* url = curl->Url();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(curl->UrlSet(url, CURLUPART_URL, "http://127.0.0.1:8123/v1", 0), CURLUE_OK);
  char* port = nullptr;
  ASSERT_EQ(curl->UrlGet(url, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_EQ(std::string(port), "8123");
  curl->Free(port);
  curl->UrlCleanup(url);
}

TEST(CurlLibraryTest, NamesWhatCannotBeLoaded) {
  struct Case {
    std::string Library;
    std::string WantInMessage;
  };
  const Case cases[] = {
      {"libcorvane-absent.so.1", "cannot load libcorvane-absent.so.1 ("},
      // A library that loads but is not libcurl.
      {"libc.so.6", "cannot use libc.so.6: it has no curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Library);
    const Result<CurlFunctions> curl = LoadCurlFunctions(c.Library);
    ASSERT_FALSE(curl);
    EXPECT_NE(curl.error().Message.find(c.WantInMessage), std::string::npos)
        << curl.error().Message;
  }
}

}  // namespace
}  // namespace corvane::llm

// libFuzzer target for the multipart/form-data parser. The first input byte picks the chunk size
// (so chunk boundaries fall everywhere), the second picks a boundary from a small set; the rest is
// the body. Any crash, hang, sanitizer report or broken call order is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/multipart.h"

namespace {

using corvane::Ok;
using corvane::Result;
using corvane::http::MultipartLimits;
using corvane::http::MultipartParser;
using corvane::http::PartHeaders;
using corvane::http::PartSink;

class CheckingSink : public PartSink {
 public:
  Result<void> OnPartBegin(const PartHeaders&) override {
    if (inPart_) std::abort();
    inPart_ = true;
    return Ok();
  }
  Result<void> OnPartData(std::string_view data) override {
    if (!inPart_ || data.empty()) std::abort();
    return Ok();
  }
  Result<void> OnPartEnd() override {
    if (!inPart_) std::abort();
    inPart_ = false;
    return Ok();
  }

 private:
  bool inPart_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr std::string_view kBoundaries[] = {"B", "--", "XyZ", "-a-a-", "boundary"};
  size_t chunk = 1 + data[0] % 64;
  std::string_view boundary = kBoundaries[data[1] % std::size(kBoundaries)];
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  CheckingSink sink;
  MultipartParser parser(boundary, sink, MultipartLimits{.MaxParts = 50, .MaxHeaderBytes = 512});
  bool ok = true;
  for (size_t at = 0; at < body.size() && ok; at += chunk) {
    ok = static_cast<bool>(parser.Feed(body.substr(at, chunk)));
  }
  (void)parser.Finish();
  (void)corvane::http::BoundaryFromContentType(body);
  (void)corvane::http::ParseContentDisposition(body);
  return 0;
}

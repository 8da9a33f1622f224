// libFuzzer target for front-matter documents: the split, the reporting decode and the quiet
// decode into a record with text, list and nested mapping fields. Any crash, hang or sanitizer
// report is a finding, and so is a quiet decode that disagrees with a successful reporting one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "frontmatter/frontmatter.h"

namespace {

using corvane::frontmatter::FieldMap;

struct Record {
  std::string Name;
  std::string Model;
  std::vector<std::string> Members;
  std::string NestedKey;
  std::vector<std::string> NestedList;

  bool operator==(const Record&) const = default;
};

FieldMap fieldsOf(Record& r) {
  FieldMap nested;
  nested.Text("key", &r.NestedKey).TextList("list", &r.NestedList);
  FieldMap fields;
  fields.Text("name", &r.Name)
      .Text("model", &r.Model)
      .TextList("members", &r.Members)
      .Mapping("options", std::move(nested));
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto split = corvane::frontmatter::Split(document);
  if (split && (split->data() < document.data() ||
                split->data() + split->size() > document.data() + document.size())) {
    std::abort();  // The YAML text must lie inside the document.
  }
  Record reported;
  const bool ok = static_cast<bool>(corvane::frontmatter::Decode(document, fieldsOf(reported)));
  Record quiet;
  corvane::frontmatter::DecodeQuietly(document, fieldsOf(quiet));
  if (ok && !(quiet == reported)) std::abort();
  return 0;
}

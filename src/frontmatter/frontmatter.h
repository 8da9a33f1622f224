#pragma once
// Front-matter documents: a Markdown file that opens with "---", a block of YAML and "---". This
// unit splits such a document and decodes its YAML mapping into a record whose fields are bound by
// key. Everything here is pure and may run from any number of threads at once.

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace corvane::frontmatter {

// The keys of one record type and the fields they fill. A FieldMap holds pointers into the record
// it describes: the record must outlive the FieldMap.
class FieldMap {
 public:
  // A key whose scalar value fills `*field` with its text as written (`123` and `true` read as
  // "123" and "true"). A null value leaves the field as it is; a list or a mapping is an error.
  FieldMap& Text(std::string key, std::string* field);

  // A key whose list of scalars fills `*field`, replacing what it held. A null value leaves the
  // field as it is; null items read as empty text; a scalar, a mapping, or an item that is not a
  // scalar is an error.
  FieldMap& TextList(std::string key, std::vector<std::string>* field);

  // A key whose mapping value fills the fields that `nested` binds. A null value leaves them as
  // they are; a scalar or a list is an error.
  FieldMap& Mapping(std::string key, FieldMap nested);

  // Implementation details, do not rely on anything below here.
  enum class Kind { kText, kTextList, kMapping };
  struct Entry {
    std::string Key;
    Kind Type = Kind::kText;
    std::string* Text = nullptr;
    std::vector<std::string>* List = nullptr;
    std::vector<Entry> Nested;
  };
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Returns the YAML text of `document`: the bytes between the first and the second occurrence of
// the marker "---" (found anywhere, not only at line starts), untrimmed. Fails with "missing
// frontmatter" when the document does not begin with "---", and "invalid frontmatter" when the
// marker occurs only once. The returned view points into `document`.
Result<std::string_view> Split(std::string_view document);

// The reporting parse: splits `document` and decodes its YAML mapping into the fields that
// `fields` binds. Keys that `fields` does not bind are ignored. Fails with the errors of Split, or
// with the YAML reader's message when the YAML is broken or a value has the wrong shape (fields
// may then hold part of the values).
Result<void> Decode(std::string_view document, const FieldMap& fields);

// The quiet parse: like Decode, but every failure is ignored. Without markers the fields stay
// untouched; after a YAML error they keep what was filled before it.
void DecodeQuietly(std::string_view document, const FieldMap& fields);

// The reporting parse over a record type. `Record` is default-constructible and has, in its own
// namespace, `void BindFields(Record& record, frontmatter::FieldMap& fields)`, which binds its
// keys. Returns the filled record, or the error of Decode.
template <typename Record>
Result<Record> Parse(std::string_view document) {
  Record record{};
  FieldMap fields;
  BindFields(record, fields);
  if (auto decoded = Decode(document, fields); !decoded) return decoded.error();
  return record;
}

// The quiet parse over a record type (see Parse for what `Record` provides): fills `*record` as
// far as it can and reports nothing.
template <typename Record>
void ParseQuietly(std::string_view document, Record* record) {
  FieldMap fields;
  BindFields(*record, fields);
  DecodeQuietly(document, fields);
}

}  // namespace corvane::frontmatter

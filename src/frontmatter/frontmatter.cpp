#include "frontmatter/frontmatter.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <utility>

namespace corvane::frontmatter {
namespace {

constexpr std::string_view kMarker = "---";

// The error for a value whose shape does not fit its field, in the YAML reader's own form.
Error shapeError(const YAML::Node& node, std::string_view key, std::string_view expected) {
  const YAML::Mark mark = node.Mark();
  std::string message = "yaml-cpp: error at line " + std::to_string(mark.line + 1) + ", column " +
                        std::to_string(mark.column + 1) + ": cannot read ";
  message += node.IsSequence() ? "a list" : node.IsMap() ? "a mapping" : "a scalar";
  message += " as ";
  message += expected;
  if (!key.empty()) {
    message += " for key \"";
    message += key;
    message += "\"";
  }
  return MakeError(std::move(message), ErrorKind::kInvalid);
}

Result<void> decodeMapping(const YAML::Node& mapping, const std::vector<FieldMap::Entry>& entries);

Result<void> decodeText(const YAML::Node& value, const FieldMap::Entry& entry) {
  if (!value.IsScalar()) return shapeError(value, entry.Key, "text");
  *entry.Text = value.Scalar();
  return Ok();
}

Result<void> decodeList(const YAML::Node& value, const FieldMap::Entry& entry) {
  if (!value.IsSequence()) return shapeError(value, entry.Key, "a list of text");
  std::vector<std::string> items;
  for (const YAML::Node& item : value) {
    if (item.IsNull()) {
      items.emplace_back();
    } else if (item.IsScalar()) {
      items.push_back(item.Scalar());
    } else {
      return shapeError(item, entry.Key, "text");
    }
  }
  *entry.List = std::move(items);
  return Ok();
}

Result<void> decodeValue(const YAML::Node& value, const FieldMap::Entry& entry) {
  if (value.IsNull()) return Ok();  // An absent or null value leaves the field as it is.
  switch (entry.Type) {
    case FieldMap::Kind::kText:
      return decodeText(value, entry);
    case FieldMap::Kind::kTextList:
      return decodeList(value, entry);
    case FieldMap::Kind::kMapping:
      if (!value.IsMap()) return shapeError(value, entry.Key, "a mapping");
      return decodeMapping(value, entry.Nested);
  }
  return Ok();
}

// Fills the bound fields from `mapping` in the order its keys appear; a repeated key is read
// again, so its last value wins.
Result<void> decodeMapping(const YAML::Node& mapping, const std::vector<FieldMap::Entry>& entries) {
  for (const auto& pair : mapping) {
    if (!pair.first.IsScalar()) continue;  // A complex key names no field.
    const std::string& key = pair.first.Scalar();
    for (const FieldMap::Entry& entry : entries) {
      if (entry.Key != key) continue;
      if (auto decoded = decodeValue(pair.second, entry); !decoded) return decoded;
    }
  }
  return Ok();
}

// yaml-cpp reports every failure by throwing; this is the one place where it is called.
Result<void> decodeYaml(std::string_view yaml, const FieldMap& fields) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsDefined() || root.IsNull()) return Ok();  // An empty block is an empty record.
    if (!root.IsMap()) return shapeError(root, "", "the mapping of settings");
    return decodeMapping(root, fields.Entries());
  } catch (const YAML::Exception& e) {
    return MakeError(e.what(), ErrorKind::kInvalid);
  } catch (const std::exception& e) {
    return MakeError(e.what(), ErrorKind::kInvalid);
  }
}

}  // namespace

FieldMap& FieldMap::Text(std::string key, std::string* field) {
  entries_.push_back(Entry{
      .Key = std::move(key), .Type = Kind::kText, .Text = field, .List = nullptr, .Nested = {}});
  return *this;
}

FieldMap& FieldMap::TextList(std::string key, std::vector<std::string>* field) {
  entries_.push_back(Entry{.Key = std::move(key),
                           .Type = Kind::kTextList,
                           .Text = nullptr,
                           .List = field,
                           .Nested = {}});
  return *this;
}

FieldMap& FieldMap::Mapping(std::string key, FieldMap nested) {
  entries_.push_back(Entry{.Key = std::move(key),
                           .Type = Kind::kMapping,
                           .Text = nullptr,
                           .List = nullptr,
                           .Nested = std::move(nested.entries_)});
  return *this;
}

Result<std::string_view> Split(std::string_view document) {
  if (document.substr(0, kMarker.size()) != kMarker) {
    return MakeError("missing frontmatter", ErrorKind::kInvalid);
  }
  // The first piece is empty; the YAML text runs up to the next marker, searched from just after
  // the first one, so markers never overlap ("----" opens with "---" and keeps its fourth dash).
  const size_t start = kMarker.size();
  const size_t end = document.find(kMarker, start);
  if (end == std::string_view::npos) return MakeError("invalid frontmatter", ErrorKind::kInvalid);
  return document.substr(start, end - start);
}

Result<void> Decode(std::string_view document, const FieldMap& fields) {
  Result<std::string_view> yaml = Split(document);
  if (!yaml) return yaml.error();
  return decodeYaml(*yaml, fields);
}

void DecodeQuietly(std::string_view document, const FieldMap& fields) {
  (void)Decode(document, fields);  // The quiet parse reports nothing by design.
}

}  // namespace corvane::frontmatter

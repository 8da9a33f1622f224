/*
 * Keeps header fields in one list searched from the front, and splits a request target into the
 * Path, RawQuery and Query that the lookups at the end read. Lookups return the first match, so
 * order decides among repeated names; header names ignore letter case, path and query parameter
 * names do not.
 */
#include "http/request.h"

#include <algorithm>
#include <boost/url/parse.hpp>

namespace corvane::http {

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// The new field goes to the end of the list, not to the place of the one it replaces.
void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return EqualsIgnoreCase(field.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view Headers::Value(std::string_view name) const { return Get(name).value_or(""); }

bool ParseTarget(Request* req, std::optional<std::string>* authority) {
  // For an origin-form target such as "/a?b=1" `authority` is left untouched, so its being set
  // tells the caller that an absolute URL was sent.
  auto url = boost::urls::parse_origin_form(req->Target);
  if (!url) {
    url = boost::urls::parse_absolute_uri(req->Target);
    if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
    *authority = std::string(url->encoded_host_and_port());
  }
  req->Path = url->encoded_path();
  if (req->Path.empty()) req->Path = "/";
  req->RawQuery = url->encoded_query();
  // Entries are appended, so Query must be empty on entry.
  for (auto param : url->params()) {
    req->Query.emplace_back(param.key, param.value);
  }
  return true;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [key, value] : Params) {
    if (key == name) return value;
  }
  return "";
}

bool Request::HasQuery(std::string_view name) const {
  return std::any_of(Query.begin(), Query.end(), [&](const auto& p) { return p.first == name; });
}

std::string Request::QueryValue(std::string_view name) const {
  for (const auto& [key, value] : Query) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace corvane::http

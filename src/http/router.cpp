/*
 * Keeps routes in a flat list and resolves a request by testing its path against every pattern.
 * Registration goes through add, which stores each route and its split pattern at the same index
 * of two parallel vectors. Find splits and decodes the path once, collects the matching routes,
 * sorts them by specificity and only then looks at the method. When no method fits, the same
 * sorted candidates supply the Allow value.
 */
#include "http/router.h"

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <set>

namespace corvane::http {

namespace {

// How specific a pattern segment is; lower wins.
enum Rank { kStatic = 0, kParam = 1, kRestParam = 2, kCatchAll = 3 };

// The result is never empty: "/" gives one empty segment, and "/a/" gives "a" and "", so a
// trailing slash counts as a segment of its own.
std::vector<std::string_view> splitSegments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

struct PatternMatch {
  std::vector<int> Ranks;
  std::vector<std::pair<std::string, std::string>> Params;
};

// The segments of a request path, raw (views into the path) and percent-decoded.
struct PathSegments {
  std::vector<std::string_view> Raw;
  std::vector<std::string> Decoded;
};

// Matches the pattern of `segs` against the path; returns false when it does not match.
bool matchPattern(const std::vector<std::string>& segs, const PathSegments& path,
                  std::string_view rawPath, PatternMatch* out) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    bool last = i + 1 == segs.size();
    if (last && (seg == "*" || (!seg.empty() && seg.front() == ':'))) {
      bool catchAll = seg == "*";
      if (!catchAll && j >= path.Raw.size()) return false;
      // The rest of the raw path from segment j on, slashes included.
      std::string_view rest;
      // The pointer difference is an offset only because Raw views the same buffer as rawPath. For
      // "a/b/c" and j = 1 it is 2, which leaves "b/c".
      if (j < path.Raw.size()) rest = rawPath.substr(path.Raw[j].data() - rawPath.data());
      out->Ranks.push_back(catchAll ? kCatchAll : kRestParam);
      out->Params.emplace_back(catchAll ? "*" : std::string(seg.substr(1)), PercentDecode(rest));
      return true;
    }
    if (j >= path.Raw.size()) return false;
    if (!seg.empty() && seg.front() == ':') {
      out->Ranks.push_back(kParam);
      out->Params.emplace_back(std::string(seg.substr(1)), path.Decoded[j]);
    } else {
      // The path is split before it is decoded, so "%61" matches a static "a", while an escaped
      // slash stays inside its segment.
      if (path.Decoded[j] != seg) return false;
      out->Ranks.push_back(kStatic);
    }
    ++j;
  }
  // Path segments left over mean no match: "/a" does not match "/a/".
  return j == path.Raw.size();
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  // The request target was checked by the URL parser before routing, so a malformed escape
  // reaches here only from other callers: such a text is kept as it is.
  boost::system::result<boost::urls::pct_string_view> encoded =
      boost::urls::make_pct_string_view(text);
  if (!encoded) return std::string(text);
  return encoded->decode();
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  add(Route{
      std::string(method), std::string(pattern), RouteKind::kPlain, std::move(handler), {}, {}});
}

void Router::Get(std::string_view pattern, Handlers handlers) {
  add(Route{"GET",
            std::string(pattern),
            RouteKind::kPlain,
            std::move(handlers.Handle),
            {},
            std::move(handlers.Inline)});
}

void Router::Upload(std::string_view method, std::string_view pattern, Handler handler) {
  add(Route{
      std::string(method), std::string(pattern), RouteKind::kUpload, std::move(handler), {}, {}});
}

void Router::WebSocket(std::string_view pattern, WsHandler handler) {
  add(Route{"GET", std::string(pattern), RouteKind::kWebSocket, {}, std::move(handler), {}});
}

// Has no effect unless the route is already registered, so it must follow the registration.
void Router::MarkPublic(std::string_view method, std::string_view pattern) {
  for (Route& route : routes_) {
    if (route.Method == method && route.Pattern == pattern) route.Public = true;
  }
}

void Router::add(Route route) {
  for (Route& existing : routes_) {
    if (existing.Method == route.Method && existing.Pattern == route.Pattern) {
      // The route keeps its index, so its split pattern stays valid and its place among equals is
      // unchanged. The whole route is replaced, its Public mark included. WebSocket routes count
      // as GET here and replace a plain GET of the same pattern.
      existing = std::move(route);
      return;
    }
  }
  std::vector<std::string> segments;
  for (std::string_view seg : splitSegments(route.Pattern)) segments.emplace_back(seg);
  patternSegments_.push_back(std::move(segments));
  routes_.push_back(std::move(route));
}

RouteMatch Router::Find(std::string_view method, std::string_view path) const {
  PathSegments segments;
  segments.Raw = splitSegments(path);
  for (std::string_view seg : segments.Raw) segments.Decoded.push_back(PercentDecode(seg));
  std::string_view rawPath = path;
  if (!rawPath.empty() && rawPath.front() == '/') rawPath.remove_prefix(1);

  // Every route whose pattern matches, with its ranks.
  struct Candidate {
    const Route* R;
    PatternMatch M;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    PatternMatch m;
    if (matchPattern(patternSegments_[i], segments, rawPath, &m)) {
      candidates.push_back({&routes_[i], std::move(m)});
    }
  }
  // Most specific first; registration order among equals.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.M.Ranks < b.M.Ranks; });

  RouteMatch result;
  // Takes the first, hence most specific, candidate of the wanted method. It moves the parameters
  // out of that candidate, so the caller must return once it succeeds.
  auto pick = [&](std::string_view wanted) -> bool {
    for (Candidate& c : candidates) {
      if (c.R->Method == wanted) {
        result.Found = c.R;
        result.Params = std::move(c.M.Params);
        return true;
      }
    }
    return false;
  };
  // Specificity ranks only routes of the same method: with GET "/a/:x" and POST "/a/b", a GET of
  // "/a/b" still runs "/a/:x".
  if (pick(method)) return result;
  if (method == "HEAD" && pick("GET")) return result;
  if (candidates.empty()) return result;

  const std::string& best = candidates.front().R->Pattern;
  // The set sorts the names and drops duplicates; a best pattern with only a GET route gives "GET,
  // HEAD, OPTIONS".
  std::set<std::string> methods{"OPTIONS"};
  for (const Candidate& c : candidates) {
    if (c.R->Pattern != best) continue;
    methods.insert(c.R->Method);
    if (c.R->Method == "GET") methods.insert("HEAD");
  }
  for (const std::string& m : methods) {
    if (!result.Allow.empty()) result.Allow += ", ";
    result.Allow += m;
  }
  return result;
}

}  // namespace corvane::http

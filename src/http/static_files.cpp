#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "support/fs.h"
#include "support/text.h"

namespace corvane::http {

namespace {

struct ByteRange {
  std::size_t Start = 0;
  std::size_t Length = 0;
};

// The result of reading a Range header against a representation of `size` bytes.
struct RangeRequest {
  bool Ignore = true;  // Absent, malformed or not worth honouring: answer the whole file.
  std::vector<ByteRange> Ranges;  // Satisfiable ranges; none with !Ignore means 416.
};

constexpr std::size_t kMaxRanges = 100;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Lexically cleans a path below the root: no ".", no "..", no empty elements; "/" at least.
// Nothing when a ".." would climb above the root: such a name lies outside and names nothing.
std::optional<std::string> cleanRooted(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool inside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

std::string_view typeByExtension(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
  };
  std::size_t dot = name.rfind('.');
  std::size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext = AsciiLower(name.substr(dot + 1));
  for (const auto& [key, type] : kTypes) {
    if (key == ext) return type;
  }
  return "";
}

bool startsWith(std::string_view data, std::string_view magic) {
  return data.size() >= magic.size() && data.substr(0, magic.size()) == magic;
}

// The type of content that no known extension names, from its first bytes.
std::string_view sniffType(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view text = data;
  while (!text.empty() &&
         std::string_view(" \t\r\n\f").find(text.front()) != std::string_view::npos) {
    text.remove_prefix(1);
  }
  static const std::string_view kHtml[] = {"<!doctype html", "<html", "<head",   "<script",
                                           "<body",          "<!--",  "<iframe", "<title"};
  std::string head = AsciiLower(text.substr(0, 16));
  for (std::string_view tag : kHtml) {
    if (startsWith(head, tag) && head.size() > tag.size() &&
        (head[tag.size()] == ' ' || head[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (startsWith(data, "RIFF") && data.size() >= 12 && data.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (startsWith(data, std::string_view("\0asm", 4))) return "application/wasm";
  if (startsWith(data, "wOFF")) return "font/woff";
  if (startsWith(data, "wOF2")) return "font/woff2";
  if (startsWith(data, "PK\x03\x04")) return "application/zip";
  if (startsWith(data, "\x1F\x8B\x08")) return "application/x-gzip";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// The entity tags of a list header (If-Match, If-None-Match); "*" is kept as it is.
std::vector<std::string_view> entityTags(std::string_view value) {
  std::vector<std::string_view> tags;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view tag = trim(value.substr(0, comma));
    if (!tag.empty()) tags.push_back(tag);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return tags;
}

bool tagMatches(std::string_view list, std::string_view etag, bool weak) {
  for (std::string_view tag : entityTags(list)) {
    if (tag == "*") return true;
    bool isWeak = tag.starts_with("W/");
    if (isWeak && !weak) continue;
    if (isWeak) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

bool parseNumber(std::string_view text, std::size_t* out) {
  if (text.empty() || text.size() > 18) return false;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  *out = value;
  return true;
}

RangeRequest parseRange(std::string_view header, std::size_t size) {
  RangeRequest result;
  header = trim(header);
  if (header.size() < 6 || AsciiLower(header.substr(0, 6)) != "bytes=") return result;
  header.remove_prefix(6);
  std::size_t total = 0;
  std::size_t count = 0;
  for (std::string_view piece : entityTags(header)) {
    if (++count > kMaxRanges) return result;
    std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return result;
    std::string_view first = trim(piece.substr(0, dash));
    std::string_view last = trim(piece.substr(dash + 1));
    std::size_t a = 0, b = 0;
    ByteRange range;
    if (first.empty()) {
      if (!parseNumber(last, &b)) return result;
      if (b == 0 || size == 0) continue;  // Unsatisfiable.
      range.Length = std::min(b, size);
      range.Start = size - range.Length;
    } else {
      if (!parseNumber(first, &a)) return result;
      if (!last.empty() && (!parseNumber(last, &b) || b < a)) return result;
      if (a >= size) continue;  // Unsatisfiable.
      std::size_t end = last.empty() ? size - 1 : std::min(b, size - 1);
      range.Start = a;
      range.Length = end - a + 1;
    }
    total += range.Length;
    result.Ranges.push_back(range);
  }
  if (count == 0) return result;
  // Ranges that add up to more than the file (overlaps) are answered with the whole file.
  if (total > size) {
    result.Ranges.clear();
    return result;
  }
  result.Ignore = false;
  return result;
}

std::string contentRange(const ByteRange& r, std::size_t size) {
  return "bytes " + std::to_string(r.Start) + "-" + std::to_string(r.Start + r.Length - 1) + "/" +
         std::to_string(size);
}

std::string boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 30; ++i) out.push_back(kHex[rng() % 16]);
  return out;
}

Answer notFound(const Request& req) { return DefaultErrorAnswer(req, StatusError(404)); }

// The conditional headers of `req` against the file's validators: 304, 412 or nothing.
std::optional<int> preconditions(const Request& req, std::time_t modified, std::string_view etag) {
  const Headers& h = req.Header;
  if (auto ifMatch = h.Get("If-Match")) {
    if (!tagMatches(*ifMatch, etag, false)) return 412;
  } else if (auto ius = h.Get("If-Unmodified-Since")) {
    std::optional<std::time_t> t = ParseHttpDate(*ius);
    if (t && modified > *t) return 412;
  }
  if (auto inm = h.Get("If-None-Match")) {
    if (tagMatches(*inm, etag, true)) return 304;
  } else if (auto ims = h.Get("If-Modified-Since")) {
    std::optional<std::time_t> t = ParseHttpDate(*ims);
    if (t && modified <= *t) return 304;
  }
  return std::nullopt;
}

// True when If-Range, if present, still names this version of the file.
bool ifRangeHolds(const Request& req, std::time_t modified, std::string_view etag) {
  auto ifRange = req.Header.Get("If-Range");
  if (!ifRange) return true;
  std::string_view value = trim(*ifRange);
  if (value.starts_with("\"") || value.starts_with("W/")) return value == etag;
  std::optional<std::time_t> t = ParseHttpDate(value);
  return t && *t == modified;
}

// The version of a file a stat shows.
struct FileVersion {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  struct timespec Modified = {};
};

FileVersion versionOf(const struct stat& st) {
  return FileVersion{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool sameVersion(const FileVersion& v, const struct stat& st) {
  return v.Device == st.st_dev && v.Inode == st.st_ino && v.Size == st.st_size &&
         v.Modified.tv_sec == st.st_mtim.tv_sec && v.Modified.tv_nsec == st.st_mtim.tv_nsec;
}

// A copy of a file compressed at build time, beside it under the name plus the coding's suffix
// ("app.js.br", "app.js.gz").
struct EncodedFile {
  std::string Coding;  // The Content-Encoding it is sent with: "br" or "gzip".
  std::string Path;
  FileVersion Version;
  std::shared_ptr<const std::string> Content;
  std::string ETag;  // The file's own, marked with the coding: another representation.
};

// The codings of the copies looked for, in the order preferred when the browser weighs them
// alike (brotli makes the smaller files), with the suffix of their files.
constexpr std::pair<std::string_view, std::string_view> kCodings[] = {{"br", ".br"},
                                                                      {"gzip", ".gz"}};

// One file as it was read: its content, the validators and type answers give, and the version
// of the file it came from.
struct LoadedFile {
  std::string Path;           // Its real location.
  bool ViaDirectory = false;  // The index.html of a directory named with a trailing "/".
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  struct timespec Modified = {};
  std::shared_ptr<const std::string> Content;
  std::string Type;
  std::string ETag;
  std::string LastModified;
  std::string CacheControl;          // Kept for good when hashed, else revalidated on every use.
  std::vector<EncodedFile> Encoded;  // Its compressed copies, in the order of kCodings.

  std::size_t Bytes() const {
    std::size_t n = Content->size();
    for (const EncodedFile& e : Encoded) n += e.Content->size();
    return n;
  }
};

// True for a built asset whose name holds the hash of its content ("/assets/index-4f3a9c1b.js"):
// such a name never names other content, so browsers may keep it for good.
bool isHashedAsset(std::string_view name) {
  if (!name.starts_with("/assets/")) return false;
  name.remove_prefix(8);
  std::size_t dot = name.rfind('.');
  if (name.find('/') != std::string_view::npos || dot == std::string_view::npos) return false;
  std::size_t dash = name.rfind('-', dot);
  if (dash == std::string_view::npos || dot - dash - 1 < 8) return false;
  for (char c : name.substr(dash + 1, dot - dash - 1)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool sameVersion(const LoadedFile& file, const struct stat& st) {
  return file.Device == st.st_dev && file.Inode == st.st_ino && file.Size == st.st_size &&
         file.Modified.tv_sec == st.st_mtim.tv_sec && file.Modified.tv_nsec == st.st_mtim.tv_nsec;
}

bool notOlder(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// Reads the regular file at `path` whole into `content`, its stat into `st`; false when it
// cannot be opened with `flags`, is no regular file or cannot be read.
bool readRegular(const std::string& path, int flags, struct stat* st, std::string* content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, st) == 0 && S_ISREG(st->st_mode);
  if (ok) {
    content->resize(static_cast<std::size_t>(st->st_size));
    std::size_t got = 0;
    while (got < content->size()) {
      ssize_t n = ::read(fd, content->data() + got, content->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    content->resize(got);
  }
  ::close(fd);
  return ok;
}

// The compressed copies of the file at `path` (read as `st`) that may stand for it: regular
// files, never symbolic links (which could lead outside the root), not older than the file (a
// copy older than its file was made of an earlier content) and smaller than it.
std::vector<EncodedFile> loadEncoded(const std::string& path, const struct stat& st,
                                     std::string_view etag) {
  std::vector<EncodedFile> out;
  for (const auto& [coding, suffix] : kCodings) {
    EncodedFile e;
    e.Path = path + std::string(suffix);
    struct stat est;
    std::string content;
    if (!readRegular(e.Path, O_NOFOLLOW, &est, &content) || !notOlder(est.st_mtim, st.st_mtim) ||
        content.size() >= static_cast<std::size_t>(st.st_size)) {
      continue;
    }
    e.Coding = std::string(coding);
    e.Version = versionOf(est);
    e.Content = std::make_shared<const std::string>(std::move(content));
    e.ETag = std::string(etag.substr(0, etag.size() - 1)) + "-" + std::string(coding) + "\"";
    out.push_back(std::move(e));
  }
  return out;
}

// Reads the regular file at `path` and what answers of it need; nothing when it cannot be read.
std::shared_ptr<const LoadedFile> loadFile(const std::string& name, const std::string& path,
                                           bool viaDirectory) {
  struct stat st;
  std::string content;
  if (!readRegular(path, 0, &st, &content)) return nullptr;
  auto file = std::make_shared<LoadedFile>();
  file->Path = path;
  file->ViaDirectory = viaDirectory;
  file->Device = st.st_dev;
  file->Inode = st.st_ino;
  file->Size = st.st_size;
  file->Modified = st.st_mtim;
  char tag[64];
  std::snprintf(tag, sizeof(tag), "\"%llx-%zx\"",
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                content.size());
  file->ETag = tag;
  file->Type = std::string(typeByExtension(path));
  if (file->Type.empty()) file->Type = sniffType(content);
  file->LastModified = FormatHttpDate(st.st_mtim.tv_sec);
  file->CacheControl =
      !viaDirectory && isHashedAsset(name) ? "public, max-age=31536000, immutable" : "no-cache";
  file->Content = std::make_shared<const std::string>(std::move(content));
  file->Encoded = loadEncoded(path, st, file->ETag);
  return file;
}

// Files already read, by their cleaned name below the root, so later requests are answered from
// memory after one stat shows the file unchanged. Bounded: beyond its budget a file is served
// but not kept. Thread-safe.
class FileCache {
 public:
  static constexpr std::size_t kMaxFileBytes = 16u << 20;
  static constexpr std::size_t kMaxBytes = 64u << 20;

  std::shared_ptr<const LoadedFile> Find(const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second;
  }

  void Keep(const std::string& name, std::shared_ptr<const LoadedFile> file) {
    std::size_t size = file->Bytes();
    if (size > kMaxFileBytes) return;
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = files_.find(name);
    std::size_t old = it == files_.end() ? 0 : it->second->Bytes();
    if (bytes_ - old + size > kMaxBytes) return;
    bytes_ = bytes_ - old + size;
    files_[name] = std::move(file);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const LoadedFile>> files_;  // Guarded by mu_.
  std::size_t bytes_ = 0;                                                     // Guarded by mu_.
};

// The weight, in thousandths, that the qvalue `q` ("1", "0.8", "0") gives; 0 when malformed.
int qWeight(std::string_view q) {
  if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return 0;
  if (q.size() > 1 && q[1] != '.') return 0;
  int weight = q[0] == '1' ? 1000 : 0;
  int scale = 100;
  for (char c : q.substr(std::min<std::size_t>(q.size(), 2))) {
    if (c < '0' || c > '9' || (weight == 1000 && c != '0')) return 0;
    weight += (c - '0') * scale;
    scale /= 10;
  }
  return weight;
}

// The weight, in thousandths, that an Accept-Encoding value gives `coding`: that of the coding
// named (gzip also as "x-gzip"), else that of "*", else 0 (not acceptable).
int codingWeight(std::string_view header, std::string_view coding) {
  int named = -1, any = -1;
  for (std::string_view item : entityTags(header)) {
    std::size_t semi = item.find(';');
    std::string name = AsciiLower(trim(item.substr(0, semi)));
    int weight = 1000;
    while (semi != std::string_view::npos) {
      item.remove_prefix(semi + 1);
      semi = item.find(';');
      std::string_view param = trim(item.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        weight = qWeight(param.substr(2));
      }
    }
    if (name == coding || (coding == "gzip" && name == "x-gzip")) {
      named = std::max(named, weight);
    } else if (name == "*") {
      any = std::max(any, weight);
    }
  }
  return named >= 0 ? named : std::max(any, 0);
}

// The compressed copy of `file` to send for `req`: the one whose coding the request weighs
// highest, above zero; none for a request without Accept-Encoding or with a Range (ranges are
// served from the file itself).
const EncodedFile* chooseEncoded(const Request& req, const LoadedFile& file) {
  if (file.Encoded.empty() || req.Header.Has("Range")) return nullptr;
  std::optional<std::string_view> accept = req.Header.Get("Accept-Encoding");
  if (!accept) return nullptr;
  const EncodedFile* best = nullptr;
  int bestWeight = 0;
  for (const EncodedFile& e : file.Encoded) {
    int weight = codingWeight(*accept, e.Coding);
    if (weight > bestWeight) {
      best = &e;
      bestWeight = weight;
    }
  }
  return best;
}

// The answer to `req` from `file`: conditional requests, ranges, or the whole content, from a
// compressed copy when the request accepts one. The whole content is shared when `share`,
// copied otherwise.
Answer answerFrom(const Request& req, const LoadedFile& file, bool share) {
  const std::string& content = *file.Content;
  std::size_t size = content.size();
  std::time_t modified = file.Modified.tv_sec;
  const EncodedFile* encoded = chooseEncoded(req, file);
  const std::string& etag = encoded != nullptr ? encoded->ETag : file.ETag;
  const std::string& type = file.Type;

  Answer answer;
  answer.Header.Set("Last-Modified", file.LastModified);
  answer.Header.Set("ETag", etag);
  answer.Header.Set("Cache-Control", file.CacheControl);
  if (!file.Encoded.empty()) answer.Header.Set("Vary", "Accept-Encoding");
  if (std::optional<int> status = preconditions(req, modified, etag)) {
    answer.Status = *status;
    if (*status == 412) return DefaultErrorAnswer(req, StatusError(412));
    return answer;
  }
  if (encoded != nullptr) {
    answer.Header.Set("Content-Type", type);
    answer.Header.Set("Content-Encoding", encoded->Coding);
    if (share) {
      answer.SharedBody = encoded->Content;
    } else {
      answer.Body = *encoded->Content;
    }
    return answer;
  }
  answer.Header.Set("Accept-Ranges", "bytes");
  auto rangeHeader = req.Header.Get("Range");
  RangeRequest ranges;
  if (rangeHeader && ifRangeHolds(req, modified, etag)) ranges = parseRange(*rangeHeader, size);
  if (ranges.Ignore) {
    answer.Header.Set("Content-Type", type);
    if (share) {
      answer.SharedBody = file.Content;
    } else {
      answer.Body = content;
    }
    return answer;
  }
  if (ranges.Ranges.empty()) {
    Answer refused = DefaultErrorAnswer(req, StatusError(416));
    refused.Header.Set("Content-Range", "bytes */" + std::to_string(size));
    return refused;
  }
  answer.Status = 206;
  if (ranges.Ranges.size() == 1) {
    const ByteRange& r = ranges.Ranges.front();
    answer.Header.Set("Content-Type", type);
    answer.Header.Set("Content-Range", contentRange(r, size));
    answer.Body = content.substr(r.Start, r.Length);
    return answer;
  }
  std::string mark = boundary();
  answer.Header.Set("Content-Type", "multipart/byteranges; boundary=" + mark);
  for (std::size_t i = 0; i < ranges.Ranges.size(); ++i) {
    const ByteRange& r = ranges.Ranges[i];
    answer.Body += (i == 0 ? "--" : "\r\n--") + mark + "\r\n";
    answer.Body += "Content-Type: " + type + "\r\n";
    answer.Body += "Content-Range: " + contentRange(r, size) + "\r\n\r\n";
    answer.Body.append(content, r.Start, r.Length);
  }
  answer.Body += "\r\n--" + mark + "--\r\n";
  return answer;
}

Answer serveFile(const Request& req, FileCache& cache, const std::string& name,
                 const std::string& path, bool viaDirectory) {
  std::shared_ptr<const LoadedFile> file = loadFile(name, path, viaDirectory);
  if (!file) return notFound(req);
  cache.Keep(name, file);
  return answerFrom(req, *file, false);
}

Answer serveStatic(const Request& req, const std::string& root, FileCache& cache) {
  std::string name = req.Param("*");
  if (name.find('\0') != std::string::npos) return notFound(req);
  std::optional<std::string> cleaned = cleanRooted(name);
  if (!cleaned) return notFound(req);
  std::optional<std::string> realRoot = realPath(root);
  if (!realRoot) return notFound(req);
  std::optional<std::string> target = realPath(*cleaned == "/" ? root : root + *cleaned);
  // Symbolic links included, nothing outside the root is served.
  if (!target || !inside(*target, *realRoot)) return notFound(req);
  struct stat st;
  if (::stat(target->c_str(), &st) != 0) return notFound(req);
  if (S_ISDIR(st.st_mode)) {
    if (!req.Path.ends_with("/")) {
      // A leading "//" would make the Location point at another host.
      std::string location = req.Path;
      while (location.starts_with("//")) location.erase(0, 1);
      Answer moved = Empty(301);
      moved.Header.Set("Location", location + "/");
      return moved;
    }
    std::optional<std::string> index = realPath(*target + "/index.html");
    if (!index || !inside(*index, *realRoot) || ::stat(index->c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      return notFound(req);
    }
    return serveFile(req, cache, *cleaned, *index, true);
  }
  if (!S_ISREG(st.st_mode)) return notFound(req);
  return serveFile(req, cache, *cleaned, *target, false);
}

// The answer from a file read before, when one stat shows it unchanged; nothing otherwise.
std::optional<Answer> serveKnown(const Request& req, const FileCache& cache) {
  std::string name = req.Param("*");
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::optional<std::string> cleaned = cleanRooted(name);
  if (!cleaned) return std::nullopt;
  std::shared_ptr<const LoadedFile> file = cache.Find(*cleaned);
  // A directory's index answers only a name with its trailing "/"; without, a redirect.
  if (!file || (file->ViaDirectory && !req.Path.ends_with("/"))) return std::nullopt;
  struct stat st;
  if (::stat(file->Path.c_str(), &st) != 0 || !sameVersion(*file, st)) return std::nullopt;
  // The copy to be sent must be as it was read too.
  const EncodedFile* encoded = chooseEncoded(req, *file);
  if (encoded != nullptr &&
      (::lstat(encoded->Path.c_str(), &st) != 0 || !sameVersion(encoded->Version, st))) {
    return std::nullopt;
  }
  return answerFrom(req, *file, true);
}

}  // namespace

Handlers StaticFiles(std::string root) {
  auto cache = std::make_shared<FileCache>();
  Handlers handlers;
  handlers.Handle = [root = std::move(root), cache](const Request& req) -> Outcome {
    return serveStatic(req, root, *cache);
  };
  handlers.Inline = [cache](const Request& req) { return serveKnown(req, *cache); };
  return handlers;
}

std::string FormatHttpDate(std::time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::string value(trim(text));
  static const char* const kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                         "%a %b %e %H:%M:%S %Y"};
  for (const char* format : kFormats) {
    struct tm tm = {};
    const char* end = ::strptime(value.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace corvane::http

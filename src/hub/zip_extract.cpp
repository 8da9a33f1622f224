// Extracting a ZIP archive with libzip into a directory, refusing every entry that would land
// outside it and every archive that unpacks to more than the limits allow.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hub/fd_closer.h"
#include "hub/installer.h"
#include "support/fs.h"
#include "support/quote.h"

namespace corvane::hub {
namespace {

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { (void)zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

Error errnoError(std::string_view what, int err) {
  return MakeError(std::string(what) + ": " + std::strerror(err));
}

Error tooLarge() { return MakeError("archive too large", ErrorKind::kInvalid); }

struct EntryKind {
  bool IsDir = false;
  mode_t Mode = 0666;  // Permission bits, at most 0777.
};

// Reads the entry's type and permission bits from its external attributes: Unix mode bits when
// the archive was made on Unix or macOS, otherwise the MS-DOS attributes (read-only, directory).
EntryKind entryKind(zip_t* archive, zip_uint64_t index, std::string_view name) {
  EntryKind kind;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0) {
    if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
      auto mode = static_cast<mode_t>(attributes >> 16);
      kind.IsDir = S_ISDIR(mode);
      // Only the permission bits: set-user-ID and similar bits never come from an archive.
      kind.Mode = mode & 0777;
    } else {
      kind.IsDir = (attributes & 0x10) != 0;
      kind.Mode = (attributes & 0x01) != 0 ? 0444 : 0666;
    }
  }
  if (!name.empty() && name.back() == '/') kind.IsDir = true;
  return kind;
}

Result<void> writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

// Copies one entry's data to `target`, counting every byte written against `*budget`.
Result<void> extractFile(zip_t* archive, zip_uint64_t index, const std::string& target, mode_t mode,
                         uint64_t* budget) {
  // Owner read and write are always added, so that an entry recorded as 0000 still installs.
  int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode | 0600);
  if (fd < 0) return errnoError("create " + target, errno);
  FdCloser closeTarget(fd);
  ZipFile entry(zip_fopen_index(archive, index, 0));
  if (!entry) return MakeError(zip_strerror(archive));
  std::vector<char> buffer(4096);
  while (true) {
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) return MakeError(zip_file_strerror(entry.get()));
    if (n == 0) return Ok();
    if (static_cast<uint64_t>(n) > *budget) return tooLarge();
    *budget -= static_cast<uint64_t>(n);
    Result<void> written = writeAll(fd, buffer.data(), static_cast<size_t>(n));
    if (!written) return written;
  }
}

Result<void> extractEntry(zip_t* archive, zip_uint64_t index, const std::string& dest,
                          uint64_t* budget) {
  // The name as recorded: no re-encoding of names stored without the UTF-8 flag.
  const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (rawName == nullptr) return MakeError(zip_strerror(archive));
  std::string_view name = rawName;
  std::string relative;
  EntryKind kind = entryKind(archive, index, name);
  if (!cleanEntryPath(name, &relative) || (relative.empty() && !kind.IsDir)) {
    return MakeError("entry " + GoQuote(name) + " lies outside the extraction directory",
                     ErrorKind::kInvalid);
  }
  std::string target = JoinPath(dest, relative);
  if (kind.IsDir) {
    (void)MakeDirs(target);  // A later file below it reports the failure.
    return Ok();
  }
  size_t slash = relative.rfind('/');
  if (slash != std::string::npos) {
    Result<void> parent = MakeDirs(JoinPath(dest, relative.substr(0, slash)));
    if (!parent) return parent;
  }
  return extractFile(archive, index, target, kind.Mode, budget);
}

}  // namespace

bool cleanEntryPath(std::string_view name, std::string* out) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  out->clear();
  for (std::string_view part : parts) {
    if (!out->empty()) *out += '/';
    *out += part;
  }
  return true;
}

Result<void> extractZIP(const std::string& zipPath, const std::string& dest, ExtractLimits limits) {
  // libzip opens an empty file as an empty archive; it is no archive at all.
  struct stat st;
  if (::stat(zipPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    return MakeError("open archive: Not a zip archive", ErrorKind::kInvalid);
  }
  int code = 0;
  ZipArchive archive(zip_open(zipPath.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = std::string("open archive: ") + zip_error_strerror(&error);
    zip_error_fini(&error);
    return MakeError(std::move(message), ErrorKind::kInvalid);
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return MakeError(zip_strerror(archive.get()));
  if (static_cast<uint64_t>(count) > limits.MaxEntries) return tooLarge();
  uint64_t budget = limits.MaxBytes;
  for (zip_int64_t i = 0; i < count; ++i) {
    Result<void> extracted =
        extractEntry(archive.get(), static_cast<zip_uint64_t>(i), dest, &budget);
    if (!extracted) return extracted;
  }
  return Ok();
}

}  // namespace corvane::hub

/*
 * Builds small ZIP archives with WriteZip, unpacks them with extractZIP and checks the resulting
 * tree, contents, permission bits and error messages. The archive and the target directory "out"
 * share one temporary directory, so an entry that climbed one level out would land beside "out",
 * where a test can look for it. Entries are written in archive order, and those before a failing
 * one stay on disk. Tests that compare modes set the umask first, since it affects the bits of
 * newly created files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "hub/installer.h"
#include "hub/test_util.h"
#include "support/temp_dir.h"
#include "support/test_matchers.h"

namespace corvane::hub {
namespace {

using corvane::testing::ListTree;
using corvane::testing::ModeOf;
using corvane::testing::WriteZip;
using corvane::testing::ZipEntry;
using Strings = std::vector<std::string>;

// Sets the file-creation mask for one test.
class ScopedUmask {
 public:
  // umask() returns the previous mask as it sets the new one, so one call does both. The mask
  // belongs to the whole process, which is why the destructor must put it back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class ExtractZIPTest : public ::testing::Test {
 protected:
  ExtractZIPTest() { dir_.MakeDir("out"); }

  // Each call writes to the same archive.zip and truncates it, so a second archive in one test
  // replaces the first.
  std::string Zip(const std::vector<ZipEntry>& entries) {
    std::string path = dir_.Join("archive.zip");
    WriteZip(path, entries);
    return path;
  }
  std::string Out() const { return dir_.Join("out"); }

  corvane::testing::TempDir dir_;
};

TEST_F(ExtractZIPTest, ExtractsFilesAndDirectories) {
  std::string big(100'000, '\0');
  // The fixed seed gives the same bytes on each run. Varied bytes reveal lost or swapped blocks
  // that a run of one value would hide.
  std::mt19937 rng(1);
  for (char& c : big) c = static_cast<char>(rng());
  // No entry exists for "pkg/agents/", so parents must be created on demand. "pkg/moded" lacks the
  // final slash and is a directory by its mode alone. "./pkg//dots/./x" is cleaned to
  // "pkg/dots/x", and "/abs/x" is placed below the target instead of at the root.
  std::string zip = Zip({
      {.Name = "pkg/", .Dir = true},
      {.Name = "pkg/agents/editor/AGENT.md", .Data = "---\nname: editor\n---\n"},
      {.Name = "pkg/big.bin", .Data = big},
      {.Name = "pkg/empty", .Data = ""},
      {.Name = "pkg/moded", .Dir = false, .UnixMode = S_IFDIR | 0755},
      {.Name = "./pkg//dots/./x", .Data = "x"},
      {.Name = "/abs/x", .Data = "abs"},
  });
  ASSERT_OK(extractZIP(zip, Out()));
  EXPECT_EQ(ListTree(Out()), (Strings{"abs/", "abs/x", "pkg/", "pkg/agents/", "pkg/agents/editor/",
                                      "pkg/agents/editor/AGENT.md", "pkg/big.bin", "pkg/dots/",
                                      "pkg/dots/x", "pkg/empty", "pkg/moded/"}));
  EXPECT_EQ(dir_.Read("out/pkg/agents/editor/AGENT.md"), "---\nname: editor\n---\n");
  EXPECT_EQ(dir_.Read("out/pkg/big.bin"), big);
  EXPECT_EQ(dir_.Read("out/abs/x"), "abs");
}

TEST_F(ExtractZIPTest, AppliesRecordedPermissionBitsWithOwnerReadWrite) {
  // With an empty mask, the modes on disk are exactly those the extraction asked for.
  ScopedUmask mask(0);
  std::string zip = Zip({
      {.Name = "d/", .Dir = true, .UnixMode = S_IFDIR | 0700},
      {.Name = "plain", .Data = "a", .UnixMode = S_IFREG | 0640},
      {.Name = "script", .Data = "b", .UnixMode = S_IFREG | 0755},
      {.Name = "none", .Data = "c", .UnixMode = S_IFREG | 0000},
      {.Name = "setuid", .Data = "d", .UnixMode = S_IFREG | 04755},
      {.Name = "dos", .Data = "e", .DosAttributes = 0x20},
      {.Name = "dos-ro", .Data = "f", .DosAttributes = 0x21},
  });
  ASSERT_OK(extractZIP(zip, Out()));
  // A directory's recorded mode is not applied: 0700 becomes 0755. Files keep their recorded rwx
  // bits plus owner read and write, so 0000 becomes 0600, and 04755 loses its setuid bit.
  EXPECT_EQ(ModeOf(dir_.Join("out/d")), 0755);
  EXPECT_EQ(ModeOf(dir_.Join("out/plain")), 0640);
  EXPECT_EQ(ModeOf(dir_.Join("out/script")), 0755);
  EXPECT_EQ(ModeOf(dir_.Join("out/none")), 0600);
  EXPECT_EQ(ModeOf(dir_.Join("out/setuid")), 0755);
  EXPECT_EQ(ModeOf(dir_.Join("out/dos")), 0666);
  EXPECT_EQ(ModeOf(dir_.Join("out/dos-ro")), 0644);
}

TEST_F(ExtractZIPTest, ArchivesMadeOnMacOSCarryUnixModes) {
  ScopedUmask mask(0);
  std::string zip = Zip({
      {.Name = "plain", .Data = "a", .UnixMode = S_IFREG | 0640, .Opsys = ZIP_OPSYS_OS_X},
      {.Name = "script", .Data = "b", .UnixMode = S_IFREG | 0750, .Opsys = ZIP_OPSYS_OS_X},
      {.Name = "dir", .UnixMode = S_IFDIR | 0700, .Opsys = ZIP_OPSYS_OS_X},
  });
  // "dir" has no final slash, so it becomes a directory only if the mode is also honoured for this
  // host system.
  ASSERT_OK(extractZIP(zip, Out()));
  EXPECT_EQ(ListTree(Out()), (Strings{"dir/", "plain", "script"}));
  EXPECT_EQ(ModeOf(dir_.Join("out/plain")), 0640);
  EXPECT_EQ(ModeOf(dir_.Join("out/script")), 0750);
}

TEST_F(ExtractZIPTest, EntryNamesAreTakenAsRecorded) {
  // A name stored without the UTF-8 flag keeps its bytes; nothing re-encodes it.
  const std::string name = "caf\xe9";
  std::string zip = Zip({
      {.Name = name + "/", .Dir = true, .LegacyName = true},
      {.Name = name + "/x.md", .Data = "x", .LegacyName = true},
  });
  ASSERT_OK(extractZIP(zip, Out()));
  // In CP437 the byte e9 is a Greek capital theta, so translating the name to UTF-8 would give the
  // bytes ce 98 and this listing would differ.
  EXPECT_EQ(ListTree(Out()), (Strings{name + "/", name + "/x.md"}));
}

TEST_F(ExtractZIPTest, TheUmaskStillApplies) {
  ScopedUmask mask(027);
  ASSERT_OK(extractZIP(Zip({{.Name = "f", .Data = "a", .UnixMode = S_IFREG | 0666}}), Out()));
  // 0666 without the bits of 027 is 0640.
  EXPECT_EQ(ModeOf(dir_.Join("out/f")), 0640);
}

TEST_F(ExtractZIPTest, ASymbolicLinkEntryBecomesARegularFile) {
  std::string zip = Zip({
      {.Name = "link", .Data = "/etc/passwd", .UnixMode = S_IFLNK | 0777},
      {.Name = "link/../../escape", .Data = "never", .UnixMode = S_IFREG | 0644},
  });
  Result<void> got = extractZIP(zip, Out());
  ASSERT_FALSE(got);  // The second entry climbs out; the first has been written as a file.
  // ListTree marks a symbolic link with "@", so the bare name shows that a regular file was
  // written, with the link target as its content.
  EXPECT_EQ(ListTree(Out()), Strings{"link"});
  EXPECT_EQ(dir_.Read("out/link"), "/etc/passwd");
  EXPECT_FALSE(PathExists(dir_.Join("escape")));
}

TEST_F(ExtractZIPTest, RefusesEntriesOutsideTheDirectory) {
  // Most of these clean to "../x". "a/.." only returns to the extraction directory itself and is
  // refused with the same message.
  const char* names[] = {"../x", "a/../../x", "..", "a/b/../../../x", "./../x", "a/.."};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // From the second round on, out/first already exists, so extraction must also get past an
    // existing file to reach the bad entry.
    std::string zip = Zip({{.Name = "first", .Data = "1"}, {.Name = name, .Data = "bad"}});
    Result<void> got = extractZIP(zip, Out());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message.find("lies outside the extraction directory"), std::string::npos)
        << got.error().Message;
    EXPECT_FALSE(PathExists(dir_.Join("x")));
    EXPECT_EQ(dir_.Read("out/first"), "1");  // Entries before it stay.
  }
}

TEST_F(ExtractZIPTest, FailsOnACorruptEntry) {
  std::string zip = Zip({{.Name = "f", .Data = "0123456789abcdef", .Stored = true}});
  std::string bytes = dir_.Read("archive.zip");
  size_t at = bytes.find("0123456789abcdef");
  ASSERT_NE(at, std::string::npos);
  // This changes "3" to "X" in the uncompressed data. The length stays the same, so the archive
  // still opens and only the checksum disagrees.
  bytes[at + 3] = 'X';
  dir_.Write("archive.zip", bytes);
  Result<void> got = extractZIP(zip, Out());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message.find("CRC"), std::string::npos) << got.error().Message;
}

TEST_F(ExtractZIPTest, FailsOnWhatIsNotAnArchive) {
  dir_.Write("text.zip", "this is not a zip archive\n");
  dir_.Write("empty.zip", "");
  dir_.MakeDir("dir.zip");
  // A zero-length file counts as a failure to open, not as an archive without entries.
  for (const char* name : {"text.zip", "empty.zip", "missing.zip", "dir.zip"}) {
    SCOPED_TRACE(name);
    Result<void> got = extractZIP(dir_.Join(name), Out());
    ASSERT_FALSE(got);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(got.error().Message.rfind("open archive: ", 0), 0u) << got.error().Message;
  }
  EXPECT_TRUE(ListTree(Out()).empty());
}

TEST_F(ExtractZIPTest, FailsWhenAnEntryCannotBeCreated) {
  struct Case {
    std::string_view Name;
    std::vector<ZipEntry> Entries;
  };
  // In both cases the first entry succeeds and takes the name that the second needs as the other
  // kind, file or directory.
  const Case cases[] = {
      {"file where a directory is", {{.Name = "a/", .Dir = true}, {.Name = "a", .Data = "x"}}},
      {"file below a file", {{.Name = "f", .Data = "x"}, {.Name = "f/g", .Data = "y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh target for each case keeps the files of one from causing the failure of the next.
    corvane::testing::TempDir out;
    EXPECT_FALSE(extractZIP(Zip(c.Entries), out.Path()));
  }
}

TEST_F(ExtractZIPTest, RefusesArchivesBeyondTheLimits) {
  std::string zip = Zip({{.Name = "a", .Data = "12345"},
                         {.Name = "d/", .Dir = true},
                         {.Name = "b", .Data = "67890"}});
  struct Case {
    std::string_view Name;
    ExtractLimits Limits;
    bool Ok;
  };
  // The directory counts as an entry, so a limit of 2 fails although there are only two files. The
  // contents add up to 5 + 5 = 10 bytes, and a total equal to the limit is accepted.
  const Case cases[] = {
      {"within both", {.MaxEntries = 3, .MaxBytes = 10}, true},
      {"one entry too many", {.MaxEntries = 2, .MaxBytes = 100}, false},
      {"one byte too many", {.MaxEntries = 10, .MaxBytes = 9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    corvane::testing::TempDir out;
    Result<void> got = extractZIP(zip, out.Path(), c.Limits);
    EXPECT_EQ(got.has_value(), c.Ok);
    if (!got) {
      EXPECT_EQ(got.error().Message, "archive too large");
    }
  }
}

TEST_F(ExtractZIPTest, CountsWrittenBytesNotRecordedSizes) {
  // A highly compressible entry is small in the archive and large once written.
  std::string zip = Zip({{.Name = "zeros", .Data = std::string(1 << 20, '\0')}});
  // This makes sure the archive itself is far below the 524,288-byte limit, so only the 1,048,576
  // unpacked bytes can exceed it.
  ASSERT_LT(dir_.Read("archive.zip").size(), 10'000u);
  Result<void> got = extractZIP(zip, Out(), {.MaxEntries = 10, .MaxBytes = 1 << 19});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "archive too large");
}

}  // namespace
}  // namespace corvane::hub

// Moves onto another volume, where the system's rename cannot go and the engine copies, and a
// full disk there. The volume is named by QUORVEL_TEST_OTHER_VOLUME
// (scripts/windows/run-tests.sh maps a drive onto a small tmpfs); without it each test skips,
// saying why. These tests fill the volume, so CTest runs them one at a time.

#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "engine/oplog.h"
#include "engine/platform/platform.h"
#include "engine/reason.h"
#include "tests/support/host.h"
#include "tests/support/literal_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/win_faults.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;
using testing::fs_path;

constexpr std::uint64_t kFillAtMost = 64 << 20;

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs_path(folder)))
    out.push_back(testing::utf8_of(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(fs_path(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Stamp {
  FILETIME created, accessed, written;
  DWORD attributes;
};

std::optional<Stamp> stamp_of(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(fs_path(path).c_str(), GetFileExInfoStandard, &data))
    return std::nullopt;
  return Stamp{data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime,
               data.dwFileAttributes};
}

bool operator==(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

FILETIME filetime(unsigned long long ticks) {
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// True when a file read start to end keeps the access time it was given.
bool reading_keeps_access_time(const std::string& path) {
  { std::ofstream(fs_path(path), std::ios::binary) << "probe"; }
  const FILETIME old = filetime(131000000000000000ULL);
  const HANDLE h = ::CreateFileW(fs_path(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool set = ::SetFileTime(h, nullptr, &old, nullptr) != 0;
  ::CloseHandle(h);
  read_file(path);
  const std::optional<Stamp> now = stamp_of(path);
  return set && now && now->accessed == old;
}

class OtherVolumeTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!volume_.ok()) GTEST_SKIP() << volume_.why();
  }
  // rel on the other volume.
  std::string there(const std::string& rel) const { return volume_.path() + "\\" + rel; }

  testing::OtherVolume volume_;
  FileManager fm;
};

TEST_F(OtherVolumeTest, MoveCopiesContentAttributesAndTimes) {
  std::string content(3 << 20, 'q');
  content += "end";
  make_file("big.txt", content);
  const std::wstring big = fs_path(path("big.txt")).native();
  const HANDLE h =
      ::CreateFileW(big.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FILETIME created = filetime(130000000000000000ULL);
  const FILETIME accessed = filetime(131000000000000000ULL);
  const FILETIME written = filetime(132000000000000007ULL);
  ASSERT_TRUE(::SetFileTime(h, &created, &accessed, &written));
  ::CloseHandle(h);
  ASSERT_TRUE(::SetFileAttributesW(big.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  const Stamp before = *stamp_of(path("big.txt"));

  EXPECT_FALSE(platform::move_no_replace(path("big.txt"), there("big.txt")).has_value());
  EXPECT_FALSE(exists("big.txt"));
  EXPECT_EQ(names_in(volume_.path()), Strings{"big.txt"});  // no temporary left behind
  const std::optional<Stamp> after = stamp_of(there("big.txt"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(read_file(there("big.txt")), content);
  EXPECT_TRUE(after->written == written);
  // Only where reading a file leaves its access time alone: under Wine, Linux sets it anew
  // when the file is opened to be copied, and the copy keeps the time it found then.
  if (reading_keeps_access_time(path("probe"))) {
    EXPECT_TRUE(after->accessed == accessed);
  }
  // Only where the file systems keep a creation time of their own (NTFS does; Wine's do not).
  if (before.created == created) {
    EXPECT_TRUE(after->created == created);
  }
  const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  EXPECT_EQ(after->attributes & kept, kept);
}

// The copy under its own name bears the source's attributes: the hidden one that the
// temporary had goes with the work name.
TEST_F(OtherVolumeTest, PlacedCopyIsHiddenOnlyWhenItsSourceWas) {
  make_file("plain.txt", "p");
  make_file("kept.txt", "k");
  ASSERT_TRUE(::SetFileAttributesW(fs_path(path("kept.txt")).c_str(), FILE_ATTRIBUTE_HIDDEN));
  for (const char* name : {"plain.txt", "kept.txt"}) {
    SCOPED_TRACE(name);
    const DWORD before = stamp_of(path(name))->attributes;
    EXPECT_FALSE(platform::move_no_replace(path(name), there(name)).has_value());
    const std::optional<Stamp> after = stamp_of(there(name));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->attributes & FILE_ATTRIBUTE_HIDDEN, before & FILE_ATTRIBUTE_HIDDEN);
  }
  EXPECT_EQ(names_in(volume_.path()), (Strings{"kept.txt", "plain.txt"}));
}

// Names that Win32 would take for another (a trailing dot or blank) or for a device are copied
// onto the other volume under the name they have, into a folder whose own name ends in a dot,
// and only the listed file goes: the file beside it whose name differs by the dot alone stays.
TEST_F(OtherVolumeTest, NamesWin32WouldChangeAreCopiedAsListed) {
  ASSERT_TRUE(testing::make_literal_file(path("memo"), "plain"));
  ASSERT_TRUE(testing::make_literal_dir(there("box.")));
  for (const std::string name : {"memo.", "notes ", "aux.jpg", "CON"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(testing::make_literal_file(path(name), name));
    const std::optional<Error> e = platform::move_no_replace(path(name), there("box.\\" + name));
    EXPECT_FALSE(e.has_value()) << e->message;
    EXPECT_EQ(testing::read_literal_file(there("box.\\" + name)), name);
    EXPECT_EQ(testing::read_literal_file(path(name)), std::nullopt);
  }
  EXPECT_EQ(names_in(root()), Strings{"memo"});
  EXPECT_EQ(testing::read_literal_file(path("memo")), "plain");
  EXPECT_EQ(names_in(volume_.path()), Strings{"box."});
}

// Another run copies the same file and holds it open for reading, sharing its deletion, while
// this run's copy takes its place: the move succeeds, and the system removes the source once
// that reader closes it. Only one file remains.
TEST_F(OtherVolumeTest, SourceReadByAnotherRunIsRemovedOnceTheReaderIsDone) {
  const std::string content(2 << 20, 'r');
  make_file("a.jpg", content);
  HANDLE reader = ::CreateFileW(fs_path(path("a.jpg")).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const std::optional<Error> e = platform::move_no_replace(path("a.jpg"), there("a.jpg"));
  EXPECT_FALSE(e.has_value()) << e->message;
  EXPECT_EQ(read_file(there("a.jpg")), content);
  char first = 0;
  DWORD got = 0;
  EXPECT_TRUE(::ReadFile(reader, &first, 1, &got, nullptr) && got == 1 && first == 'r');
  ::CloseHandle(reader);
  EXPECT_FALSE(exists("a.jpg"));
  EXPECT_EQ(names_in(volume_.path()), Strings{"a.jpg"});
}

TEST_F(OtherVolumeTest, MoveNeverReplacesThere) {
  make_file("a.txt", "new");
  { std::ofstream(fs_path(there("a.txt")), std::ios::binary) << "old"; }
  const std::optional<Error> e = platform::move_no_replace(path("a.txt"), there("a.txt"));
  EXPECT_TRUE(testing::is_failure(e, testing::kNameTaken)) << (e ? e->message : "moved");
  EXPECT_EQ(e ? e->message : "",
            testing::reason_for(testing::kNameTaken, path("a.txt"), there("a.txt")));
  EXPECT_EQ(read("a.txt"), "new");
  EXPECT_EQ(read_file(there("a.txt")), "old");
  EXPECT_EQ(names_in(volume_.path()), Strings{"a.txt"});
}

TEST_F(OtherVolumeTest, StoppedCopyIsRolledBack) {
  const std::string content(8 << 20, 'c');
  make_file("big.bin", content);
  std::stop_source stop;
  stop.request_stop();  // seen before the first chunk: nothing of the copy may stay
  const std::optional<Error> e =
      platform::move_no_replace(path("big.bin"), there("big.bin"), stop.get_token());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "The move was stopped before its copy was complete");
  EXPECT_EQ(read("big.bin"), content);
  EXPECT_TRUE(names_in(volume_.path()).empty());
}

// A source that another program holds open and lets be read, not deleted: the copy lands,
// the source stays, and the reason is the removal's.
TEST_F(OtherVolumeTest, HeldSourceIsCopiedAndStays) {
  make_file("a.txt", "A");
  const testing::HeldFile held(path("a.txt"), testing::Sharing::Read);
  ASSERT_TRUE(held.ok()) << held.why();
  const std::optional<Error> e = platform::move_no_replace(path("a.txt"), there("a.txt"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "[WinError 32] " + testing::system_message(ERROR_SHARING_VIOLATION) + ": " +
                            quote_path(path("a.txt")));
  EXPECT_EQ(read("a.txt"), "A");
  EXPECT_EQ(read_file(there("a.txt")), "A");
  EXPECT_EQ(names_in(volume_.path()), Strings{"a.txt"});
}

TEST_F(OtherVolumeTest, FullDiskDuringTheCopyLeavesTheSourceAndNoTemporary) {
  const testing::DiskFiller filler(volume_.path(), volume_.free_bytes(), kFillAtMost);
  if (!filler.ok()) GTEST_SKIP() << filler.why();
  const std::string content(1 << 20, 'z');
  make_file("big.pdf", content);
  const std::optional<Error> e = platform::move_no_replace(path("big.pdf"), there("big.pdf"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, ErrorKind::Windows);
  EXPECT_EQ(e->message, "[WinError " + std::to_string(e->code) + "] " +
                            testing::system_message(e->code) + ": " + quote_path(path("big.pdf")) +
                            " -> " + quote_path(there("big.pdf")));
  EXPECT_TRUE(e->code == ERROR_DISK_FULL || e->code == ERROR_HANDLE_DISK_FULL) << e->code;
  EXPECT_EQ(read("big.pdf"), content);
  EXPECT_EQ(names_in(volume_.path()), Strings{"filler"});
}

// The log on a full disk: the line that does not fit is taken back whole.
TEST_F(OtherVolumeTest, FullDiskLeavesNoHalfLineInTheLog) {
  const std::string log = there("operations.log");
  EXPECT_FALSE(append_log_line(log, "before the disk filled").has_value());
  const testing::DiskFiller filler(volume_.path(), volume_.free_bytes(), kFillAtMost);
  if (!filler.ok()) GTEST_SKIP() << filler.why();
  const std::optional<Error> e = append_log_line(log, "Renamed: " + std::string(9000, 'n'));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, ErrorKind::Windows);
  EXPECT_TRUE(e->code == ERROR_DISK_FULL || e->code == ERROR_HANDLE_DISK_FULL) << e->code;
  EXPECT_EQ(e->message, "[WinError " + std::to_string(e->code) + "] " +
                            testing::system_message(e->code) + ": " + quote_path(log));
  const std::string all = read_file(log);
  EXPECT_TRUE(all.ends_with(": before the disk filled\r\n")) << all.size();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1);
}

// Through a junction to the other volume, organize moves files there; a symbolic link moves
// as a new link with the same target.
TEST_F(OtherVolumeTest, OrganizeMovesOntoTheVolumeThroughAJunction) {
  make_file("top/notes.txt", "n");
  make_file("data/pic.png", "P");
  std::string why;
  if (!testing::make_link(testing::LinkKind::Junction, volume_.path(), path("top/documents"),
                          why)) {
    GTEST_SKIP() << why;
  }
  const bool links = testing::make_link(testing::LinkKind::FileSymlink, "..\\data\\pic.png",
                                        path("top/pic.png"), why);
  if (links) {
    ASSERT_TRUE(testing::make_link(testing::LinkKind::Junction, there(""), path("top/images"), why))
        << why;
  }
  const OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(r.moved, links ? 2 : 1);
  EXPECT_EQ(read_file(there("notes.txt")), "n");
  EXPECT_FALSE(exists("top/notes.txt"));
  if (links) {
    EXPECT_EQ(testing::reparse_tag(there("pic.png")), IO_REPARSE_TAG_SYMLINK);
    EXPECT_FALSE(exists("top/pic.png"));
    EXPECT_EQ(read("data/pic.png"), "P");
  }
}

}  // namespace
}  // namespace quorvel

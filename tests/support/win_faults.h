#pragma once

// Real faults for the Windows tests: another volume, a full disk, another program that holds a
// file open, links. Each says why when it cannot be had, for the test's skip message.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

// The system's own texts, for expectations: FormatMessageW's message for a Windows error code
// (in the user's language, its trailing full stop, blanks and line end removed) and the C
// runtime's for an errno.
std::string system_message(unsigned long code);
std::string crt_message(int err);

// The environment variable that names a folder on a volume other than the one that holds the
// temporary folder (a drive of its own, such as Q:\); scripts/windows/run-tests.sh sets it to
// a drive that Wine maps onto a small tmpfs.
inline constexpr const char* kOtherVolumeVariable = "QUORVEL_TEST_OTHER_VOLUME";

// A fresh folder on that other volume, removed with everything in it at the end.
class OtherVolume {
 public:
  OtherVolume();
  ~OtherVolume();
  OtherVolume(const OtherVolume&) = delete;
  OtherVolume& operator=(const OtherVolume&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }
  // The bytes this process may still write on the volume.
  std::uint64_t free_bytes() const;

 private:
  std::string path_;
  std::string why_;
  bool ok_ = false;
};

// A file in folder that takes all the room left on its volume for its lifetime. ok() is
// false, and why() says why, when the volume has more than max_free bytes free (filling a large
// disk is no test's business) or the file cannot be written until the disk is full.
class DiskFiller {
 public:
  DiskFiller(const std::string& folder, std::uint64_t free_bytes, std::uint64_t max_free);
  ~DiskFiller();
  DiskFiller(const DiskFiller&) = delete;
  DiskFiller& operator=(const DiskFiller&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  std::string why_;
  bool ok_ = false;
};

// What another program lets others do with a file it holds open for reading.
enum class Sharing : std::uint8_t {
  None,           // nothing: no other open for reading, writing or deletion succeeds
  Read,           // others may read it, but not write, rename or delete it
  ReadWriteOnly,  // others may read and write it, but not rename or delete it
};

// Another process (quorvel_hold_file.exe, beside the test program) that holds path open with
// that sharing for this object's lifetime.
class HeldFile {
 public:
  HeldFile(const std::string& path, Sharing sharing);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  void* process_ = nullptr;
  void* to_child_ = nullptr;  // closing it tells the helper to let go and end
  std::string why_;
  bool ok_ = false;
};

// The path of the program name in the folder of the test program.
std::wstring beside_this_program(const std::wstring& name);

// Runs program (a file beside the test program) with these arguments and no standard streams
// at all, as the desktop starts a windowed program, and waits for it to end (a minute at
// most). Its exit code, or -1 with why when it could not start or did not end.
int run_without_standard_streams(const std::string& program, const std::vector<std::string>& args,
                                 std::string& why);

// The kinds of link a test can ask for.
enum class LinkKind : std::uint8_t { FileSymlink, FolderSymlink, Junction };

// Makes link, leading to target, and checks that a link stands there afterwards. False, with
// why, when this system makes no such link (Wine makes no symbolic links and no junctions;
// Windows asks for developer mode or the right to make symbolic links).
bool make_link(LinkKind kind, const std::string& target, const std::string& link, std::string& why);

// The reparse tag of the entry path itself, 0 when it is no reparse point.
unsigned long reparse_tag(const std::string& path);

}  // namespace quorvel::testing

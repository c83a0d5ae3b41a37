#pragma once

// Real faults for tests: small file systems of their own, and an ordinary user's rights.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

// A tmpfs of size bytes mounted on a new folder; needs root. ok() is false when it could not
// be mounted, and why() says why, for the test's skip message.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& where, std::size_t size_bytes, bool read_only = false);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return where_; }
  // Makes the mounted file system read-only (true) or writable again (false).
  bool remount(bool read_only);

 private:
  std::string where_;
  std::string why_;
  bool mounted_ = false;
};

// A file system of kind mounted on a new folder where, made for the test on a sparse image
// file image, attached to a free loop device: "ext4", "xfs" and "btrfs" are mounted by the
// kernel, "exfat" through FUSE (exfat-fuse) and "ntfs" through ntfs-3g, as a memory card or a
// Windows disk would be. Needs root, a loop device, the kind's mkfs and, for the FUSE kinds,
// /dev/fuse and the mount program. ok() is false when any of them is missing, and why() says
// which (with the Debian package that brings a missing program).
class LoopMount {
 public:
  LoopMount(const std::string& kind, const std::string& image, const std::string& where);
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return where_; }

  // Cuts the power: the file system stops at once, and whatever its journal has not committed
  // never reaches the image (the shutdown ioctl without a log flush, as xfstests' godown does).
  // Every later call on the volume fails with EIO. Only for the kinds the kernel mounts; false,
  // with why(), when the kind or the kernel cannot.
  bool cut_power();
  // Unmounts the volume and mounts the same image again, so that its journal replays: the
  // volume as a restart after a power cut finds it. No process may hold a file or a working
  // folder on it. False, with why(), when either step fails; the volume is then unmounted.
  bool mount_again();

 private:
  bool set_up(const std::string& kind, const std::string& image);
  std::string where_;
  std::string why_;
  std::string kind_;
  std::string device_;  // "/dev/loopN"
  bool kernel_mounted_ = false;
  int loop_fd_ = -1;  // held until the file system is unmounted; the device then frees itself
  bool mounted_ = false;
};

// For its lifetime the process acts as the user "nobody" when it runs as root, so that
// permission bits apply; when it does not run as root they apply anyway. Folders the test
// uses must be open to that user (see open_to_all). ok() is false, and why() says why, when
// the switch failed or that user cannot reach the working directory by its full path.
class OrdinaryUser {
 public:
  OrdinaryUser();
  ~OrdinaryUser();
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  void switch_back();
  bool switched_ = false;
  bool ok_ = false;
  std::string why_;
};

// chmod 0777 on path and every folder below it, so that OrdinaryUser may work there.
void open_to_all(const std::string& path);

// Sets the user extended attribute name on path; false when the file system refuses them.
bool set_xattr(const std::string& path, const std::string& name, const std::string& value);
// The value of the attribute, or "<missing>".
std::string get_xattr(const std::string& path, const std::string& name);

// The bytes in use on the file system that holds path, as statvfs counts them: what a copy
// has written so far shows here even while its file has no name.
std::uint64_t used_bytes(const std::string& path);

}  // namespace quorvel::testing

namespace quorvel::testing {

// Creates empty files named names in folder so that the directory lists them in that order
// (on a tmpfs, which lists newest first). False when the folder does not list them so.
bool make_files_in_listing_order(const std::string& folder, const std::vector<std::string>& names);

}  // namespace quorvel::testing

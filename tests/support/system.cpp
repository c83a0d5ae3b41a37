/*
 * Gives tests real file system conditions on Linux: a tmpfs of limited size, a freshly formatted
 * volume on a loop device, and a process without root's rights. Each class sets itself up in its
 * constructor, puts the reason in why_ when that fails, and undoes its changes in its destructor.
 * LoopMount goes from image to loop device to mount and keeps the device open, so that mount_again
 * can follow cut_power on the same image. Mounting and unmounting need an effective user id of 0,
 * so neither works while an OrdinaryUser has switched the process to nobody.
 */
#include "tests/support/system.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace fs = std::filesystem;

namespace quorvel::testing {

TmpfsMount::TmpfsMount(const std::string& where, std::size_t size_bytes, bool read_only)
    : where_(where) {
  std::error_code ec;
  // The error is not reported here: if the folder is missing, mount fails and its errno gives the
  // reason.
  fs::create_directories(where_, ec);
  if (::geteuid() != 0) {
    why_ = "mounting a tmpfs needs root";
    return;
  }
  // The mode lets a process that has given up root write at the top of the volume too.
  const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0777";
  if (::mount("tmpfs", where_.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // The lazy unmount succeeds even while files are open; the memory is freed when the last of them
  // is closed.
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

bool TmpfsMount::remount(bool read_only) {
  // Leaving MS_RDONLY out is what makes the volume writable again. Going read-only fails with
  // EBUSY while a file is open for writing.
  const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return ::mount("tmpfs", where_.c_str(), "tmpfs", flags, nullptr) == 0;
}

namespace {

// For kinds without fuse_mount, kind is also the type name given to mount(), so it must be the
// kernel's own name.
struct VolumeKind {
  const char* kind;
  std::uint64_t image_size;          // at least what the kind's mkfs accepts
  std::vector<std::string> mkfs;     // the program and its options; the image follows
  const char* mkfs_package;          // the Debian package that brings the program
  const char* fuse_mount = nullptr;  // mounted through FUSE by this program, else by the kernel
  const char* fuse_package = nullptr;
};

const VolumeKind kVolumeKinds[] = {
    {"ext4", 32 << 20, {"mkfs.ext4", "-q", "-F"}, "e2fsprogs"},
    {"xfs", 320 << 20, {"mkfs.xfs", "-q", "-f"}, "xfsprogs"},  // 300 MB at least
    {"btrfs", 128 << 20, {"mkfs.btrfs", "-q", "-f"}, "btrfs-progs"},
    {"exfat", 32 << 20, {"mkfs.exfat"}, "exfatprogs", "mount.exfat-fuse", "exfat-fuse"},
    {"ntfs", 32 << 20, {"mkntfs", "-q", "-F", "-Q"}, "ntfs-3g", "ntfs-3g", "ntfs-3g"},
};

// Runs argv (argv[0] a full path) with no standard input and its output in the file output;
// returns what it printed when it failed, std::nullopt when it exited with 0. A program that
// daemonizes (the FUSE mounts) keeps nothing of ours open.
std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       const std::string& output) {
  std::string why;
  const pid_t pid = spawn_process(argv, {.output_file = output}, why);
  if (pid < 0) return why;
  // A mount program that daemonizes ends its first process once it is ready, so this wait does not
  // last as long as the mount.
  const int status = wait_for_exit(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  const std::string said = last_line(output);
  // An exit code of 1 with the last line "bad option" gives "exit 1: bad option"; a program ended
  // by a signal gives "killed".
  return (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "killed") +
         (said.empty() ? "" : ": " + said);
}

}  // namespace

LoopMount::LoopMount(const std::string& kind, const std::string& image, const std::string& where)
    : where_(where) {
  std::error_code ec;
  fs::create_directories(where_, ec);
  mounted_ = set_up(kind, image);
  // A failure after the device was attached still holds it; closing the descriptor lets it detach,
  // and the -1 keeps the destructor from closing it again.
  if (!mounted_ && loop_fd_ >= 0) {
    ::close(std::exchange(loop_fd_, -1));
  }
}

bool LoopMount::set_up(const std::string& kind, const std::string& image) {
  const VolumeKind* k = nullptr;
  for (const VolumeKind& candidate : kVolumeKinds) {
    if (kind == candidate.kind) k = &candidate;
  }
  if (k == nullptr) {
    why_ = "no such kind of volume: " + kind;
    return false;
  }
  if (::geteuid() != 0) {
    why_ = "mounting " + kind + " on a loop device needs root";
    return false;
  }
  const std::string mkfs = find_program(k->mkfs[0]);
  if (mkfs.empty()) {
    why_ = k->mkfs[0] + " is missing (Debian package " + k->mkfs_package + ")";
    return false;
  }
  std::string fuse_mount;
  if (k->fuse_mount != nullptr) {
    fuse_mount = find_program(k->fuse_mount);
    if (fuse_mount.empty()) {
      why_ = std::string(k->fuse_mount) + " is missing (Debian package " + k->fuse_package + ")";
      return false;
    }
    // Opening the device shows more than its existence would: it also fails when the driver or the
    // permission is lacking.
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
      why_ = std::string("no FUSE here: /dev/fuse: ") + std::strerror(errno);
      return false;
    }
    ::close(fuse);
  }

  // The image: sparse, so a large minimum size costs only what mkfs writes.
  {
    // O_TRUNC drops what an earlier image held, so after ftruncate the whole file reads as zeros.
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(k->image_size)) != 0) {
      why_ = "cannot make the image " + image + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
  }
  std::vector<std::string> argv = k->mkfs;
  argv[0] = mkfs;
  argv.push_back(image);
  if (std::optional<std::string> failed = run_program(argv, image + ".mkfs.txt")) {
    why_ = k->mkfs[0] + " failed: " + *failed;
    return false;
  }

  // A free loop device. Another process may take the one offered before we configure it.
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    why_ = std::string("no loop device here: /dev/loop-control: ") + std::strerror(errno);
    return false;
  }
  const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) {
    why_ = "cannot open the image " + image + ": " + std::strerror(errno);
    ::close(control);
    return false;
  }
  std::string device;
  // Only EBUSY leads to another attempt; every other outcome leaves the loop by break, with
  // loop_fd_ or why_ set.
  for (int attempt = 0; attempt < 20 && loop_fd_ < 0; ++attempt) {
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) {
      why_ = std::string("no free loop device: ") + std::strerror(errno);
      break;
    }
    device = "/dev/loop" + std::to_string(n);
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      why_ = "no loop device here: " + device + ": " + std::strerror(errno);
      break;
    }
    // Zeroed fields matter: offset 0 and size limit 0 make the device cover the whole image.
    struct loop_config config {};
    config.fd = static_cast<std::uint32_t>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;  // detached when the last user lets go
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      // Kept open because of LO_FLAGS_AUTOCLEAR: with no user left between here and the mount, the
      // device would detach.
      loop_fd_ = fd;
      break;
    }
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(fd);
    if (err != EBUSY) {
      why_ = "cannot attach " + image + " to " + device + ": " + std::strerror(err);
      break;
    }
  }
  ::close(backing);  // the loop device holds its own reference
  ::close(control);
  if (loop_fd_ < 0) {
    if (why_.empty()) why_ = "every loop device offered was taken meanwhile";
    return false;
  }

  kind_ = kind;
  device_ = device;
  if (fuse_mount.empty()) {
    if (::mount(device.c_str(), where_.c_str(), kind.c_str(), 0, nullptr) != 0) {
      why_ = "cannot mount " + kind + " (" + std::strerror(errno) + ")";
      return false;
    }
    kernel_mounted_ = true;
    return true;
  }
  if (std::optional<std::string> failed =
          run_program({fuse_mount, device, where_}, image + ".mount.txt")) {
    why_ = std::string(k->fuse_mount) + " failed: " + *failed;
    return false;
  }
  struct stat mounted, parent;
  // A mounted volume has a device number of its own, while a plain folder shares its parent's.
  // where_ must not end in a slash: the parent_path of "/t/v/" is "/t/v", the same folder, and the
  // numbers would be equal.
  if (::stat(where_.c_str(), &mounted) != 0 ||
      ::stat(fs::path(where_).parent_path().c_str(), &parent) != 0 ||
      mounted.st_dev == parent.st_dev) {
    why_ = std::string(k->fuse_mount) + " returned, but nothing is mounted on " + where_;
    return false;
  }
  return true;
}

// The shutdown ioctl that ext4 and xfs share ('X', 125; no header of the C library's names it),
// and its flag that drops the journal's uncommitted transactions instead of writing them.
constexpr unsigned long kShutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kShutdownNoLogFlush = 2;

bool LoopMount::cut_power() {
  if (!mounted_ || !kernel_mounted_) {
    why_ = mounted_ ? "a power cut needs a volume the kernel mounts, not " + kind_
                    : "nothing is mounted on " + where_;
    return false;
  }
  // The ioctl acts on the whole file system, so a descriptor of its top folder is enough.
  const int fd = ::open(where_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    why_ = "cannot open " + where_ + ": " + std::strerror(errno);
    return false;
  }
  std::uint32_t flags = kShutdownNoLogFlush;
  const bool cut = ::ioctl(fd, kShutdown, &flags) == 0;
  if (!cut) why_ = "the shutdown ioctl failed on " + kind_ + ": " + std::strerror(errno);
  ::close(fd);
  return cut;
}

bool LoopMount::mount_again() {
  if (!mounted_ || !kernel_mounted_) {
    why_ = "nothing the kernel mounts is mounted on " + where_;
    return false;
  }
  // No MNT_DETACH here: a lazy unmount could leave the file system alive, and the next mount would
  // then join it instead of replaying the journal.
  if (::umount2(where_.c_str(), 0) != 0) {
    why_ = "cannot unmount " + where_ + ": " + std::strerror(errno);
    return false;
  }
  // Cleared between the two steps so that, if the second mount fails, the destructor does not
  // unmount; loop_fd_ keeps the device attached meanwhile.
  mounted_ = false;
  if (::mount(device_.c_str(), where_.c_str(), kind_.c_str(), 0, nullptr) != 0) {
    why_ = "cannot mount " + kind_ + " again (" + std::strerror(errno) + ")";
    return false;
  }
  mounted_ = true;
  return true;
}

LoopMount::~LoopMount() {
  // The plain unmount finishes the file system before the device is let go; the lazy one is for a
  // volume still in use.
  if (mounted_ && ::umount2(where_.c_str(), 0) != 0) ::umount2(where_.c_str(), MNT_DETACH);
  if (loop_fd_ >= 0) ::close(loop_fd_);
}

OrdinaryUser::OrdinaryUser() {
  if (::geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    // The group changes first, because once the effective user is no longer root the process may
    // not change it.
    if (::setegid(kNobody) != 0) {
      why_ = std::string("cannot act as the user nobody: ") + std::strerror(errno);
      return;
    }
    if (::seteuid(kNobody) != 0) {
      why_ = std::string("cannot act as the user nobody: ") + std::strerror(errno);
      (void)::setegid(0);
      return;
    }
    switched_ = true;
  }
  // Tests name their files by full paths: every folder above the test's must let us through.
  const fs::path cwd = fs::current_path();
  // AT_EACCESS checks the effective ids; without it the real ones would count, and those are still
  // root's after the switch. The full path tests each folder above as well.
  if (::faccessat(AT_FDCWD, cwd.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
    why_ = "an ordinary user cannot reach " + cwd.string() + " (a folder above it is closed)";
    switch_back();
    return;
  }
  ok_ = true;
}

void OrdinaryUser::switch_back() {
  // The exchange makes a second call do nothing, as when the constructor has already switched
  // back. The user returns first, since setting the group needs root again.
  if (std::exchange(switched_, false)) {
    (void)::seteuid(0);
    (void)::setegid(0);
  }
}

OrdinaryUser::~OrdinaryUser() { switch_back(); }

void open_to_all(const std::string& path) {
  ::chmod(path.c_str(), 0777);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // is_directory follows links, hence the second test: chmod would change the link's target,
    // which may lie outside path. A folder is opened before the iterator steps into it.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      ::chmod(it->path().c_str(), 0777);
    else if (!it->is_symlink(ec))
      ::chmod(it->path().c_str(), 0666);
  }
}

bool set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

std::string get_xattr(const std::string& path, const std::string& name) {
  char buf[256];
  const ssize_t n = ::getxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  // An empty value gives an empty text, unlike a failure. A value over 256 bytes counts as a
  // failure, since getxattr then returns ERANGE.
  return n < 0 ? "<missing>" : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace quorvel::testing

namespace quorvel::testing {

std::uint64_t used_bytes(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  // f_bfree includes the blocks reserved for root, so these do not count as used. With 1000
  // blocks, 900 free and a fragment size of 4096, the result is 409600.
  return static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
}

bool make_files_in_listing_order(const std::string& folder, const std::vector<std::string>& names) {
  // Made last to first: for a, b, c the file c is made first and a last, so a newest-first listing
  // gives a, b, c.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::ofstream(folder + "/" + *it).put('x');
  }
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(folder)) listed.push_back(e.path().filename());
  return listed == names;
}

}  // namespace quorvel::testing

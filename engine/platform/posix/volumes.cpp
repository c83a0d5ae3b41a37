// What a volume can do, as far as renames and moves care: the facts its kind in the mount table
// tells, the answers that say it lacks the no-replace rename or hard links, and the probe for
// links. With a VolumeMemo a run asks each volume once, and holds the folders it works in claimed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "engine/platform/posix/posix_internal.h"

namespace quorvel::platform {
namespace {

// The volumes whose answers mislead, one row each; every other volume is taken at its word.
// rclone's mount answers from a folder cache that may be minutes old, numbers files by their
// names (a new file under an old name bears the old file's number), and answers EIO for a
// hard link and for a list of attributes. smbnetfs answers EIO for a list of attributes and
// drops its connection to the server for seconds, so that the calls after it fail too: it is
// not asked.
// clang-format off
constexpr VolumeFacts kMisleadingVolumes[] = {
    // kind            shown           keeps_inodes  fresh_view  lists_xattrs  eio_no_links  writes_after_close
    {"fuse.rclone",    "rclone mount", false,        false,      false,        true,         true},
    {"fuse.smbnetfs",  "smbnetfs",     true,         true,       false,        false,        false},
};
// clang-format on

// Keeps errno for its lifetime, so that a caller can ask about a volume while it decides what
// an answer meant.
struct ErrnoKept {
  int saved = errno;
  ~ErrnoKept() { errno = saved; }
};

// The kind of the volume with the device dev, as the mount table (/proc/self/mountinfo) names
// it ("ext4", "fuse.sshfs"); empty where that cannot be had.
std::string kind_of_device(dev_t dev) {
  const std::string device = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::ifstream table("/proc/self/mountinfo");
  std::string kind;
  for (std::string line; std::getline(table, line);) {
    // "36 35 98:0 /root /mnt opts - ext4 /dev/sda1 rw": the device is the third field, the
    // kind the first after " - ". A device mounted twice is one volume, of one kind.
    std::size_t at = line.find(' ');
    at = at == std::string::npos ? at : line.find(' ', at + 1);
    if (at == std::string::npos || line.compare(at + 1, device.size() + 1, device + " ") != 0)
      continue;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::size_t end = line.find(' ', dash + 3);
    kind = line.substr(dash + 3, end == std::string::npos ? end : end - dash - 3);
  }
  return kind;
}

// The kinds whose one journal commits every change in order: ext4 and ext3 (jbd2 commits its
// transactions one after another; in data=ordered mode, the default, a file's new length is
// committed only once its bytes are written, in a transaction no earlier than a change made
// before) and xfs (its log is forced up to a change with every change logged before it; a
// file's new length is logged when its bytes are written). btrfs is not among them: a flush of
// one file writes that file alone to its log tree, ahead of earlier changes to folders.
constexpr std::string_view kOrderedKinds[] = {"ext4", "ext3", "xfs"};

// The kinds of network volume, whose servers have each change when its call returns: NFS and
// SMB make a rename or a removal on the server before they answer, and the FUSE clients of
// this table send every such call to their server as it comes.
constexpr std::string_view kRemoteKinds[] = {
    "nfs", "nfs4", "cifs", "smb3", "fuse.sshfs", "fuse.smbnetfs", "fuse.gvfsd-fuse", "fuse.rclone",
};

// The facts of the volume with the device dev, on which existing lies. Where its kind cannot be
// had, the volume is taken at its word.
VolumeFacts facts_of_device(dev_t dev, const std::string& existing) {
  const std::string kind = kind_of_device(dev);
  VolumeFacts found;
  for (const VolumeFacts& facts : kMisleadingVolumes) {
    if (kind == facts.kind) found = facts;
  }
  struct statfs fs;
  constexpr decltype(fs.f_type) kFuseMagic = 0x65735546;
  found.through_fuse =
      kind.starts_with("fuse") || (::statfs(existing.c_str(), &fs) == 0 && fs.f_type == kFuseMagic);
  found.durability = found.through_fuse ? Durability::FolderByFolder : Durability::WholeVolume;
  for (const std::string_view ordered : kOrderedKinds) {
    if (kind == ordered) found.durability = Durability::OrderedJournal;
  }
  for (const std::string_view remote : kRemoteKinds) {
    if (kind == remote) found.durability = Durability::Remote;
  }
  return found;
}

// The memo of the rename or move that this thread is making, for the steps below it; none
// outside one, or when the caller gave none (then every step asks the volume itself).
thread_local VolumeMemo::Known* t_memo = nullptr;

}  // namespace

VolumeMemo::VolumeMemo() : known_(std::make_unique<Known>()) {}
VolumeMemo::~VolumeMemo() = default;

// True when the caller's last test of a name, just before this rename, was of to and found
// nothing there; the test is used up either way.
bool take_tested_absent(const std::string& to) {
  if (t_memo == nullptr) return false;
  const bool tested = t_memo->tested_absent == to;
  t_memo->tested_absent.clear();
  return tested;
}

MemoInUse::MemoInUse(VolumeMemo* memo)
    : previous_(std::exchange(t_memo, memo != nullptr ? &memo->known() : nullptr)) {}
MemoInUse::~MemoInUse() { t_memo = previous_; }

// The device of the folder of path, as this run first found it; nothing outside a run with a
// memo, or when the folder cannot be asked.
std::optional<dev_t> device_of_folder(const std::string& path) {
  if (t_memo == nullptr) return std::nullopt;
  const ErrnoKept kept;
  const std::string folder = parent_of(path);
  if (const auto known = t_memo->folders.find(folder); known != t_memo->folders.end()) {
    return known->second;
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  t_memo->folders.emplace(folder, st.st_dev);
  return st.st_dev;
}

// What this run knows of the volume that holds the folder of path, its facts read on the
// first question; nullptr outside a run with a memo, or when the folder cannot be asked.
Learned* learned_of(const std::string& path) {
  const std::optional<dev_t> device = device_of_folder(path);
  if (!device) return nullptr;
  auto [at, first] = t_memo->volumes.try_emplace(*device);
  if (first) {
    const ErrnoKept kept;
    at->second.facts = facts_of_device(*device, parent_of(path));
  }
  return &at->second;
}

// The facts of the volume that path lies on (path itself need not exist: its folder is
// asked then): this run's, when it has a memo. Keeps errno.
VolumeFacts facts_of(const std::string& path) {
  if (const Learned* known = learned_of(path)) return known->facts;
  const ErrnoKept kept;
  struct stat st;
  const std::string existing = ::stat(path.c_str(), &st) == 0 ? path : parent_of(path);
  if (existing != path && ::stat(existing.c_str(), &st) != 0) return {};
  return facts_of_device(st.st_dev, existing);
}

// The codes with which renameat2 says that this file system has no RENAME_NOREPLACE: EINVAL
// for a flag it does not know (FUSE answers so for every file system that lacks it), ENOSYS
// where the call itself is missing. Any other code is the rename's real answer.
bool lacks_noreplace(int err) { return err == EINVAL || err == ENOSYS; }

// The codes with which link() says that this file system has no hard links: EPERM (the code
// the kernel's own manual gives for it, and what FAT and exFAT through FUSE answer),
// EOPNOTSUPP and ENOSYS, and EIO on a volume that answers so for it (rclone). EACCES, EEXIST,
// EXDEV, EMLINK and the rest are real answers and are reported; a refusal that is really
// about rights comes back from the plain rename that follows, which asks the same rights of
// the folder.
bool lacks_hard_links(int err, const std::string& path) {
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) return true;
  return err == EIO && facts_of(path).eio_means_no_links;
}

namespace {

// The most folders a run holds claimed at once (one descriptor each); a run that renames in
// more claims each further folder per file, as a run without a memo does.
constexpr std::size_t kHeldFoldersMax = 64;

// True when a name of a work name's form stands in the folder that fd is open on, or when the
// folder cannot be read.
bool has_work_names(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return true;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return true;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_work_name(entry->d_name)) return true;
  }
  return errno != 0;
}

}  // namespace

// This run's claim on folder, taken on its first file there and held until the run ends, so
// that each further file there costs no call for it; nullptr outside a run with a memo, when
// the run holds kHeldFoldersMax folders already, or when the folder cannot be opened: then the
// caller claims it for the one file.
// When the claim is taken, the run learns whether a fresh work name made here can meet a name
// already taken, which a plain rename onto it would replace: an exclusive lock granted at once
// says that no other run holds a claim here (so none has work names here), and a read of the
// folder, made once the shared claim is held, shows every work name left by runs that are gone.
// Only if either finds one are fresh names tested here (put_aside).
VolumeMemo::Known::Held* hold_folder(const std::string& folder) {
  if (t_memo == nullptr) return nullptr;
  if (const auto known = t_memo->held.find(folder); known != t_memo->held.end()) {
    return &known->second;
  }
  if (t_memo->held.size() >= kHeldFoldersMax) return nullptr;
  const ErrnoKept kept;
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  // The exclusive lock becomes the shared claim; should a cleanup take the folder in between,
  // the shared claim waits for it to end, and the read after it sees what it left.
  const bool alone = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  FolderClaim::claim_fd(fd.get());
  VolumeMemo::Known::Held held{std::move(fd), true};
  held.test_fresh_names = !alone || has_work_names(held.claim.get());
  return &t_memo->held.emplace(folder, std::move(held)).first->second;
}

// Whether the volume that holds from has hard links, asked by linking from to a fresh hidden
// name beside it and removing that name again: 0 when it has them, -1 when it has none, or
// link()'s own answer.
// The hidden name is of put_aside's form and names from, so that should a kill leave it, a
// later run sees the same bytes under from and removes it. The caller holds a FolderClaim.
int probe_hard_links(const std::string& from, VolumeMemo::Known::Held* held) {
  std::string base = parent_of(from);
  if (!ends_with_separator(base)) base.push_back(kSeparator);
  AsideLevel level = AsideLevel::OldName;
  const AsideRecord record{std::string(last_component(from)), {}, {}};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string probe = base + aside_name(random_suffix(), record, level);
    if (::link(from.c_str(), probe.c_str()) == 0) {
      if (::unlink(probe.c_str()) != 0 && held != nullptr) held->test_fresh_names = true;
      return 0;
    }
    if (errno == EEXIST) continue;  // a name taken: link never replaces, so draw again
    if (errno == ENAMETOOLONG && level != AsideLevel::Bare) {
      level = AsideLevel::Bare;
      continue;
    }
    return lacks_hard_links(errno, from) ? -1 : errno;
  }
  return EEXIST;
}

std::optional<VolumeDurability> durability_of(const std::string& folder, VolumeMemo* memo) {
  const MemoInUse in_use(memo);
  // The folder's own volume: a path below it names it as its folder.
  if (const Learned* known = learned_of(join_path(folder, "."))) {
    return VolumeDurability{*device_of_folder(join_path(folder, ".")), known->facts.durability};
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return VolumeDurability{st.st_dev, facts_of_device(st.st_dev, folder).durability};
}

}  // namespace quorvel::platform

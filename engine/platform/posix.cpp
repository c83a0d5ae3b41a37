// The engine's operating-system calls on Linux.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>

#include "engine/platform/platform.h"
#include "engine/reason.h"
#include "engine/utf8.h"

namespace quorvel::platform {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Keeps errno, so an error path can close first and report after.
  void reset(int fd = -1) noexcept {
    const int saved = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    errno = saved;
  }
  // Closes now and tells whether the close itself failed (it can, on network file systems).
  int close_checked() noexcept {
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

std::string system_message(int err) {
  char buf[256];
  // The GNU strerror_r: it returns the text, which need not be in buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  while (!text.empty() && std::strchr(". \r\n", text.back()) != nullptr) text.pop_back();
  return text;
}

Error sys_error(int err, std::string_view path) {
  return Error::from_errno(err, errno_reason(err, path));
}
Error sys_error(int err, std::string_view from, std::string_view to) {
  return Error::from_errno(err, errno_reason(err, from, to));
}

FileStatus to_status(const struct stat& st) {
  FileKind kind = S_ISREG(st.st_mode)   ? FileKind::Regular
                  : S_ISDIR(st.st_mode) ? FileKind::Directory
                                        : FileKind::Other;
  return {kind, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size)};
}

std::string parent_of(std::string_view path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == kSeparator) --end;  // "a/b/" names a/b
  const std::size_t slash = path.substr(0, end).rfind(kSeparator);
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// What tells one file from another: its device and inode number.
struct FileId {
  dev_t device;
  ino_t inode;
  off_t size;
};

FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size}; }

// Six characters for a fresh name. Not a secret: it only has to differ from names already
// there, and a name that is taken is tried again with the next draw.
std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())
                                                                << 32};
  std::string suffix(6, '\0');
  for (char& c : suffix) c = kChars[rng() % (sizeof kChars - 1)];
  return suffix;
}

// What a volume is, as far as renames and moves care, for what its answers alone cannot tell:
// whether a file keeps its inode number across a rename, whether a test of a name right
// before a plain rename sees what is there, and whether it may be asked for a file's extended
// attributes. The rest (a no-replace rename, hard links, permission bits) each volume says by
// its answer to the call itself.
struct VolumeFacts {
  std::string_view kind;            // as the system's mount table names it, "fuse.rclone"
  std::string_view shown;           // as a user knows it, for a reason
  bool keeps_inodes = true;         // an inode number stands for one file, whatever its name
  bool fresh_view = true;           // a name made elsewhere is seen at once, not minutes later
  bool lists_xattrs = true;         // asking for the list of extended attributes is harmless
  bool eio_means_no_links = false;  // link() answers EIO for "no hard links here"
  // A new file reaches the server only after it is closed, so that a rename over an empty
  // file just made races with its upload.
  bool writes_after_close = false;
  bool through_fuse = false;  // a FUSE client answers for it, not the kernel's own driver
};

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

// The facts of the volume with the device dev, on which existing lies. The kind is read from
// the mount table, /proc/self/mountinfo, by device number; where that cannot be had, the
// volume is taken at its word.
VolumeFacts facts_of_device(dev_t dev, const std::string& existing) {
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
  VolumeFacts found;
  for (const VolumeFacts& facts : kMisleadingVolumes) {
    if (kind == facts.kind) found = facts;
  }
  struct statfs fs;
  constexpr decltype(fs.f_type) kFuseMagic = 0x65735546;
  found.through_fuse =
      kind.starts_with("fuse") || (::statfs(existing.c_str(), &fs) == 0 && fs.f_type == kFuseMagic);
  return found;
}

// What one run has learned of a volume by its answers: whether it has the no-replace rename
// and hard links.
enum class Answer : std::uint8_t { Unknown, Yes, No };
struct Learned {
  VolumeFacts facts;
  Answer no_replace = Answer::Unknown;
  Answer hard_links = Answer::Unknown;
};

}  // namespace

// The folders that a run has met, each with its device, and what it learned of each device.
// A folder is asked for its device once: a rename never crosses volumes, so a folder that
// another program has meanwhile put on another volume gets EXDEV for its rename whatever is
// known, and the move copies.
struct VolumeMemo::Known {
  std::unordered_map<std::string, dev_t> folders;
  std::unordered_map<dev_t, Learned> volumes;
  std::string tested_absent;  // the last name that exists() found free, not following links
  // The folders in which this run makes work names by hard link, each claimed (FolderClaim)
  // once, on the first file, and held until the run ends (see hold_folder).
  struct Held {
    UniqueFd claim;
    // A fresh work name made here is tested before a plain rename onto it: another run was at
    // work here, or a work name stood here, when the claim was taken, or this run has left one.
    bool test_fresh_names = true;
  };
  std::unordered_map<std::string, Held> held;
};

VolumeMemo::VolumeMemo() : known_(std::make_unique<Known>()) {}
VolumeMemo::~VolumeMemo() = default;

namespace {

// The memo of the rename or move that this thread is making, for the steps below it; none
// outside one, or when the caller gave none (then every step asks the volume itself).
thread_local VolumeMemo::Known* t_memo = nullptr;

// True when the caller's last test of a name, just before this rename, was of to and found
// nothing there; the test is used up either way.
bool take_tested_absent(const std::string& to) {
  if (t_memo == nullptr) return false;
  const bool tested = t_memo->tested_absent == to;
  t_memo->tested_absent.clear();
  return tested;
}

class MemoInUse {
 public:
  explicit MemoInUse(VolumeMemo* memo)
      : previous_(std::exchange(t_memo, memo != nullptr ? &memo->known() : nullptr)) {}
  ~MemoInUse() { t_memo = previous_; }
  MemoInUse(const MemoInUse&) = delete;
  MemoInUse& operator=(const MemoInUse&) = delete;

 private:
  VolumeMemo::Known* previous_;
};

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

// The codes with which a call that sets metadata (permission bits, times) says that this
// volume cannot keep it: such metadata is skipped, as a file system without extended
// attributes skips those.
bool is_unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// A failed call of one step of a longer way, with the step named, so that an entry says
// which of them failed: "[Errno 95] Operation not supported: 'a.jpg' (setting the copy's
// permission bits)".
Error step_error(int err, std::string_view path, std::string_view step) {
  Error e = sys_error(err, path);
  e.message.append(" (").append(step).append(")");
  return e;
}
Error step_error(int err, std::string_view from, std::string_view to, std::string_view step) {
  Error e = sys_error(err, from, to);
  e.message.append(" (").append(step).append(")");
  return e;
}

// The last way, for a file system that can refuse to replace neither by a flag nor by a hard
// link: the target is tested right before a plain rename, as coreutils' mv does there. An
// entry that appears in the instant between the two would be replaced; nothing on such a file
// system can close that window. A test that cannot be answered refuses the rename. On a
// volume whose view of a folder may be minutes old, the test would not see a file that
// another computer made there meanwhile, and the rename could replace it: there the rename is
// refused, and the reason says why.
// shown is the path that a reason names for from (the user's file, not a temporary). A file
// given back the name it had a moment ago (giving_back) meets no such file: the server held
// it under that name. tested says that the caller's own test of to, without following links,
// found nothing there with no call to the volume since: that test is this one, not made twice.
std::optional<Error> test_then_rename(const std::string& from, const std::string& to,
                                      const std::string& shown, bool giving_back = false,
                                      bool tested = false) {
  struct stat st;
  if (!tested) {
    if (::lstat(to.c_str(), &st) == 0) return sys_error(EEXIST, shown, to);
    if (errno != ENOENT) return sys_error(errno, shown, to);
  }
  const VolumeFacts facts = facts_of(to);
  if (!facts.fresh_view && !giving_back) {
    return Error::own("This " + std::string(facts.shown) +
                      " cannot refuse to replace a file, and its view of the folder may be "
                      "minutes old, so a file that another computer made under that name "
                      "could be lost: " +
                      quote_path(shown) + " -> " + quote_path(to));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return sys_error(errno, shown, to);
  return std::nullopt;
}

// Renames a name that only this call knows (a temporary or a file put aside) to to, never
// replacing an entry there. Where the file system lacks the no-replace flag, a hard link and
// the removal of the private name do the same; where it lacks both, the last way. A reason
// names shown for from.
// In a run with a memo, a volume known to lack the flag is not asked for it again (the
// link that follows is the guard there), and one that answers that it lacks it is known so.
std::optional<Error> rename_own(const std::string& from, const std::string& to,
                                const std::string& shown, bool giving_back = false) {
  Learned* volume = learned_of(to);
  if (volume != nullptr && device_of_folder(from) != device_of_folder(to)) volume = nullptr;
  if (volume == nullptr || volume->no_replace != Answer::No) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      if (volume != nullptr) volume->no_replace = Answer::Yes;
      return std::nullopt;
    }
    if (!lacks_noreplace(errno)) return sys_error(errno, shown, to);
    if (volume != nullptr) volume->no_replace = Answer::No;
  }
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());  // should this fail, the file has a second, hidden name: nothing lost
    return std::nullopt;
  }
  if (errno == EEXIST) return sys_error(EEXIST, shown, to);
  if (!lacks_hard_links(errno, to)) return step_error(errno, shown, to, "making a hard link");
  return test_then_rename(from, to, shown, giving_back);
}

// What became of a name that was to be removed.
struct Removal {
  enum Outcome : std::uint8_t {
    Removed,     // it named the expected file, and is gone
    Gone,        // nothing stood under it any more: another program renamed the file away
    Other,       // another file stood under it; that file is back under its name
    OtherAside,  // another file stood under it, and stays under aside: its name was taken again
    Failed,      // the system refused (err); the file is under its name, or under aside
  };
  Removal(Outcome o, int e = 0, std::string a = {}) : outcome(o), err(e), aside(std::move(a)) {}

  Outcome outcome;
  int err;
  std::string aside;  // OtherAside, and Failed when the file could not go back
};

// A run's claim on a folder while it has work names in it: a shared flock on the folder, taken
// before the first work name is made and held until the last is gone. Runs at work in one
// folder share it; clean_work_names asks for it exclusively, without waiting, so it never
// touches what a live run is using. A killed run loses it with its descriptors. Where the
// volume has no such locks, nobody holds one, and no cleanup gets one either.
class FolderClaim {
 public:
  FolderClaim() = default;
  explicit FolderClaim(const std::string& folder) { claim(folder); }
  void claim(const std::string& folder) {
    if (fd_) return;
    fd_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    claim_fd(fd_.get());
  }
  // Claims the folder that fd (held open by the caller) names.
  static void claim_fd(int fd) {
    if (fd < 0) return;
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd fd_;
};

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

// The longest name a volume is asked to take; a work name that would be longer leaves out what
// does not fit.
constexpr std::size_t kNameMax = 255;

// The name under which a file is put aside: kAsidePrefix, six fresh characters and, so that a
// later run can give a file that a killed run left there its name back, "-", the length of its
// old name, "-", the old name, then the new name it is on its way to (empty when it leaves the
// folder). level 0 holds both names, 1 the old name alone, 2 neither (a name too long for it).
std::string aside_name(std::string_view old_name, std::string_view new_name, int level) {
  std::string name = std::string(kAsidePrefix) + random_suffix();
  if (level >= 2) return name;
  std::string head = "-";
  head.append(std::to_string(old_name.size())).append("-");
  const std::size_t full = name.size() + head.size() + old_name.size() + new_name.size();
  if (level == 0 && full <= kNameMax) return name.append(head).append(old_name).append(new_name);
  if (name.size() + head.size() + old_name.size() <= kNameMax) {
    return name.append(head).append(old_name);
  }
  return name;
}

// What a name of aside_name's form says: nothing when it is not of that form exactly.
struct AsideRecord {
  std::string old_name, new_name;  // both empty: the name holds neither
};
std::optional<AsideRecord> parse_aside_name(std::string_view name) {
  if (!name.starts_with(kAsidePrefix)) return std::nullopt;
  name.remove_prefix(kAsidePrefix.size());
  if (!is_work_suffix(name.substr(0, kWorkSuffixSize))) return std::nullopt;
  name.remove_prefix(kWorkSuffixSize);
  if (name.empty()) return AsideRecord{};
  if (name.front() != '-') return std::nullopt;
  name.remove_prefix(1);
  std::size_t length = 0, digits = 0;
  while (digits < name.size() && digits < 4 && name[digits] >= '0' && name[digits] <= '9') {
    length = length * 10 + static_cast<std::size_t>(name[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits == 4 || (digits > 1 && name.front() == '0')) return std::nullopt;
  name.remove_prefix(digits);
  if (name.empty() || name.front() != '-') return std::nullopt;
  name.remove_prefix(1);
  if (length == 0 || length > name.size()) return std::nullopt;
  AsideRecord record{std::string(name.substr(0, length)), std::string(name.substr(length))};
  for (const std::string& n : {record.old_name, record.new_name}) {
    if (n == "." || n == "..") return std::nullopt;
  }
  return record;
}

// Moves path aside to a fresh hidden name in its own folder (aside_name, naming new_name when
// the file is on its way to that name in the same folder), a name no other program knows, so
// that what stands there can be looked at and removed without another program swapping a file
// in between. The caller holds a FolderClaim on the folder. Returns nothing once path is aside,
// else what became of it.
// lacks_flag: the volume is known, in this run, to have no no-replace rename (its device's
// answer to an earlier renameat2), so that the flag is not asked for again; a volume does not
// gain the flag mid-run. test_fresh: a fresh name is tested right before the plain rename onto
// it. The test is left out only where hold_folder has found that no name can stand under it:
// the folder was claimed by this run with no other run at work there and no work name left in
// it, and this run has left none since. What could stand there is then only a name of the same
// six fresh characters, of the same old and new names, of a run that began here after this
// one's claim (one chance in 62^6, about 5.7e10, per such name); the test did not close that
// either, as such a run can take the name between the test and the rename.
std::optional<Removal> put_aside(const std::string& path, std::string& aside,
                                 std::string_view new_name = {}, bool lacks_flag = false,
                                 bool test_fresh = true) {
  std::string base = parent_of(path);
  if (!ends_with_separator(base)) base.push_back(kSeparator);
  const std::string_view old_name = last_component(path);
  int level = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    aside = base + aside_name(old_name, new_name, level);
    if (!lacks_flag) {
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
        return std::nullopt;
      }
      if (errno == EEXIST) continue;
      if (errno == ENOENT) return Removal{Removal::Gone};
      if (errno == ENAMETOOLONG && level < 2) {
        ++level;
        continue;
      }
      if (!lacks_noreplace(errno)) return Removal{Removal::Failed, errno};
    }
    // No no-replace flag here. The fresh name is tested right before a plain rename: only a
    // name drawn alike by another run in that instant, of the same file's name, could be
    // taken. (An empty placeholder made first would stay behind after a kill, and could not
    // be told from an empty file of the user's.)
    struct stat st;
    if (test_fresh && ::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) == 0) return std::nullopt;
    if (errno == ENAMETOOLONG && level < 2) {
      ++level;
      continue;
    }
    return Removal{errno == ENOENT ? Removal::Gone : Removal::Failed, errno};
  }
  return Removal{Removal::Failed, EEXIST};
}

// Where this process's descriptors have paths: a file without a name is reached through one.
constexpr std::string_view kOwnDescriptors = "/proc/self/fd/";

// Reads until buffer is full or the file ends: the bytes read, or -1.
ssize_t read_full(int fd, std::string& buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// True when the files a and b hold the same bytes.
// b may be a descriptor's path in /proc (a copy without a name), which is followed.
bool same_content(const std::string& a, const std::string& b) {
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  const int follow = b.starts_with(kOwnDescriptors) ? 0 : O_NOFOLLOW;
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | follow));
  if (!fa || !fb) return false;
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  for (;;) {
    const ssize_t na = read_full(fa.get(), ba), nb = read_full(fb.get(), bb);
    if (na < 0 || na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0)
      return false;
    if (na == 0) return true;
  }
}

// True when now, found at path, is the file expected: the same inode. On a volume whose inode
// numbers do not tell files apart (rclone numbers a file by its name, so that a file put under
// a name later bears the number of the one before it), the number says nothing either way;
// there, when copy names a complete copy of the file expected, the file at path counts as
// that file when it holds the same bytes, so removing it loses nothing, and otherwise not.
bool is_same_file(const std::string& path, const FileId& now, const FileId& expected,
                  const std::string* copy) {
  if (now.device != expected.device) return false;
  if (facts_of(path).keeps_inodes) return now.inode == expected.inode;
  return copy != nullptr && now.size == expected.size && same_content(path, *copy);
}

// Removes path only while it names the file expected (or, where inode numbers do not tell,
// a file with the bytes of copy; see is_same_file). Whatever another program does to the name
// meanwhile, no other file is removed: a file found in its place goes back under its name.
Removal remove_if_same(const std::string& path, const FileId& expected,
                       const std::string* copy = nullptr) {
  const FolderClaim claim(parent_of(path));
  struct stat st;
  // Where inode numbers tell files apart, a file that already stands in the place of the one
  // expected is left where it is. Put aside, its name would be free for a moment, and should
  // another run take that name meanwhile, the file could not be given it back.
  if (facts_of(path).keeps_inodes && ::lstat(path.c_str(), &st) == 0 &&
      !is_same_file(path, id_of(st), expected, copy)) {
    return {Removal::Other};
  }
  std::string aside;
  if (std::optional<Removal> not_aside = put_aside(path, aside)) return *not_aside;
  if (::lstat(aside.c_str(), &st) == 0 && is_same_file(aside, id_of(st), expected, copy)) {
    if (::unlink(aside.c_str()) == 0) return {Removal::Removed};
    const int err = errno;
    if (!rename_own(aside, path, aside, /*giving_back=*/true)) return {Removal::Failed, err};
    return {Removal::Failed, err, std::move(aside)};
  }
  if (!rename_own(aside, path, aside, /*giving_back=*/true)) return {Removal::Other};
  return {Removal::OtherAside, 0, std::move(aside)};
}

// The reason for a removal the system refused.
Error removal_refused(const Removal& r, const std::string& path) {
  Error e = sys_error(r.err, path);
  if (!r.aside.empty()) e.message += "; it stays at " + quote_path(r.aside);
  return e;
}

// A rename by hard link, for a volume that lacks the no-replace flag: what stands under from
// is first put aside under a hidden name that no other program knows, then linked to to,
// which refuses a taken name, and only then is the hidden name removed. No step asks which
// file it holds, so a volume that makes up inode numbers for each name (sshfs) renames as
// well as one that keeps them. Should the link fail, the file goes back under from.
// No order avoids a moment with the file under the hidden name alone (linking to first would
// leave it under both visible names, and removing from then could remove another file put
// there meanwhile). So the hidden name carries both names, and a kill between the put-aside and
// the link leaves what clean_work_names needs to give the file its name back; a kill after the
// link leaves a second name of the file that stands at to, which it removes. The caller holds
// a FolderClaim on the folder: held, when this run holds it through its memo.
// So the calls are: the put-aside (one plain rename where the volume is known to lack the
// no-replace flag and the folder is held with nothing to meet, see put_aside), the link, which
// is the only guard against replacing to, and the removal of the hidden name. None of the
// three can go: without the put-aside, from would be removed by name after the link, and could
// by then name another file; without the removal, the file keeps a second name.
std::optional<Error> rename_by_link(const std::string& from, const std::string& to,
                                    bool lacks_flag = false,
                                    VolumeMemo::Known::Held* held = nullptr) {
  std::string aside;
  const std::string_view new_name =
      parent_of(from) == parent_of(to) ? last_component(to) : std::string_view();
  const bool test_fresh = held == nullptr || held->test_fresh_names;
  if (std::optional<Removal> not_aside = put_aside(from, aside, new_name, lacks_flag, test_fresh)) {
    return sys_error(not_aside->outcome == Removal::Gone ? ENOENT : not_aside->err, from, to);
  }
  if (::link(aside.c_str(), to.c_str()) == 0) {
    // Should this fail, the file has a second, hidden name: nothing lost, but a name that a
    // fresh one can meet.
    if (::unlink(aside.c_str()) != 0 && held != nullptr) held->test_fresh_names = true;
    return std::nullopt;
  }
  Error failed = errno == EEXIST ? sys_error(EEXIST, from, to)
                                 : step_error(errno, from, to, "making a hard link");
  if (std::optional<Error> back = rename_own(aside, from, aside, /*giving_back=*/true)) {
    if (held != nullptr) held->test_fresh_names = true;
    failed.message += "; the file stays at " + quote_path(aside) +
                      " because its name could not be given back: " + back->message;
  }
  return failed;
}

// Whether the volume that holds from has hard links, asked by linking from to a fresh hidden
// name beside it and removing that name again: 0 when it has them, -1 when it has none, or
// link()'s own answer.
// The hidden name is of put_aside's form and names from, so that should a kill leave it, a
// later run sees the same bytes under from and removes it. The caller holds a FolderClaim.
int probe_hard_links(const std::string& from, VolumeMemo::Known::Held* held = nullptr) {
  std::string base = parent_of(from);
  if (!ends_with_separator(base)) base.push_back(kSeparator);
  int level = 1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string probe = base + aside_name(last_component(from), {}, level);
    if (::link(from.c_str(), probe.c_str()) == 0) {
      if (::unlink(probe.c_str()) != 0 && held != nullptr) held->test_fresh_names = true;
      return 0;
    }
    if (errno == EEXIST) continue;  // a name taken: link never replaces, so draw again
    if (errno == ENAMETOOLONG && level < 2) {
      ++level;
      continue;
    }
    return lacks_hard_links(errno, from) ? -1 : errno;
  }
  return EEXIST;
}

bool is_xattr_unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Gives dst the extended attributes of src. A file system without them is no failure, and
// neither is a FUSE volume that answers EIO for the list of them (none can be read there); a
// volume that is known to answer so, and to suffer from the question (smbnetfs), is not asked
// at all. On the kernel's own file systems EIO is the disk's answer, and fails the move.
// Attributes outside the user namespace (security labels and the like) that the system will
// not let us set are left to it.
std::optional<Error> copy_xattrs(int src, int dst, const std::string& from, const std::string& to) {
  const VolumeFacts facts = facts_of(from);
  if (!facts.lists_xattrs) return std::nullopt;
  constexpr std::string_view kListing = "listing its extended attributes";
  ssize_t size = ::flistxattr(src, nullptr, 0);
  if (size < 0) {
    if (is_xattr_unsupported(errno) || (errno == EIO && facts.through_fuse)) return std::nullopt;
    return step_error(errno, from, kListing);
  }
  if (size == 0) return std::nullopt;
  std::string names(static_cast<std::size_t>(size), '\0');
  size = ::flistxattr(src, names.data(), names.size());
  if (size < 0) return step_error(errno, from, kListing);
  names.resize(static_cast<std::size_t>(size));
  std::string value;
  for (std::size_t pos = 0; pos < names.size();) {
    const char* name = names.c_str() + pos;
    pos += std::strlen(name) + 1;
    ssize_t len = ::fgetxattr(src, name, nullptr, 0);
    if (len >= 0) {
      value.resize(static_cast<std::size_t>(len));
      len = ::fgetxattr(src, name, value.data(), value.size());
    }
    if (len < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return step_error(errno, from, "reading its extended attribute " + std::string(name));
    }
    if (::fsetxattr(dst, name, value.data(), static_cast<std::size_t>(len), 0) != 0) {
      const int err = errno;
      if (is_xattr_unsupported(err)) continue;  // not on this file system, or not this kind
      const bool user_attr = std::strncmp(name, "user.", 5) == 0;
      if (!user_attr && (err == EPERM || err == EACCES)) continue;
      return step_error(err, to, "setting the copy's extended attribute " + std::string(name));
    }
  }
  return std::nullopt;
}

constexpr std::size_t kCopyChunk = 4 << 20;  // a stop is seen between chunks

// Copies the bytes of src into dst. sendfile where the kernel allows it, else read and write.
std::optional<Error> copy_bytes(int src, int dst, const std::string& from, const std::string& to,
                                const std::stop_token& stop) {
  bool use_sendfile = true;
  std::string buffer;
  for (;;) {
    if (stop.stop_requested())
      return Error::own("The move was stopped before its copy was complete");
    ssize_t n;
    if (use_sendfile) {
      n = ::sendfile(dst, src, nullptr, kCopyChunk);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        use_sendfile = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 20);
      n = ::read(src, buffer.data(), buffer.size());
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(dst, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return sys_error(errno, from, to);
        }
        done += w;
      }
    }
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno, from, to);
    }
  }
}

// True when path still names the file described by st.
// copy names a complete copy of it, for a volume where inode numbers do not tell.
bool still_names(const std::string& path, const struct stat& st, const std::string& copy) {
  struct stat now;
  return ::lstat(path.c_str(), &now) == 0 && is_same_file(path, id_of(now), id_of(st), &copy);
}

// The reason a move gives when its file is in place at to, as what, but its source was not
// removed.
Error not_removed(const Removal& r, const std::string& from, const std::string& to,
                  std::string_view what) {
  // The file is at both places now; the entry gives the removal's reason alone, as for any
  // failed move, and a later run finds the copy and reports its name as taken.
  if (r.outcome == Removal::Failed) return removal_refused(r, from);
  std::string text = quote_path(from) + " was renamed or replaced after it was moved; the " +
                     std::string(what) + " stays at " + quote_path(to);
  if (r.outcome == Removal::OtherAside) {
    text += ", and the file that took its name is at " + quote_path(r.aside) +
            " because that name was taken again";
  }
  return Error::own(std::move(text));
}

// The codes with which open() says that this volume cannot make a file without a name
// (O_TMPFILE): EOPNOTSUPP from the file system, EISDIR from a kernel that does not know the
// flag, EINVAL and ENOSYS from FUSE and older file systems.
bool lacks_tmpfile(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

// A temporary file of the copy, made in the destination's folder. Where the volume can make a
// file without a name (ext4, xfs, btrfs, tmpfs), it has none until it is complete, and then
// takes to by a link that refuses a taken name: a kill leaves nothing behind, as the system
// removes a file without a name when its last descriptor closes. Elsewhere it is made under a
// fresh hidden name and reached through that folder, which the run claims (FolderClaim) while
// the name exists; until it is renamed into place, dropping it closes it first (a volume that
// writes a file out when it is closed, as rclone does, would otherwise bring it back) and then
// removes it through its folder.
class CopyTemp {
 public:
  // Opens the folder of to and makes the file; the reason when either fails.
  std::optional<Error> create(const std::string& to) {
    const std::string folder_path = parent_of(to);
    folder_.reset(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) return sys_error(errno, folder_path);
    file_.reset(::openat(folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file_) {
      anonymous_ = true;
      path_ = std::string(kOwnDescriptors) + std::to_string(file_.get());
      return std::nullopt;
    }
    if (!lacks_tmpfile(errno)) return sys_error(errno, to);
    FolderClaim::claim_fd(folder_.get());
    std::string base = folder_path;
    if (!ends_with_separator(base)) base.push_back(kSeparator);
    for (int attempt = 0; attempt < 100; ++attempt) {
      name_ = std::string(kCopyPrefix) + random_suffix();
      file_.reset(
          ::openat(folder_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (file_) {
        path_ = base + name_;
        return std::nullopt;
      }
      if (errno != EEXIST) return sys_error(errno, to);
    }
    return sys_error(EEXIST, to);
  }
  int fd() const { return file_.get(); }
  int folder() const { return folder_.get(); }
  // A path that opens the temporary while it is not placed: its hidden name, or, for a file
  // without a name, its descriptor in /proc.
  const std::string& path() const { return path_; }
  // A file without a name must stay open until it has one: it is closed when placed.
  bool anonymous() const { return anonymous_; }
  int close_checked() { return file_.close_checked(); }

  // Gives the complete copy the name to, never replacing an entry there; a reason names shown
  // for the copy. Once placed, it is no longer ours to remove.
  std::optional<Error> place(const std::string& to, const std::string& shown) {
    if (!anonymous_) {
      if (std::optional<Error> err = rename_own(path_, to, shown)) return err;
      path_.clear();
      return std::nullopt;
    }
    // linkat never replaces: a taken name fails with EEXIST. Without /proc, the descriptor
    // itself is linked (which needs the right to do so).
    if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      int err = errno;
      struct stat proc;
      if (err == ENOENT && ::stat("/proc/self/fd", &proc) != 0) {
        err = ::linkat(file_.get(), "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
      }
      if (err != 0) return sys_error(err, shown, to);
    }
    path_.clear();
    file_.reset();
    return std::nullopt;
  }

  // The reason failed, closing and removing the temporary first; should it stay, the reason
  // names it.
  Error drop(Error failed) {
    if (path_.empty()) return failed;
    file_.reset();
    if (!anonymous_ && ::unlinkat(folder_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) {
      failed.message += "; the unfinished copy stays at " + quote_path(path_) +
                        " and could not be removed: " + errno_reason(errno, path_);
    }
    path_.clear();
    return failed;
  }
  ~CopyTemp() {
    if (!path_.empty()) (void)drop(Error{});
  }

 private:
  UniqueFd folder_;  // also the run's claim on the folder while a named temporary exists
  UniqueFd file_;
  std::string name_;
  std::string path_;  // empty once it is placed or dropped
  bool anonymous_ = false;
};

// Moves a regular file across file systems: a temporary file beside to receives the content
// and the metadata, is flushed, and takes its name without replace (CopyTemp); only then is
// from removed, and only while it still names the file that was copied. On any failure before
// the copy is in place, the temporary is closed and removed, and from stays as it was. What the
// destination cannot keep (permission bits, times, extended attributes) is skipped.
std::optional<Error> copy_then_remove(const std::string& from, const std::string& to,
                                      const std::stop_token& stop) {
  UniqueFd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!src) return sys_error(errno, from);
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return sys_error(errno, from);
  if (!S_ISREG(st.st_mode)) return Error::own(quote_path(from) + " is not a regular file");

  CopyTemp temp;
  if (std::optional<Error> err = temp.create(to)) return err;
  if (auto err = copy_bytes(src.get(), temp.fd(), from, to, stop)) return temp.drop(*err);
  if (auto err = copy_xattrs(src.get(), temp.fd(), from, to)) return temp.drop(*err);
  // Closed before the source is looked at, renamed aside and removed: a volume that keeps a
  // file open on its server (rclone) may refuse those, or answer from a stale view, while it is.
  src.reset();
  if (::fchmod(temp.fd(), st.st_mode & 07777) != 0 && !is_unsupported(errno)) {
    return temp.drop(step_error(errno, to, "setting the copy's permission bits"));
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(temp.fd(), times) != 0 && !is_unsupported(errno)) {
    return temp.drop(step_error(errno, to, "setting the copy's times"));
  }
  if (::fsync(temp.fd()) != 0 && !is_unsupported(errno) && errno != EINVAL) {
    return temp.drop(step_error(errno, from, to, "flushing the copy to disk"));
  }
  // A named temporary is closed before it is placed, so that a volume that reports a failed
  // write only then (NFS) fails the move; a file without a name lives only while it is open,
  // on a volume of the kernel's own, and is closed once placed.
  if (!temp.anonymous()) {
    if (const int err = temp.close_checked()) {
      return temp.drop(step_error(err, from, to, "closing the copy"));
    }
  }

  // Another program (or another run) may have renamed the source, or put another file under
  // its name, while it was copied: then the copy is dropped and that name is left alone.
  if (!still_names(from, st, temp.path())) {
    return temp.drop(
        Error::own(quote_path(from) + " was renamed or replaced while it was being copied"));
  }
  if (std::optional<Error> err = temp.place(to, from)) return temp.drop(*err);
  // The new name must be on disk before the old file goes, or a crash could lose both: where
  // the folder cannot be flushed, the source stays. A volume that has no such flush (EINVAL,
  // or no fsync at all) is taken as it is, as for the copy's own flush.
  if (::fsync(temp.folder()) != 0 && !is_unsupported(errno) && errno != EINVAL) {
    return step_error(errno, parent_of(to), "flushing the folder of the copy to disk");
  }

  const Removal removed = remove_if_same(from, id_of(st), &to);
  if (removed.outcome != Removal::Removed) return not_removed(removed, from, to, "copy");
  return std::nullopt;
}

// Moves a symbolic link by making a new one with the same target text at to. The old link is
// held by a descriptor of its own, so the text read and the link removed are that one link.
std::optional<Error> relink(const std::string& from, const std::string& to) {
  UniqueFd link(::open(from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link) return sys_error(errno, from);
  struct stat st;
  if (::fstat(link.get(), &st) != 0) return sys_error(errno, from);
  if (!S_ISLNK(st.st_mode)) return Error::own(quote_path(from) + " is no longer a symbolic link");
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
    if (n < 0) return sys_error(errno, from);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (::symlink(target.c_str(), to.c_str()) != 0) return sys_error(errno, target, to);
  const Removal removed = remove_if_same(from, id_of(st));
  if (removed.outcome != Removal::Removed) return not_removed(removed, from, to, "new link");
  return std::nullopt;
}

// The moves of one source take turns in this process (two organize runs over one folder, as
// two windows make them). On a volume that keeps new files in a cache of its own until it
// uploads them (rclone), one run's open of the file that meets the other run's rename of it
// to the hidden name leaves the cache without the file's bytes, or with a handle that, once
// closed, writes the file back under the hidden name after it was removed.
class SourceTurn {
 public:
  explicit SourceTurn(std::string path) : path_(std::move(path)) {
    std::unique_lock lock(state().mu);
    state().free.wait(lock, [this] { return state().busy.count(path_) == 0; });
    state().busy.insert(path_);
  }
  ~SourceTurn() {
    {
      const std::lock_guard lock(state().mu);
      state().busy.erase(path_);
    }
    state().free.notify_all();
  }
  SourceTurn(const SourceTurn&) = delete;
  SourceTurn& operator=(const SourceTurn&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable free;
    std::set<std::string> busy;
  };
  // Never destroyed: a detached run may still move a file while the process exits.
  static State& state() {
    static State& s = *new State;
    return s;
  }
  std::string path_;
};

}  // namespace

bool is_exhaustion(const Error& e) {
  return e.is_errno(EMFILE) || e.is_errno(ENFILE) || e.is_errno(ENOMEM);
}

std::string errno_reason(int err, std::string_view path) {
  return "[Errno " + std::to_string(err) + "] " + system_message(err) + ": " + quote_path(path);
}

std::string errno_reason(int err, std::string_view from, std::string_view to) {
  return "[Errno " + std::to_string(err) + "] " + system_message(err) + ": " + quote_path(from) +
         " -> " + quote_path(to);
}

Result<std::vector<DirEntry>> read_dir(const std::string& path, const std::stop_token& stop) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return sys_error(errno, path);
  std::vector<DirEntry> entries;
  for (;;) {
    if (stop.stop_requested()) break;
    errno = 0;
    const struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return sys_error(errno, path);
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    EntryType type;
    switch (e->d_type) {
      case DT_REG: type = EntryType::Regular; break;
      case DT_DIR: type = EntryType::Directory; break;
      case DT_LNK:
      case DT_UNKNOWN: type = EntryType::Unknown; break;
      default: type = EntryType::Other; break;
    }
    entries.push_back({name, type});
  }
  return entries;
}

Result<FileStatus> status(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sys_error(errno, path);
  return to_status(st);
}

bool exists(const std::string& path, bool follow_links) {
  struct stat st;
  return (follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

bool exists(const std::string& path, bool follow_links, VolumeMemo* memo) {
  struct stat st;
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) {
    if (memo != nullptr) memo->known().tested_absent.clear();
    return true;
  }
  // Only "nothing there" is the test a rename may rely on: a test that could not be answered
  // is no test, and one that followed links does not see a link that leads nowhere.
  const bool absent = errno == ENOENT && !follow_links;
  if (memo != nullptr) memo->known().tested_absent = absent ? path : std::string();
  return false;
}

std::optional<Error> rename_no_replace(const std::string& from, const std::string& to,
                                       VolumeMemo* memo) {
  const MemoInUse in_use(memo);
  // What this run knows of the volume: a flag it is known to lack is not tried again, and a
  // volume known to have links is not probed for them again. Only for a rename within one
  // volume: one between two is left to the rename itself, which refuses it (EXDEV) before it
  // touches either name, where the ways below would first put the file aside.
  const bool tested = take_tested_absent(to);
  bool asked = false;  // a call has reached the volume since the caller's test
  Learned* volume = learned_of(from);
  if (volume != nullptr && device_of_folder(to) != device_of_folder(from)) volume = nullptr;
  if (volume == nullptr || volume->no_replace != Answer::No) {
    asked = true;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      if (volume != nullptr) volume->no_replace = Answer::Yes;
      return std::nullopt;
    }
    const int err = errno;
    if (!lacks_noreplace(err)) return sys_error(err, from, to);
    if (volume != nullptr) volume->no_replace = Answer::No;
  }
  // A hard link never replaces its target either (ntfs-3g, sshfs, whose server's link()
  // refuses a taken name). Both ways below make work names in from's folder, so the folder is
  // claimed for them, unless the volume is known to have no links.
  // In a run with a memo the folder is claimed once, on its first file, and held to the end
  // of the run (hold_folder): a claim per file would cost an open, a flock and a close of the
  // folder each. Below, volume is known to lack the flag (the answer just above, or an
  // earlier one), so the put-aside does not ask for it again.
  FolderClaim claim;
  VolumeMemo::Known::Held* held = nullptr;
  if (volume == nullptr || volume->hard_links != Answer::No) {
    if (volume != nullptr) held = hold_folder(parent_of(from));
    if (held == nullptr) claim.claim(parent_of(from));
  }
  const bool lacks_flag = volume != nullptr;
  if (volume != nullptr && volume->hard_links == Answer::Yes) {
    std::optional<Error> failed = rename_by_link(from, to, lacks_flag, held);
    // A taken name, a file gone and any answer but one that says "no hard links here" are
    // the rename's own; so is a file that could not be given back its name.
    if (!failed || failed->kind != ErrorKind::Errno || failed->is_errno(EEXIST) ||
        !lacks_hard_links(failed->code, from) || !exists(from, /*follow_links=*/false)) {
      return failed;
    }
    // A link refused where links worked: the volume is asked again, as for a first file.
    volume->hard_links = Answer::Unknown;
  }
  if (volume == nullptr || volume->hard_links == Answer::Unknown) {
    asked = true;
    const int links = probe_hard_links(from, held);
    if (links == 0) {
      if (volume != nullptr) volume->hard_links = Answer::Yes;
      return rename_by_link(from, to, lacks_flag, held);
    }
    if (links == ENOENT) return sys_error(links, from, to);
    if (links > 0) return step_error(links, from, to, "making a hard link");
    if (volume != nullptr) volume->hard_links = Answer::No;
  }
  // Neither way exists here (FAT and exFAT through FUSE, SMB shares through FUSE, many cloud
  // and phone mounts). The failed steps above have left both names as they were, so the last
  // way can start afresh. On a volume known to have neither, the caller's test of to, when it
  // came right before, is that way's test, and the plain rename the only call made here.
  return test_then_rename(from, to, from, /*giving_back=*/false, tested && !asked);
}

std::optional<Error> create_directories(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
    int err = errno;
    if (err == ENOENT && parent_of(path) != path) {
      if (auto parent_failed = create_directories(parent_of(path))) return parent_failed;
      if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
      err = errno;
    }
    // A folder there already, or a link to one, is what was asked for, whatever mkdir said.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      return S_ISDIR(st.st_mode) ? std::nullopt : std::optional(sys_error(err, path));
    }
    // It was there for mkdir and gone for the look after it (another program moved it, or a
    // folder above it): what holds is what a new attempt finds.
    if (err != EEXIST || errno != ENOENT || attempt == 3) return sys_error(err, path);
  }
}

std::optional<Error> move_no_replace(const std::string& from, const std::string& to,
                                     std::stop_token stop, VolumeMemo* memo) {
  const SourceTurn turn(from);
  const MemoInUse in_use(memo);
  std::optional<Error> renamed = rename_no_replace(from, to, memo);
  if (!renamed) return std::nullopt;
  // The destination is taken: copying could not end any other way.
  if (renamed->is_errno(EEXIST)) return renamed;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return sys_error(errno, from);
  // A move within one volume is a rename there, never a copy: the copy would end in the same
  // rename, after writing the whole file anew. Only EXDEV, which two mounts of one file system
  // answer, leads to the copy there.
  struct stat folder;
  if (!renamed->is_errno(EXDEV) && ::stat(parent_of(to).c_str(), &folder) == 0 &&
      folder.st_dev == st.st_dev) {
    return renamed;
  }
  if (S_ISLNK(st.st_mode)) return relink(from, to);
  return copy_then_remove(from, to, stop);
}

namespace {

// True when other holds what the entry at path (described by st) holds, so that removing path
// loses nothing: the same file, a file of the same bytes, or a link with the same target text.
bool kept_under(const std::string& path, const struct stat& st, const std::string& other) {
  struct stat there;
  if (::lstat(other.c_str(), &there) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    if (!S_ISLNK(there.st_mode)) return false;
    std::string a(4096, '\0'), b(4096, '\0');
    const ssize_t na = ::readlink(path.c_str(), a.data(), a.size());
    const ssize_t nb = ::readlink(other.c_str(), b.data(), b.size());
    return na >= 0 && na == nb &&
           a.compare(0, static_cast<std::size_t>(na), b, 0, static_cast<std::size_t>(nb)) == 0;
  }
  if (!S_ISREG(there.st_mode) || there.st_size != st.st_size) return false;
  if (there.st_dev == st.st_dev && there.st_ino == st.st_ino) return true;
  return same_content(path, other);
}

}  // namespace

int clean_work_names(const std::string& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  // A live run holds its claim on the folder while it has work names here; then nothing is
  // touched. Held until done, so no run makes a new one meanwhile.
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return 0;
  Result<std::vector<DirEntry>> entries = read_dir(folder);
  if (!entries) return 0;
  int given_back = 0;
  for (const DirEntry& entry : *entries) {
    if (!is_work_name(entry.name)) continue;
    const std::string path = join_path(folder, entry.name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (is_copy_temp_name(entry.name)) {
      // A copy is removed from its source only once it stands under its own name.
      if (S_ISREG(st.st_mode)) ::unlink(path.c_str());
      continue;
    }
    const std::optional<AsideRecord> record = parse_aside_name(entry.name);
    if (!record || record->old_name.empty()) continue;  // not ours, or nothing to give back
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    const std::string old_path = join_path(folder, record->old_name);
    const std::string new_path =
        record->new_name.empty() ? std::string() : join_path(folder, record->new_name);
    // A second name of a file that stands under its own (a kill after the link, or after a
    // probe for links), or a source whose bytes are under its name again.
    if (kept_under(path, st, old_path) || (!new_path.empty() && kept_under(path, st, new_path))) {
      ::unlink(path.c_str());
      continue;
    }
    // The file stands here alone: it gets a name back, never over an entry.
    if (!rename_own(path, old_path, path, /*giving_back=*/true) ||
        (!new_path.empty() && !rename_own(path, new_path, path, /*giving_back=*/true))) {
      ++given_back;
    }
  }
  return given_back;
}

std::optional<Error> encode_text(std::string_view text, std::string& out) {
  // The log is UTF-8, and nothing is ever substituted.
  const std::size_t bad = utf8::first_invalid(text);
  if (bad == std::string_view::npos) {
    out.append(text);
    return std::nullopt;
  }
  char reason[96];
  std::snprintf(reason, sizeof reason, "The text is not valid UTF-8: byte 0x%02x at position %zu",
                static_cast<unsigned>(static_cast<unsigned char>(text[bad])), bad);
  return Error::own(reason);
}

std::optional<Error> append_line(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return sys_error(errno, path);
  // Appends take turns under a lock on the file, across threads and processes alike, so that
  // taking back a line cut short can never take back a line that another run appended after
  // it. Where the file system has no such locks, no line is taken back: a cut line stays
  // rather than another run's whole one going.
  const bool locked = ::flock(fd.get(), LOCK_EX) == 0;
  const ssize_t n = ::write(fd.get(), data.data(), data.size());
  if (n < 0) return sys_error(errno, path);
  if (static_cast<std::size_t>(n) < data.size()) {
    // The disk filled up inside the line. Take the part back, so no half line stays behind.
    const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
    struct stat st;
    if (locked && end >= n && ::fstat(fd.get(), &st) == 0 && st.st_size == end) {
      (void)::ftruncate(fd.get(), end - n);
    }
    return sys_error(ENOSPC, path);
  }
  // Closing releases the lock.
  if (const int err = fd.close_checked()) return sys_error(err, path);
  return std::nullopt;
}

std::optional<Error> read_file_chunks(const std::string& path, ChunkSink& sink) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys_error(errno, path);
  unsigned char buffer[kReadChunkSize];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno, path);
    }
    sink.consume(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

// SIGPIPE held back for this thread while it lives; one that a write of its own raised is taken
// away again, so it never reaches the process.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    sigset_t pending;
    if (!was_pending_ && ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
      const struct timespec now {};
      ::sigtimedwait(&pipe_, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace

void write_standard_output(std::string_view text) {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return;  // no standard output
  const SigpipeHeld held;
  if (!S_ISFIFO(st.st_mode)) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  // A pipe: written through a descriptor of our own that does not wait, so that a pipe that
  // is full, or that nobody holds open to read, loses the text instead of holding the caller.
  UniqueFd out(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (out) {
    (void)!::write(out.get(), text.data(), text.size());
    return;
  }
  if (errno == ENXIO) return;  // nobody reads
  // No /proc: write only when the pipe has room now.
  struct pollfd room {
    STDOUT_FILENO, POLLOUT, 0
  };
  if (::poll(&room, 1, 0) == 1 && room.revents == POLLOUT) {
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
  }
}

void report_fatal(std::string_view /*title*/, std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

namespace {

using Work = std::function<void()>;

extern "C" void* run_detached(void* arg) {
  const std::unique_ptr<Work> work(static_cast<Work*>(arg));
  (*work)();
  return nullptr;
}

}  // namespace

std::optional<Error> start_detached_thread(std::function<void()> work) {
  auto owned = std::make_unique<Work>(std::move(work));
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attr, run_detached, owned.get());
    ::pthread_attr_destroy(&attr);
  }
  if (rc != 0)
    return Error::from_errno(rc, "[Errno " + std::to_string(rc) + "] " + system_message(rc));
  static_cast<void>(owned.release());  // the thread's own now
  return std::nullopt;
}

LocalTime local_now() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The conversion to local time (a search of the zone's rules under glibc's lock) is made once
  // a second on each thread, not once a log line: time-zone changes fall on whole seconds, so
  // within one second the date and time of day are the same.
  thread_local time_t converted_second = 0;
  thread_local bool converted = false;
  thread_local struct tm tm {};
  if (!converted || now.tv_sec != converted_second) {
    ::localtime_r(&now.tv_sec, &tm);
    converted_second = now.tv_sec;
    converted = true;
  }
  return {tm.tm_year + 1900,
          tm.tm_mon + 1,
          tm.tm_mday,
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec,
          static_cast<int>(now.tv_nsec / 1000)};
}

}  // namespace quorvel::platform

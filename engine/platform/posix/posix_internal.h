#pragma once

// What the files of engine/platform/posix/ share, and nothing outside them includes: the
// descriptor owner, a volume's facts and a run's memo of them, the folder claim, what became of
// a removal, and the helpers that one file offers the others, each explained where it is defined.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/platform/platform.h"
#include "engine/platform/work_names.h"

namespace quorvel::platform {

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

// What tells one file from another: its device and inode number.
struct FileId {
  dev_t device;
  ino_t inode;
  off_t size;
};

inline FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size}; }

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
  Durability durability = Durability::WholeVolume;  // how its changes are made durable
};

// What one run has learned of a volume by its answers: whether it has the no-replace rename
// and hard links.
enum class Answer : std::uint8_t { Unknown, Yes, No };
struct Learned {
  VolumeFacts facts;
  Answer no_replace = Answer::Unknown;
  Answer hard_links = Answer::Unknown;
};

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

// Where this process's descriptors have paths: a file without a name is reached through one.
inline constexpr std::string_view kOwnDescriptors = "/proc/self/fd/";

// calls.cpp: the reason for a failed call, or for a failed step of a longer way; the folder
// of a path.
Error sys_error(int err, std::string_view path);
Error sys_error(int err, std::string_view from, std::string_view to);
Error step_error(int err, std::string_view path, std::string_view step);
Error step_error(int err, std::string_view from, std::string_view to, std::string_view step);
std::string parent_of(std::string_view path);

// volumes.cpp: what a volume can do, as this run knows it.
bool take_tested_absent(const std::string& to);
std::optional<dev_t> device_of_folder(const std::string& path);
Learned* learned_of(const std::string& path);
VolumeFacts facts_of(const std::string& path);
bool lacks_noreplace(int err);
bool lacks_hard_links(int err, const std::string& path);
VolumeMemo::Known::Held* hold_folder(const std::string& folder);
int probe_hard_links(const std::string& from, VolumeMemo::Known::Held* held = nullptr);

// While it lives, the steps of this thread's rename or move use memo (none for nullptr: each
// step asks the volume itself).
class MemoInUse {
 public:
  explicit MemoInUse(VolumeMemo* memo);
  ~MemoInUse();
  MemoInUse(const MemoInUse&) = delete;
  MemoInUse& operator=(const MemoInUse&) = delete;

 private:
  VolumeMemo::Known* previous_;
};

// rename.cpp: the rename of a name that only this call knows, never replacing an entry.
std::optional<Error> rename_own(const std::string& from, const std::string& to,
                                const std::string& shown, bool giving_back = false);

// work_names.cpp: the put-aside (its names are work_names.h's), the removal of a name only
// while it names the file expected, in one step or in two around a copy's placement.
std::string random_suffix();
std::optional<Removal> put_aside(const std::string& path, std::string& aside,
                                 const AsideRecord& record, bool lacks_flag = false,
                                 bool test_fresh = true);
bool is_same_file(const std::string& path, const FileId& now, const FileId& expected,
                  const std::string* copy);
std::optional<Removal> put_aside_if_same(const std::string& path, const FileId& expected,
                                         const std::string* copy, const AsideRecord& record,
                                         std::string& aside);
Removal remove_aside(const std::string& aside, const std::string& path);
// destination: where the file now stands, for the record of its put-aside name (none: the
// name records where it came from alone).
Removal remove_if_same(const std::string& path, const FileId& expected,
                       const std::string* copy = nullptr, const std::string& destination = {});

}  // namespace quorvel::platform

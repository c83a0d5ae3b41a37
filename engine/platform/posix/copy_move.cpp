// The move: a rename within a volume; across volumes a symbolic link made anew, or a file copied
// (bytes and attributes) into a temporary beside to, flushed, placed without replacing, and only
// then its source removed. Whatever fails, the file is complete at from or complete at to.

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "engine/platform/posix/posix_internal.h"
#include "engine/reason.h"

namespace quorvel::platform {
namespace {

// The codes with which a call that sets metadata (permission bits, times) says that this
// volume cannot keep it: such metadata is skipped, as a file system without extended
// attributes skips those.
bool is_unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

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

// The reason for a removal the system refused.
Error removal_refused(const Removal& r, const std::string& path) {
  Error e = sys_error(r.err, path);
  if (!r.aside.empty()) e.message += "; it stays at " + quote_path(r.aside);
  return e;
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

// The last steps of a move across volumes, once what is to stand at to (a complete copy, the
// text of a link) is ready: place() puts it there and flushes its folder. The source goes aside
// first, under a name that records where it is going (record_of), and that is on disk before
// the new entry is: whatever moment a kill or a power cut comes at, the next run finds the file
// under its own name with nothing in place, or under that name with nothing in place (and gives
// it its name back), or under it beside its complete copy (and finishes the move), or at its
// destination alone. It is put aside only while it still names the file st describes: another
// program (or another run) may have renamed the source, or put another file under its name,
// meanwhile; then nothing is placed and that name is left alone. copy, for a volume whose inode
// numbers do not tell files apart, names what holds the file's bytes. The removal is on disk
// before the move is told done, so that after a power cut the source does not come back beside
// its copy. what names the new entry in a reason ("copy", "new link"), during what befell the
// source ("copied").
template <typename Place>
std::optional<Error> put_in_place(const std::string& from, const std::string& to,
                                  const struct stat& st, const std::string* copy,
                                  std::string_view what, std::string_view during, Place&& place) {
  const std::string source_folder = parent_of(from);
  const FolderClaim claim(source_folder);
  std::string aside;
  if (const std::optional<Removal> kept =
          put_aside_if_same(from, id_of(st), copy, record_of(from, to), aside)) {
    // A source that the system will not let go (its folder may not be written) still gets its
    // copy, and stays: the move fails with the removal's reason, and a later run finds the
    // copy's name taken.
    if (kept->outcome == Removal::Failed) {
      if (std::optional<Error> err = place()) return err;
      return removal_refused(*kept, from);
    }
    return Error::own(quote_path(from) + " was renamed or replaced while it was being " +
                      std::string(during));
  }
  const auto give_back = [&](Error failed) {
    if (std::optional<Error> back = rename_own(aside, from, aside, /*giving_back=*/true)) {
      failed.message += "; the file stays at " + quote_path(aside) +
                        " because its name could not be given back: " + back->message;
    }
    return failed;
  };
  if (std::optional<Error> err = flush_folder(source_folder)) {
    return give_back(step_error(err->code, source_folder, "flushing the folder of the source"));
  }
  if (std::optional<Error> err = place()) return give_back(*err);
  const Removal removed = remove_aside(aside, from);
  if (removed.outcome != Removal::Removed) return not_removed(removed, from, to, what);
  (void)flush_folder(source_folder);  // should it fail, the run's last flush reports it
  return std::nullopt;
}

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

  const auto place = [&]() -> std::optional<Error> {
    if (std::optional<Error> err = temp.place(to, from)) return err;
    // The new name must be on disk before the old file goes, or a crash could lose both: where
    // the folder cannot be flushed, the source stays. A volume that has no such flush (EINVAL,
    // or no fsync at all) is taken as it is, as for the copy's own flush.
    if (::fsync(temp.folder()) != 0 && !is_unsupported(errno) && errno != EINVAL) {
      return step_error(errno, parent_of(to), "flushing the folder of the copy to disk");
    }
    return std::nullopt;
  };
  if (std::optional<Error> err =
          put_in_place(from, to, st, &temp.path(), "copy", "copied", place)) {
    return temp.drop(*err);
  }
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
  link.reset();
  return put_in_place(from, to, st, nullptr, "new link", "moved", [&]() -> std::optional<Error> {
    if (::symlink(target.c_str(), to.c_str()) != 0) return sys_error(errno, target, to);
    return flush_folder(parent_of(to));
  });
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

}  // namespace quorvel::platform

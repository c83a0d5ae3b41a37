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
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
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

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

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

// The codes with which renameat2 says that this file system has no RENAME_NOREPLACE: EINVAL
// for a flag it does not know (FUSE answers so for every file system that lacks it), ENOSYS
// where the call itself is missing. Any other code is the rename's real answer.
bool lacks_noreplace(int err) { return err == EINVAL || err == ENOSYS; }

// The codes with which link() says that this file system has no hard links: EPERM (the code
// the kernel's own manual gives for it, and what FAT and exFAT through FUSE answer),
// EOPNOTSUPP and ENOSYS. EACCES, EEXIST, EXDEV, EMLINK and the rest are real answers and are
// reported; a refusal that is really about rights comes back from the plain rename that
// follows, which asks the same rights of the folder.
bool lacks_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// The last way, for a file system that can refuse to replace neither by a flag nor by a hard
// link: the target is tested right before a plain rename, as coreutils' mv does there. An
// entry that appears in the instant between the two would be replaced; nothing on such a file
// system can close that window. A test that cannot be answered refuses the rename.
std::optional<Error> test_then_rename(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return sys_error(EEXIST, from, to);
  if (errno != ENOENT) return sys_error(errno, from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return sys_error(errno, from, to);
  return std::nullopt;
}

// Renames a name that only this call knows (a temporary or a file put aside) to to, never
// replacing an entry there. Where the file system lacks the no-replace flag, a hard link and
// the removal of the private name do the same; where it lacks both, the last way.
int rename_own(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!lacks_noreplace(errno)) return errno;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());  // should this fail, the file has a second, hidden name: nothing lost
    return 0;
  }
  if (!lacks_hard_links(errno)) return errno;
  const std::optional<Error> renamed = test_then_rename(from, to);
  return renamed ? renamed->code : 0;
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

// Moves path aside to a fresh hidden name in its own folder, a name no other program knows,
// so that what stands there can be looked at and removed without another program swapping a
// file in between. Returns nothing once path is aside, else what became of it.
std::optional<Removal> put_aside(const std::string& path, std::string& aside) {
  std::string base = parent_of(path);
  if (!ends_with_separator(base)) base.push_back(kSeparator);
  base.append(kAsidePrefix);
  for (int attempt = 0; attempt < 100; ++attempt) {
    aside = base + random_suffix();
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return std::nullopt;
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return Removal{Removal::Gone};
    if (!lacks_noreplace(errno)) return Removal{Removal::Failed, errno};
    // No no-replace flag here: make the hidden name ours first, then rename over it, which
    // replaces nothing but that empty placeholder.
    aside = base + "XXXXXX";
    UniqueFd placeholder(::mkostemp(aside.data(), O_CLOEXEC));
    if (!placeholder) return Removal{Removal::Failed, errno};
    placeholder.reset();
    if (::rename(path.c_str(), aside.c_str()) == 0) return std::nullopt;
    const int err = errno;
    ::unlink(aside.c_str());
    return Removal{err == ENOENT ? Removal::Gone : Removal::Failed, err};
  }
  return Removal{Removal::Failed, EEXIST};
}

// Removes path only while it names the file expected. Whatever another program does to the
// name meanwhile, no other file is removed: a file found in its place goes back under its name.
Removal remove_if_same(const std::string& path, const FileId& expected) {
  std::string aside;
  if (std::optional<Removal> not_aside = put_aside(path, aside)) return *not_aside;
  struct stat st;
  if (::lstat(aside.c_str(), &st) == 0 && id_of(st) == expected) {
    if (::unlink(aside.c_str()) == 0) return {Removal::Removed};
    const int err = errno;
    if (rename_own(aside, path) == 0) return {Removal::Failed, err};
    return {Removal::Failed, err, std::move(aside)};
  }
  if (rename_own(aside, path) == 0) return {Removal::Other};
  return {Removal::OtherAside, 0, std::move(aside)};
}

// The reason for a removal the system refused.
Error removal_refused(const Removal& r, const std::string& path) {
  Error e = sys_error(r.err, path);
  if (!r.aside.empty()) e.message += "; it stays at " + quote_path(r.aside);
  return e;
}

// The second half of a rename by hard link: to is a new name of the file that from named.
// The old name is removed only while it still names that file; otherwise the new name is
// taken back, and the file keeps whatever name it has now.
std::optional<Error> unlink_after_link(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(to.c_str(), &st) != 0) return sys_error(errno, to);
  const Removal r = remove_if_same(from, id_of(st));
  if (r.outcome == Removal::Removed) return std::nullopt;
  remove_if_same(to, id_of(st));  // back to one name
  if (r.outcome == Removal::Failed) return removal_refused(r, from);
  std::string text = quote_path(from) + " was renamed or replaced while it was being renamed";
  if (r.outcome == Removal::OtherAside) {
    text += "; the file that took its name is at " + quote_path(r.aside) +
            " because that name was taken again";
  }
  return Error::own(std::move(text));
}

bool is_xattr_unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Gives dst the extended attributes of src. A file system without them is no failure;
// attributes outside the user namespace (security labels and the like) that the system will
// not let us set are left to it.
std::optional<Error> copy_xattrs(int src, int dst, const std::string& from, const std::string& to) {
  ssize_t size = ::flistxattr(src, nullptr, 0);
  if (size < 0)
    return is_xattr_unsupported(errno) ? std::nullopt : std::optional(sys_error(errno, from));
  if (size == 0) return std::nullopt;
  std::string names(static_cast<std::size_t>(size), '\0');
  size = ::flistxattr(src, names.data(), names.size());
  if (size < 0) return sys_error(errno, from);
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
      return sys_error(errno, from);
    }
    if (::fsetxattr(dst, name, value.data(), static_cast<std::size_t>(len), 0) != 0) {
      const int err = errno;
      if (is_xattr_unsupported(err)) continue;  // not on this file system, or not this kind
      const bool user_attr = std::strncmp(name, "user.", 5) == 0;
      if (!user_attr && (err == EPERM || err == EACCES)) continue;
      return sys_error(err, to);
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
bool still_names(const std::string& path, const struct stat& st) {
  struct stat now;
  return ::lstat(path.c_str(), &now) == 0 && id_of(now) == id_of(st);
}

// The reason a move gives when its file is in place at to, as what, but its source was not
// removed.
Error not_removed(const Removal& r, const std::string& from, const std::string& to,
                  std::string_view what) {
  if (r.outcome == Removal::Failed) return removal_refused(r, from);
  std::string text = quote_path(from) + " was renamed or replaced after it was moved; the " +
                     std::string(what) + " stays at " + quote_path(to);
  if (r.outcome == Removal::OtherAside) {
    text += ", and the file that took its name is at " + quote_path(r.aside) +
            " because that name was taken again";
  }
  return Error::own(std::move(text));
}

// Moves a regular file across file systems: a temporary file beside to receives the content
// and the metadata, is flushed, and is renamed into place without replace; only then is from
// removed, and only while it still names the file that was copied. On any failure before the
// copy is in place, the temporary is removed and from stays as it was.
std::optional<Error> copy_then_remove(const std::string& from, const std::string& to,
                                      const std::stop_token& stop) {
  UniqueFd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!src) return sys_error(errno, from);
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return sys_error(errno, from);
  if (!S_ISREG(st.st_mode)) return Error::own(quote_path(from) + " is not a regular file");

  std::string temp = parent_of(to);
  if (!ends_with_separator(temp)) temp.push_back(kSeparator);
  temp.append(kCopyPrefix).append("XXXXXX");
  UniqueFd dst(::mkostemp(temp.data(), O_CLOEXEC));
  if (!dst) return sys_error(errno, to);

  struct TempGuard {
    const std::string& path;
    bool armed = true;
    ~TempGuard() {
      if (armed) ::unlink(path.c_str());
    }
  } guard{temp};

  if (auto err = copy_bytes(src.get(), dst.get(), from, to, stop)) return err;
  if (auto err = copy_xattrs(src.get(), dst.get(), from, to)) return err;
  if (::fchmod(dst.get(), st.st_mode & 07777) != 0) return sys_error(errno, to);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(dst.get(), times) != 0) return sys_error(errno, to);
  if (::fsync(dst.get()) != 0) return sys_error(errno, from, to);
  if (const int err = dst.close_checked()) return sys_error(err, from, to);

  // Another program (or another run) may have renamed the source, or put another file under
  // its name, while it was copied: then the copy is dropped and that name is left alone.
  if (!still_names(from, st)) {
    return Error::own(quote_path(from) + " was renamed or replaced while it was being copied");
  }
  if (const int err = rename_own(temp, to)) return sys_error(err, from, to);
  guard.armed = false;
  // The new name must be on disk before the old file goes, or a crash could lose both.
  UniqueFd folder(::open(parent_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());

  const Removal removed = remove_if_same(from, id_of(st));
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

Result<std::vector<DirEntry>> read_dir(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return sys_error(errno, path);
  std::vector<DirEntry> entries;
  for (;;) {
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

std::optional<Error> rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return std::nullopt;
  }
  const int err = errno;
  if (!lacks_noreplace(err)) return sys_error(err, from, to);
  // A hard link never replaces its target either.
  if (::link(from.c_str(), to.c_str()) == 0) return unlink_after_link(from, to);
  if (!lacks_hard_links(errno)) return sys_error(errno, from, to);
  // Neither way exists here (FAT and exFAT through FUSE, many cloud and phone mounts). The
  // failed steps above have left both names as they were, so the last way can start afresh.
  return test_then_rename(from, to);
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
                                     std::stop_token stop) {
  std::optional<Error> renamed = rename_no_replace(from, to);
  if (!renamed) return std::nullopt;
  // The destination is taken: copying could not end any other way.
  if (renamed->is_errno(EEXIST)) return renamed;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return sys_error(errno, from);
  if (S_ISLNK(st.st_mode)) return relink(from, to);
  return copy_then_remove(from, to, stop);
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

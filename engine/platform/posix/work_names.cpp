// The hidden work names under which a file is put aside, the put-aside itself, the removal of a
// name only while it names the file expected, and the cleanup of what a killed run left. No
// other file is removed: one found in the way gets its name back, or stays aside if it is taken.

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/posix/posix_internal.h"
#include "engine/platform/work_names.h"

namespace quorvel::platform {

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

// Moves path aside to a fresh hidden name in its own folder, a name no other program knows and
// that records record (aside_name: where the file came from and where it is going), so that
// what stands there can be looked at and removed without another program swapping a file in
// between, and so that a later run that finds it can finish the change or undo it. The caller
// holds a FolderClaim on the folder. Returns nothing once path is aside, else what became of it.
// lacks_flag: the volume is known, in this run, to have no no-replace rename (its device's
// answer to an earlier renameat2), so that the flag is not asked for again; a volume does not
// gain the flag mid-run. test_fresh: a fresh name is tested right before the plain rename onto
// it. The test is left out only where hold_folder has found that no name can stand under it:
// the folder was claimed by this run with no other run at work there and no work name left in
// it, and this run has left none since. What could stand there is then only a name of the same
// six fresh characters, of the same record, of a run that began here after this one's claim
// (one chance in 62^6, about 5.7e10, per such name); the test did not close that either, as
// such a run can take the name between the test and the rename.
std::optional<Removal> put_aside(const std::string& path, std::string& aside,
                                 const AsideRecord& record, bool lacks_flag, bool test_fresh) {
  std::string base = parent_of(path);
  if (!ends_with_separator(base)) base.push_back(kSeparator);
  AsideLevel level = AsideLevel::Full;
  const auto lower = [&level] {
    if (level == AsideLevel::Bare) return false;
    level = static_cast<AsideLevel>(static_cast<int>(level) + 1);
    return true;
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    aside = base + aside_name(random_suffix(), record, level);
    if (!lacks_flag) {
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
        return std::nullopt;
      }
      if (errno == EEXIST) continue;
      if (errno == ENOENT) return Removal{Removal::Gone};
      if (errno == ENAMETOOLONG && lower()) continue;
      if (!lacks_noreplace(errno)) return Removal{Removal::Failed, errno};
    }
    // No no-replace flag here. The fresh name is tested right before a plain rename: only a
    // name drawn alike by another run in that instant, of the same file's name, could be
    // taken. (An empty placeholder made first would stay behind after a kill, and could not
    // be told from an empty file of the user's.)
    struct stat st;
    if (test_fresh && ::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) == 0) return std::nullopt;
    if (errno == ENAMETOOLONG && lower()) continue;
    return Removal{errno == ENOENT ? Removal::Gone : Removal::Failed, errno};
  }
  return Removal{Removal::Failed, EEXIST};
}

namespace {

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

}  // namespace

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

// Puts path aside (put_aside, with record) only while it names the file expected (or, where
// inode numbers do not tell, a file with the bytes of copy; see is_same_file). Whatever another
// program does to the name meanwhile, no other file is put aside for good: a file found in its
// place goes back under its name. Returns nothing once the expected file is at aside. The
// caller holds a FolderClaim on the folder.
std::optional<Removal> put_aside_if_same(const std::string& path, const FileId& expected,
                                         const std::string* copy, const AsideRecord& record,
                                         std::string& aside) {
  struct stat st;
  // Where inode numbers tell files apart, a file that already stands in the place of the one
  // expected is left where it is. Put aside, its name would be free for a moment, and should
  // another run take that name meanwhile, the file could not be given it back.
  if (facts_of(path).keeps_inodes && ::lstat(path.c_str(), &st) == 0 &&
      !is_same_file(path, id_of(st), expected, copy)) {
    return Removal{Removal::Other};
  }
  if (std::optional<Removal> not_aside = put_aside(path, aside, record)) return not_aside;
  if (::lstat(aside.c_str(), &st) == 0 && is_same_file(aside, id_of(st), expected, copy)) {
    return std::nullopt;
  }
  if (!rename_own(aside, path, aside, /*giving_back=*/true)) return Removal{Removal::Other};
  return Removal{Removal::OtherAside, 0, std::move(aside)};
}

// Removes the expected file from aside, where put_aside_if_same put it on its way from path.
// Should the system refuse, the file goes back under path.
Removal remove_aside(const std::string& aside, const std::string& path) {
  if (::unlink(aside.c_str()) == 0) return {Removal::Removed};
  const int err = errno;
  if (!rename_own(aside, path, aside, /*giving_back=*/true)) return {Removal::Failed, err};
  return {Removal::Failed, err, aside};
}

Removal remove_if_same(const std::string& path, const FileId& expected, const std::string* copy,
                       const std::string& destination) {
  const FolderClaim claim(parent_of(path));
  std::string aside;
  const AsideRecord record = destination.empty()
                                 ? AsideRecord{std::string(last_component(path)), {}, {}}
                                 : record_of(path, destination);
  if (std::optional<Removal> kept = put_aside_if_same(path, expected, copy, record, aside)) {
    return *kept;
  }
  return remove_aside(aside, path);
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

Cleanup clean_work_names(const std::string& folder) {
  Cleanup done;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return done;
  // A live run holds its claim on the folder while it has work names here; then nothing is
  // touched. Held until done, so no run makes a new one meanwhile.
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return done;
  Result<std::vector<DirEntry>> entries = read_dir(folder);
  if (!entries) return done;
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
    if (!entry.name.starts_with(kAsidePrefix)) continue;  // a copy's prefix, not its form
    const std::optional<AsideRecord> record = parse_aside_name(entry.name);
    if (!record) {
      // Not of the form (made by hand, or by another program): nothing can tell what it is.
      done.left_alone.push_back(entry.name);
      continue;
    }
    if (record->old_name.empty()) continue;  // a file whose name it does not record
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    const std::string old_path = join_path(folder, record->old_name);
    const std::string destination =
        !record->knows_destination() ? std::string()
        : record->subfolder.empty()
            ? join_path(folder, record->new_name)
            : join_path(join_path(folder, record->subfolder), record->old_name);
    // The change was made but for its last step: the file already stands at its destination
    // (as a second name of the same file, or as a complete copy on another volume). The change
    // is finished; giving the old name back would put the file in two places.
    if (!destination.empty() && kept_under(path, st, destination)) {
      if (::unlink(path.c_str()) == 0) done.finished.push_back(*record);
      continue;
    }
    // A second name of a file that stands under its own (a kill after a probe for links), or
    // a source whose bytes are under its name again.
    if (kept_under(path, st, old_path)) {
      ::unlink(path.c_str());
      continue;
    }
    // The file stands here alone: it gets its old name back, never over an entry; where that
    // is taken, the change goes on to its destination, if that is in this volume and free.
    if (!rename_own(path, old_path, path, /*giving_back=*/true)) {
      ++done.given_back;
    } else if (!destination.empty() && !rename_own(path, destination, path, /*giving_back=*/true)) {
      ++done.given_back;
      done.finished.push_back(*record);
    }
  }
  return done;
}

}  // namespace quorvel::platform

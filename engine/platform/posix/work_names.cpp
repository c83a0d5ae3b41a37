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

namespace {

// The longest name a volume is asked to take; a work name that would be longer leaves out what
// does not fit.
constexpr std::size_t kNameMax = 255;

}  // namespace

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

namespace {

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

}  // namespace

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
                                 std::string_view new_name, bool lacks_flag, bool test_fresh) {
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

// Removes path only while it names the file expected (or, where inode numbers do not tell,
// a file with the bytes of copy; see is_same_file). Whatever another program does to the name
// meanwhile, no other file is removed: a file found in its place goes back under its name.
Removal remove_if_same(const std::string& path, const FileId& expected, const std::string* copy) {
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

}  // namespace quorvel::platform

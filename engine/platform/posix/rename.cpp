// The rename that refuses a taken name, by the best way the volume has: the no-replace flag,
// else a hard link from the file put aside, else a test of the name right before a plain rename.
// The first two refuse even a name taken at the moment of the call; the last, all but that one.

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "engine/platform/posix/posix_internal.h"
#include "engine/reason.h"

namespace quorvel::platform {
namespace {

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

}  // namespace

// Renames a name that only this call knows (a temporary or a file put aside) to to, never
// replacing an entry there. Where the file system lacks the no-replace flag, a hard link and
// the removal of the private name do the same; where it lacks both, the last way. A reason
// names shown for from.
// In a run with a memo, a volume known to lack the flag is not asked for it again (the
// link that follows is the guard there), and one that answers that it lacks it is known so.
std::optional<Error> rename_own(const std::string& from, const std::string& to,
                                const std::string& shown, bool giving_back) {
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

namespace {

// A rename by hard link, for a volume that lacks the no-replace flag: what stands under from
// is first put aside under a hidden name that no other program knows, then linked to to,
// which refuses a taken name, and only then is the hidden name removed. No step asks which
// file it holds, so a volume that makes up inode numbers for each name (sshfs) renames as
// well as one that keeps them. Should the link fail, the file goes back under from.
// No order avoids a moment with the file under the hidden name alone (linking to first would
// leave it under both visible names, and removing from then could remove another file put
// there meanwhile). So the hidden name records where the file came from and where it goes (a
// new name in its folder, or a subfolder: record_of), and a kill between the put-aside and the
// link leaves what clean_work_names needs to give the file its name back; a kill after the link
// leaves a second name of the file that stands at to, which it removes, finishing the change,
// never giving the old name back beside it. The caller holds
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
  const bool test_fresh = held == nullptr || held->test_fresh_names;
  if (std::optional<Removal> not_aside =
          put_aside(from, aside, record_of(from, to), lacks_flag, test_fresh)) {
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

}  // namespace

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

}  // namespace quorvel::platform

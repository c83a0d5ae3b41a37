// A child process for the reliability tests: runs one engine operation over a folder and prints
// its record, so that a test can kill it at any moment or let the kernel refuse chosen calls.
//
//   quorvel_reliability_driver [OPTIONS] organize FOLDER
//   quorvel_reliability_driver [OPTIONS] rename FOLDER PATTERN REPLACEMENT [deep]
//   quorvel_reliability_driver [OPTIONS] duplicates FOLDER
//   quorvel_reliability_driver [OPTIONS] rename-path FROM TO
//   quorvel_reliability_driver [OPTIONS] moves PROGRESS FROM>TO...
//
// rename-path renames one path by platform::rename_no_replace with no memo of the volumes, as
// a caller that is no run does. moves runs each platform::move_no_replace on a thread of its
// own, in one process, the threads started in order a tenth of a second apart; PROGRESS gets a
// line "started FROM>TO" as each thread starts and "finished FROM>TO" as each move returns.
//
// Output: "count N", then one "error: ENTRY" line per error entry; or "thrown: REASON" when the
// operation threw. For duplicates, N is the number of records, and the walk's error, if any,
// is the one "error:" line.
//
// Options:
//   --refuse=CALL:ERRNO,...  a seccomp filter, installed before the operation starts, makes each
//                            named system call fail with the given errno: a refusal made by the
//                            kernel, not a stub.
//   --no-noreplace           renameat2 with RENAME_NOREPLACE fails with EINVAL, as on a file
//                            system that lacks the flag.
//   --swap=SOURCE,DEST,HELD  another program at the worst moment: at the first call that would
//                            rename, link or remove SOURCE once DEST exists, SOURCE is renamed
//                            to HELD and a new file "newcomer" is written under its name, before
//                            the call goes on (a seccomp user notification holds the call). A
//                            DEST that ends in "*" is any entry whose name begins with the rest.
//   --swap-gone              the swap puts nothing under SOURCE's name: the file is just gone.
//   --swap-at-look           the swap waits for a call that looks at SOURCE (stat, lstat) instead.
//   --appear=PREFIX,PATH     another program at the last moment of a copy: at the first call that
//                            would rename, link or remove a name that begins with PREFIX, a new
//                            file "newcomer" is written at PATH before the call goes on.
//   --no-tmpfile             open() with O_TMPFILE fails with EOPNOTSUPP, as on a volume that
//                            cannot make a file without a name: copies take a named temporary.
//   --die-at=CALLS:N         SIGKILL at the Nth call (default 1) of any of CALLS ("fsync", or
//                            "link+linkat"), before the call runs: a kill at an exact moment.
//   --hold-at=CALLS:N,MARKER at the Nth such call, the file MARKER is made, and the call waits
//                            until it is removed (a minute at most): a run caught mid-move.
//   --record=PATH            the record goes to PATH instead of standard output.
//   --runs=2                 two runs of the operation at once, each on a thread and with an
//                            engine object of its own, as two windows make them; the record is
//                            their counts added and their entries one after the other.
//   --at=CALL:GLOB:ACTION    a rule for one moment: a call CALL (a name of the --refuse list, or
//                            fsync, fdatasync, fgetxattr) one of whose paths matches GLOB
//                            (fnmatch, on the path made absolute: a descriptor's path for a call
//                            on a descriptor, the folder's path joined for an *at call) meets
//                            ACTION, which is one of
//                              fail:ERRNO        the call fails with ERRNO, every time it comes;
//                              move:FROM>TO      FROM is renamed to TO first, once;
//                              remove:PATH       PATH is removed first, once (an empty PATH:
//                                                the path that matched);
//                              newcomer:PATH     a file "newcomer" is written at PATH first, once;
//                              hold:GLOB2        the call waits, once, until another thread
//                                                makes a call (an open among them) on a path
//                                                that matches GLOB2, or a second has passed;
//                              pause:MARKER      the call waits, once, while the file MARKER
//                                                (made when the call comes) exists, a minute
//                                                at most; other calls, paused ones among
//                                                them, go on meanwhile;
//                              stop:             the operation's stop is requested, once, and
//                                                the call goes on.
//                            CALL may also be a call that looks at a name (stat, lstat,
//                            newfstatat, statx).
//                            The option may be given more than once; the rules are tried in order.
//   --trace=PATH             every call that renames, links, removes a name or flushes a file is
//                            appended to PATH as one line: "CALL PATH[ PATH]", paths absolute,
//                            with " (open)" after a removal of a name that a descriptor of this
//                            process holds open; a call that looks at a name, when a rule names
//                            that call; and the line "stop" where a rule requests the stop.
//   --trace-opens            the trace shows every open too, as "openat PATH": an append to the
//                            log among them.
//
// Where the system has no seccomp (a kernel without it, or a user-mode emulator such as
// qemu-user, which does not pass the call on), --refuse, --no-noreplace and --swap print
// "the system offers no seccomp filters (REASON)" and end with exit code kDriverNoSeccomp
// (harness.h).

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stdio.h>  // RENAME_NOREPLACE
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/file_manager.h"
#include "engine/platform/platform.h"
#include "tests/reliability/harness.h"

namespace {

struct NamedNumber {
  std::string_view name;
  int number;
};

// A call that this architecture does not have: its name is accepted, and no rule is made for
// it, since nothing here can make it (arm64's C library uses the *at calls alone).
constexpr int kAbsent = -1;
#ifdef __NR_unlink
constexpr int kUnlink = __NR_unlink;
#else
constexpr int kUnlink = kAbsent;
#endif
#ifdef __NR_mkdir
constexpr int kMkdir = __NR_mkdir;
#else
constexpr int kMkdir = kAbsent;
#endif
#ifdef __NR_link
constexpr int kLink = __NR_link;
#else
constexpr int kLink = kAbsent;
#endif
#ifdef __NR_symlink
constexpr int kSymlink = __NR_symlink;
#else
constexpr int kSymlink = kAbsent;
#endif
#ifdef __NR_rename
constexpr int kRename = __NR_rename;
#else
constexpr int kRename = kAbsent;
#endif
#ifdef __NR_renameat
constexpr int kRenameat = __NR_renameat;
#else
constexpr int kRenameat = kAbsent;
#endif
#ifdef __NR_stat
constexpr int kStat = __NR_stat;
#else
constexpr int kStat = kAbsent;
#endif
#ifdef __NR_lstat
constexpr int kLstat = __NR_lstat;
#else
constexpr int kLstat = kAbsent;
#endif

// The filter reads the calls of this build's own architecture; a filter fixed to another one
// would let every call through and refuse nothing.
#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the reliability driver knows no seccomp architecture for this processor"
#endif

constexpr NamedNumber kCalls[] = {
    {"utimensat", __NR_utimensat},
    {"fsetxattr", __NR_fsetxattr},
    {"fchmod", __NR_fchmod},
    {"fsync", __NR_fsync},
    {"sendfile", __NR_sendfile},
    {"unlink", kUnlink},
    {"unlinkat", __NR_unlinkat},
    {"mkdir", kMkdir},
    {"mkdirat", __NR_mkdirat},
    {"renameat2", __NR_renameat2},
    {"renameat", kRenameat},
    {"rename", kRename},
    {"link", kLink},
    {"linkat", __NR_linkat},
    {"symlink", kSymlink},
    {"symlinkat", __NR_symlinkat},
    {"read", __NR_read},
    {"flistxattr", __NR_flistxattr},
    {"fgetxattr", __NR_fgetxattr},
    {"fdatasync", __NR_fdatasync},
    {"stat", kStat},
    {"lstat", kLstat},
    {"newfstatat", __NR_newfstatat},
    {"statx", __NR_statx},
};

constexpr NamedNumber kErrnos[] = {
    {"EPERM", EPERM},     {"EACCES", EACCES}, {"EIO", EIO},         {"ENOSPC", ENOSPC},
    {"EDQUOT", EDQUOT},   {"EROFS", EROFS},   {"EXDEV", EXDEV},     {"EINVAL", EINVAL},
    {"ENOTSUP", ENOTSUP}, {"ENOSYS", ENOSYS}, {"EMLINK", EMLINK},   {"ENOENT", ENOENT},
    {"EINTR", EINTR},     {"EBUSY", EBUSY},   {"ENODATA", ENODATA}, {"ENAMETOOLONG", ENAMETOOLONG},
};

// The number of name in table, kAbsent for a call this architecture lacks; nullopt when the
// table does not know the name.
std::optional<int> lookup(const NamedNumber* table, std::size_t size, std::string_view name) {
  for (std::size_t i = 0; i < size; ++i) {
    if (table[i].name == name) return table[i].number;
  }
  return std::nullopt;
}

// The start of every filter: calls of another architecture are let through.
std::vector<sock_filter> filter_head() {
  return {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
}

// Installs prog for the calling thread; with listen, returns the descriptor that receives its
// user notifications.
int install_filter(std::vector<sock_filter> prog, bool listen) {
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                    listen ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0, &fprog));
}

// "utimensat:EPERM,fsync:EIO" -> a filter that makes those calls fail; every other call runs.
bool install_refusals(std::string_view list) {
  std::vector<sock_filter> prog = filter_head();
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      errno = EINVAL;
      return false;
    }
    const std::optional<int> nr = lookup(kCalls, std::size(kCalls), item.substr(0, colon));
    const std::optional<int> err = lookup(kErrnos, std::size(kErrnos), item.substr(colon + 1));
    if (!nr || !err) {
      errno = EINVAL;
      return false;
    }
    if (*nr == kAbsent) continue;
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(*nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K,
                            SECCOMP_RET_ERRNO | (static_cast<unsigned>(*err) & SECCOMP_RET_DATA)));
  }
  // A list of absent calls alone would refuse nothing, and the run would test nothing.
  if (prog.size() == filter_head().size()) {
    errno = EINVAL;
    return false;
  }
  return install_filter(std::move(prog), false) == 0;
}

// The calls that rename, link or remove a name, and which argument holds that name.
struct NameCall {
  int nr;
  int path_arg;
};
constexpr NameCall kNameCalls[] = {
    {kRename, 0},     {kRenameat, 1}, {__NR_renameat2, 1}, {kLink, 0},
    {__NR_linkat, 1}, {kUnlink, 0},   {__NR_unlinkat, 1},
};
// The calls that look at what a name stands for.
constexpr NameCall kLookCalls[] = {
    {kStat, 0},
    {kLstat, 0},
    {__NR_newfstatat, 1},
    {__NR_statx, 1},
};

// The Nth call of one of a set of calls, where --die-at and --hold-at act.
struct CallCount {
  std::vector<int> nrs;  // empty: never
  int nth = 1;
  int seen = 0;
  // True at the Nth call of one of nrs.
  bool reached(int nr) {
    return std::find(nrs.begin(), nrs.end(), nr) != nrs.end() && ++seen == nth;
  }
};

// What the supervising thread does with the calls it is shown.
struct Gate {
  CallCount die_at;
  CallCount hold_at;
  std::string hold_marker;
  bool no_noreplace = false;
  std::string source, dest, held;  // --swap; empty source: no swap
  bool gone = false;               // --swap-gone
  bool at_look = false;            // --swap-at-look
  bool swapped = false;
  std::string appear_prefix, appear_path;  // --appear; empty prefix: nothing appears
  bool appeared = false;
  struct Rule {
    int nr;
    std::string glob;
    std::string action;  // "fail", "move", "remove", "newcomer"
    int err = 0;         // fail
    std::string path, to;
    bool done = false;
  };
  std::vector<Rule> rules;     // --at
  std::FILE* trace = nullptr;  // --trace
  bool trace_looks = false;    // a rule names a call that looks at a name: the trace shows it
  // Calls held by pause rules, each answered once its marker is gone (or at its deadline).
  struct Paused {
    std::uint64_t id;
    std::string marker;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Paused> paused;
  // A call held by a hold rule: answered once a call on a path that matches until comes, or
  // at the deadline.
  struct Held {
    bool active = false;
    std::uint64_t id = 0;
    std::string until;
    std::chrono::steady_clock::time_point deadline;
  } hold;
};

// The path that the held call names, read as a supervisor reads another process's memory
// (the caller is a thread of this process, blocked in the call).
std::string held_path(pid_t pid, std::uint64_t address) {
  std::string path;
  constexpr std::uint64_t kPage = 4096;
  while (path.size() < 4096) {
    char buf[kPage];
    const std::size_t want = kPage - (address % kPage);  // never across a page boundary
    const iovec local{buf, want};
    const iovec remote{reinterpret_cast<void*>(address), want};
    const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    const std::size_t len = ::strnlen(buf, static_cast<std::size_t>(n));
    path.append(buf, len);
    if (len < static_cast<std::size_t>(n)) break;
    address += static_cast<std::uint64_t>(n);
  }
  return path;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// exists(), or for a pattern that ends in "*", whether an entry's path begins with the rest.
bool exists_like(const std::string& pattern) {
  if (!pattern.ends_with('*')) return exists(pattern);
  const std::string stem = pattern.substr(0, pattern.size() - 1);
  const std::size_t slash = stem.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : stem.substr(0, slash);
  const std::string start = slash == std::string::npos ? stem : stem.substr(slash + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir))
    found = found || std::string_view(e->d_name).starts_with(start);
  ::closedir(dir);
  return found;
}

void write_newcomer(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    (void)!::write(fd, "newcomer", 8);
    ::close(fd);
  }
}

// The path that the held call names, when it is one of calls.
template <std::size_t N>
std::optional<std::string> named_path(const seccomp_notif& req, const NameCall (&calls)[N]) {
  for (const NameCall& c : calls) {
    if (c.nr == static_cast<int>(req.data.nr)) {
      return held_path(static_cast<pid_t>(req.pid), req.data.args[c.path_arg]);
    }
  }
  return std::nullopt;
}

// Where a call's paths are: an argument that holds a path, with the argument that holds the
// folder descriptor it is relative to (kCwd: none, the working directory), or an argument
// that holds a descriptor whose file is the path (kFdItself).
constexpr int kCwd = -1, kFdItself = -2;
struct PathArg {
  int dirfd_arg;
  int path_arg;
};
struct CallPaths {
  int nr;
  const char* name;
  PathArg first, second;  // second.path_arg < 0: one path only
};
constexpr PathArg kNone{kCwd, -1};
const CallPaths kCallPaths[] = {
    {kRename, "rename", {kCwd, 0}, {kCwd, 1}},
    {kRenameat, "renameat", {0, 1}, {2, 3}},
    {__NR_renameat2, "renameat2", {0, 1}, {2, 3}},
    {kLink, "link", {kCwd, 0}, {kCwd, 1}},
    {__NR_linkat, "linkat", {0, 1}, {2, 3}},
    {kUnlink, "unlink", {kCwd, 0}, kNone},
    {__NR_unlinkat, "unlinkat", {0, 1}, kNone},
    {kStat, "stat", {kCwd, 0}, kNone},
    {kLstat, "lstat", {kCwd, 0}, kNone},
    {__NR_newfstatat, "newfstatat", {0, 1}, kNone},
    {__NR_statx, "statx", {0, 1}, kNone},
    {__NR_fsync, "fsync", {kFdItself, 0}, kNone},
    {__NR_fdatasync, "fdatasync", {kFdItself, 0}, kNone},
    {__NR_fgetxattr, "fgetxattr", {kFdItself, 0}, kNone},
    {__NR_flistxattr, "flistxattr", {kFdItself, 0}, kNone},
    {__NR_fsetxattr, "fsetxattr", {kFdItself, 0}, kNone},
    {__NR_fchmod, "fchmod", {kFdItself, 0}, kNone},
    {__NR_utimensat, "utimensat", {0, 1}, kNone},
    {kMkdir, "mkdir", {kCwd, 0}, kNone},
    {__NR_mkdirat, "mkdirat", {0, 1}, kNone},
    {kSymlink, "symlink", {kCwd, 1}, kNone},
    {__NR_symlinkat, "symlinkat", {1, 2}, kNone},
    {__NR_openat, "openat", {0, 1}, kNone},
};
// The calls that a trace shows besides those that rename, link or remove a name.
constexpr int kFlushCalls[] = {__NR_fsync, __NR_fdatasync};

std::string fd_path(long fd) {
  char buf[4096];
  const std::string link =
      fd == AT_FDCWD ? "/proc/self/cwd" : "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

std::string absolute_path(const seccomp_notif& req, const PathArg& arg) {
  if (arg.dirfd_arg == kFdItself) return fd_path(static_cast<int>(req.data.args[arg.path_arg]));
  const std::uint64_t address = req.data.args[arg.path_arg];
  const long dirfd =
      arg.dirfd_arg == kCwd ? AT_FDCWD : static_cast<int>(req.data.args[arg.dirfd_arg]);
  const std::string path =
      address == 0 ? std::string() : held_path(static_cast<pid_t>(req.pid), address);
  if (path.empty()) return fd_path(dirfd);  // utimensat on a descriptor
  if (path.front() == '/') return path;
  return fd_path(dirfd) + "/" + path;
}

const CallPaths* call_paths(int nr) {
  for (const CallPaths& c : kCallPaths) {
    if (c.nr == nr && c.nr != kAbsent) return &c;
  }
  return nullptr;
}

// True when a descriptor of this process holds the file that path names open.
bool held_open(const std::string& path) {
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool open = false;
  while (const dirent* e = ::readdir(dir)) {
    struct stat st;
    const std::string fd = std::string("/proc/self/fd/") + e->d_name;
    if (e->d_name[0] != '.' && ::stat(fd.c_str(), &st) == 0 && st.st_dev == named.st_dev &&
        st.st_ino == named.st_ino && S_ISREG(st.st_mode)) {
      open = true;
    }
  }
  ::closedir(dir);
  return open;
}

// The stop of the operation the driver runs, which a stop rule requests.
std::stop_source& run_stop() {
  static std::stop_source& stop = *new std::stop_source;
  return stop;
}

// The rules and the trace for one held call: an action of another program made first, and
// the call's answer when a rule makes it fail (0: the call goes on).
constexpr int kHold = -1;  // apply_rules: the call is held, not answered now

// True when one of the call's paths matches glob.
bool any_matches(const std::vector<std::string>& paths, const std::string& glob) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return ::fnmatch(glob.c_str(), p.c_str(), 0) == 0;
  });
}

int apply_rules(const seccomp_notif& req, Gate& gate, bool& releases) {
  const int nr = static_cast<int>(req.data.nr);
  const CallPaths* c = call_paths(nr);
  if (c == nullptr) return 0;
  std::vector<std::string> paths{absolute_path(req, c->first)};
  if (c->second.path_arg >= 0) paths.push_back(absolute_path(req, c->second));
  releases = gate.hold.active && any_matches(paths, gate.hold.until);
  const bool is_name_call = std::any_of(std::begin(kNameCalls), std::end(kNameCalls),
                                        [nr](const NameCall& n) { return n.nr == nr; });
  const bool is_flush =
      std::find(std::begin(kFlushCalls), std::end(kFlushCalls), nr) != std::end(kFlushCalls);
  const bool is_look = std::any_of(std::begin(kLookCalls), std::end(kLookCalls),
                                   [nr](const NameCall& n) { return n.nr == nr; });
  if (gate.trace != nullptr &&
      (is_name_call || is_flush || nr == __NR_openat || (is_look && gate.trace_looks))) {
    std::string line = c->name;
    for (const std::string& p : paths) line += " " + p;
    if ((nr == kUnlink || nr == __NR_unlinkat) && held_open(paths.front())) line += " (open)";
    std::fprintf(gate.trace, "%s\n", line.c_str());
    std::fflush(gate.trace);
  }
  for (Gate::Rule& rule : gate.rules) {
    if (rule.nr != nr || !any_matches(paths, rule.glob)) continue;
    if (rule.action == "fail") return rule.err;
    if (rule.done) continue;
    rule.done = true;
    if (rule.action == "hold") {
      gate.hold = {true, req.id, rule.path,
                   std::chrono::steady_clock::now() + std::chrono::seconds(1)};
      return kHold;
    }
    if (rule.action == "pause") {
      write_newcomer(rule.path);
      gate.paused.push_back(
          {req.id, rule.path, std::chrono::steady_clock::now() + std::chrono::minutes(1)});
      return kHold;
    }
    if (rule.action == "stop") {
      run_stop().request_stop();
      if (gate.trace != nullptr) {
        std::fputs("stop\n", gate.trace);
        std::fflush(gate.trace);
      }
      continue;
    }
    if (rule.action == "move") {
      (void)::rename(rule.path.c_str(), rule.to.c_str());
    } else if (rule.action == "remove") {
      (void)::unlink((rule.path.empty() ? paths.front() : rule.path).c_str());
    } else if (rule.action == "newcomer") {
      write_newcomer(rule.path);
    }
  }
  return 0;
}

// "CALL:GLOB:ACTION" of --at, into a rule; false when it does not parse.
bool parse_rule(const std::string& text, Gate::Rule& rule) {
  const std::size_t a = text.find(':'), b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos) return false;
  const std::optional<int> nr = lookup(kCalls, std::size(kCalls), text.substr(0, a));
  if (!nr) return false;
  rule.nr = *nr;
  rule.glob = text.substr(a + 1, b - a - 1);
  const std::string action = text.substr(b + 1);
  const std::size_t colon = action.find(':');
  if (colon == std::string::npos) return false;
  rule.action = action.substr(0, colon);
  const std::string arg = action.substr(colon + 1);
  if (rule.action == "fail") {
    const std::optional<int> err = lookup(kErrnos, std::size(kErrnos), arg);
    if (!err) return false;
    rule.err = *err;
    return true;
  }
  if (rule.action == "move") {
    const std::size_t arrow = arg.find('>');
    if (arrow == std::string::npos) return false;
    rule.path = arg.substr(0, arrow);
    rule.to = arg.substr(arrow + 1);
    return true;
  }
  rule.path = arg;
  if (rule.action == "pause") return !arg.empty();
  if (rule.action == "stop") return arg.empty();
  return rule.action == "remove" || rule.action == "newcomer" || rule.action == "hold";
}

// Answers the notifications of the filter: makes the swap or the file that appears, refuses the
// no-replace flag, and lets every other call go on. Runs on a thread of its own, started before the
// filter, so its own calls are not held.
void supervise(int listener, Gate& gate) {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  std::vector<char> req_buf(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> resp_buf(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  const auto release_held = [&] {
    seccomp_notif_resp go{};
    go.id = gate.hold.id;
    go.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    gate.hold.active = false;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go);
  };
  // A paused call goes on once its marker is gone; the markers are looked at every 10 ms.
  const auto release_paused = [&] {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(gate.paused, [&](const Gate::Paused& p) {
      if (exists(p.marker) && now < p.deadline) return false;
      seccomp_notif_resp go{};
      go.id = p.id;
      go.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go);
      return true;
    });
  };
  for (;;) {
    if (gate.hold.active || !gate.paused.empty()) {
      // Other threads' calls are answered meanwhile; the held one goes on at its deadline.
      int wait = 10;
      if (gate.hold.active) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            gate.hold.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          release_held();
          continue;
        }
        wait = gate.paused.empty() ? static_cast<int>(left.count())
                                   : std::min(wait, static_cast<int>(left.count()));
      }
      pollfd ready{listener, POLLIN, 0};
      const int polled = ::poll(&ready, 1, wait);
      release_paused();
      if (polled == 0) continue;
    }
    auto* req = reinterpret_cast<seccomp_notif*>(req_buf.data());
    std::fill(req_buf.begin(), req_buf.end(), 0);
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;  // the process is ending
    }
    auto* resp = reinterpret_cast<seccomp_notif_resp*>(resp_buf.data());
    std::fill(resp_buf.begin(), resp_buf.end(), 0);
    resp->id = req->id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    const int nr = req->data.nr;
    if (gate.die_at.reached(nr)) ::kill(::getpid(), SIGKILL);
    if (gate.hold_at.reached(nr)) {
      write_newcomer(gate.hold_marker);
      for (int i = 0; i < 6000 && exists(gate.hold_marker); ++i) ::usleep(10000);
    }
    // What the other program does comes first; the call's own answer follows.
    bool releases = false;
    const int answer = apply_rules(*req, gate, releases);
    if (answer == kHold) continue;  // answered later
    if (answer != 0) {
      resp->flags = 0;
      resp->error = -answer;
    }
    if (!gate.swapped && !gate.source.empty()) {
      const std::optional<std::string> path =
          gate.at_look ? named_path(*req, kLookCalls) : named_path(*req, kNameCalls);
      if (path == gate.source && exists_like(gate.dest)) {
        gate.swapped = ::rename(gate.source.c_str(), gate.held.c_str()) == 0;
        if (!gate.gone) write_newcomer(gate.source);
      }
    }
    if (!gate.appeared && !gate.appear_prefix.empty()) {
      const std::optional<std::string> path = named_path(*req, kNameCalls);
      if (path && path->starts_with(gate.appear_prefix)) {
        write_newcomer(gate.appear_path);
        gate.appeared = true;
      }
    }
    if (resp->flags != 0 && gate.no_noreplace && nr == __NR_renameat2 &&
        (req->data.args[4] & RENAME_NOREPLACE)) {
      resp->flags = 0;
      resp->error = -EINVAL;
    }
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
    if (releases && gate.hold.active) release_held();
  }
}

// Installs the filter that shows the gate every call that renames, links or removes a name,
// and with looks, every call that looks at one.
int install_gate(bool looks, const std::vector<int>& also) {
  std::vector<sock_filter> prog = filter_head();
  const auto show = [&prog](const NameCall& c) {
    if (c.nr == kAbsent) return;
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(c.nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  };
  for (const NameCall& c : kNameCalls) show(c);
  if (looks) {
    for (const NameCall& c : kLookCalls) show(c);
  }
  for (const int nr : also) show({nr, 0});
  return install_filter(std::move(prog), true);
}

// A filter under which openat() with O_TMPFILE fails with EOPNOTSUPP; every other call runs.
// (The C library's open() is openat() too.)
bool install_no_tmpfile() {
  std::vector<sock_filter> prog = filter_head();
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 4));
  prog.push_back(
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t)));
  prog.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, __O_TMPFILE));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __O_TMPFILE, 0, 1));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP));
  return install_filter(std::move(prog), false) == 0;
}

// "fsync:2" or "link+linkat" into count; false when a call is unknown.
bool parse_calls(std::string_view text, CallCount& count) {
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    count.nth = std::atoi(std::string(text.substr(colon + 1)).c_str());
    if (count.nth < 1) return false;
    text = text.substr(0, colon);
  }
  while (!text.empty()) {
    const std::size_t plus = text.find('+');
    const std::optional<int> nr = lookup(kCalls, std::size(kCalls), text.substr(0, plus));
    if (!nr) return false;
    if (*nr != kAbsent) count.nrs.push_back(*nr);
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
  }
  return !count.nrs.empty();
}

using Errors = std::vector<std::string>;

void print_record(std::FILE* out, int count, const Errors& errors) {
  std::fprintf(out, "count %d\n", count);
  for (const std::string& e : errors) std::fprintf(out, "error: %s\n", e.c_str());
}

// The moves command: each "FROM>TO" of pairs moved on a thread of its own, in one process.
void run_moves(std::FILE* out, const std::string& progress_path, const Errors& pairs) {
  std::FILE* progress = std::fopen(progress_path.c_str(), "w");
  if (progress == nullptr) {
    std::fprintf(out, "thrown: cannot write %s\n", progress_path.c_str());
    return;
  }
  std::mutex mu;
  const auto note = [&](const char* what, const std::string& pair) {
    const std::lock_guard lock(mu);
    std::fprintf(progress, "%s %s\n", what, pair.c_str());
    std::fflush(progress);
  };
  int moved = 0;
  Errors errors;
  std::vector<std::thread> threads;
  for (const std::string& pair : pairs) {
    const std::size_t arrow = pair.find('>');
    const std::string from = pair.substr(0, arrow);
    const std::string to = arrow == std::string::npos ? std::string() : pair.substr(arrow + 1);
    if (!threads.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threads.emplace_back([&, from, to, pair] {
      note("started", pair);
      const std::optional<quorvel::Error> failed = quorvel::platform::move_no_replace(from, to);
      {
        const std::lock_guard lock(mu);
        if (failed) {
          errors.push_back(failed->message);
        } else {
          ++moved;
        }
      }
      note("finished", pair);
    });
  }
  for (std::thread& t : threads) t.join();
  std::fclose(progress);
  print_record(out, moved, errors);
}

// A filter that could not be installed. Where the system has no seccomp at all (ENOSYS), the
// record says so and the exit code is kDriverNoSeccomp, for the test to skip with the reason;
// any other failure is a broken run (2).
int cannot_filter(std::FILE* out, const char* what, int err) {
  if (err == ENOSYS) {
    std::fprintf(out, "the system offers no seccomp filters (%s)\n", std::strerror(err));
    std::fflush(out);
    return quorvel::reliability::kDriverNoSeccomp;
  }
  std::fprintf(stderr, "cannot install %s: %s\n", what, std::strerror(err));
  return 2;
}

int usage() {
  std::fputs(
      "usage: quorvel_reliability_driver [OPTIONS] organize FOLDER\n"
      "       quorvel_reliability_driver [OPTIONS] rename FOLDER PATTERN REPLACEMENT [deep]\n"
      "       quorvel_reliability_driver [OPTIONS] duplicates FOLDER\n"
      "       quorvel_reliability_driver [OPTIONS] rename-path FROM TO\n"
      "       quorvel_reliability_driver [OPTIONS] moves PROGRESS FROM>TO...\n"
      "options: --refuse=CALL:ERRNO,... --no-noreplace --swap=SOURCE,DEST,HELD --swap-gone\n"
      "         --swap-at-look --appear=PREFIX,PATH --record=PATH --at=CALL:GLOB:ACTION\n"
      "         --trace=PATH --trace-opens --no-tmpfile --die-at=CALLS:N "
      "--hold-at=CALLS:N,MARKER\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string refuse, record_path;
  bool no_tmpfile = false;
  bool trace_opens = false;
  int runs = 1;
  // The gate lives as long as the process: its detached thread answers calls to the very end,
  // those of the exit included, and reads the gate for each.
  static Gate& gate = *new Gate;
  while (!args.empty() && args.front().rfind("--", 0) == 0) {
    const std::string opt = args.front();
    args.erase(args.begin());
    if (opt.rfind("--refuse=", 0) == 0) {
      refuse = opt.substr(std::strlen("--refuse="));
    } else if (opt == "--no-noreplace") {
      gate.no_noreplace = true;
    } else if (opt.rfind("--swap=", 0) == 0) {
      const std::string list = opt.substr(std::strlen("--swap="));
      const std::size_t a = list.find(','), b = list.find(',', a + 1);
      if (a == std::string::npos || b == std::string::npos) return usage();
      gate.source = list.substr(0, a);
      gate.dest = list.substr(a + 1, b - a - 1);
      gate.held = list.substr(b + 1);
    } else if (opt == "--swap-gone") {
      gate.gone = true;
    } else if (opt == "--swap-at-look") {
      gate.at_look = true;
    } else if (opt.rfind("--appear=", 0) == 0) {
      const std::string list = opt.substr(std::strlen("--appear="));
      const std::size_t a = list.find(',');
      if (a == std::string::npos) return usage();
      gate.appear_prefix = list.substr(0, a);
      gate.appear_path = list.substr(a + 1);
    } else if (opt.rfind("--at=", 0) == 0) {
      Gate::Rule rule;
      if (!parse_rule(opt.substr(std::strlen("--at=")), rule)) return usage();
      gate.rules.push_back(std::move(rule));
    } else if (opt == "--runs=2") {
      runs = 2;
    } else if (opt == "--trace-opens") {
      trace_opens = true;
    } else if (opt.rfind("--trace=", 0) == 0) {
      gate.trace = std::fopen(opt.substr(std::strlen("--trace=")).c_str(), "w");
      if (gate.trace == nullptr) return 2;
    } else if (opt == "--no-tmpfile") {
      no_tmpfile = true;
    } else if (opt.rfind("--die-at=", 0) == 0) {
      if (!parse_calls(opt.substr(std::strlen("--die-at=")), gate.die_at)) return usage();
    } else if (opt.rfind("--hold-at=", 0) == 0) {
      const std::string list = opt.substr(std::strlen("--hold-at="));
      const std::size_t a = list.find(',');
      if (a == std::string::npos || !parse_calls(list.substr(0, a), gate.hold_at)) return usage();
      gate.hold_marker = list.substr(a + 1);
    } else if (opt.rfind("--record=", 0) == 0) {
      record_path = opt.substr(std::strlen("--record="));
    } else {
      return usage();
    }
  }
  if (args.size() < 2) return usage();
  const bool organize = args[0] == "organize" && args.size() == 2;
  const bool rename = args[0] == "rename" && (args.size() == 4 || args.size() == 5);
  const bool duplicates = args[0] == "duplicates" && args.size() == 2;
  const bool rename_path = args[0] == "rename-path" && args.size() == 3;
  const bool moves = args[0] == "moves" && args.size() >= 3;
  if (!organize && !rename && !duplicates && !rename_path && !moves) return usage();
  std::FILE* out = record_path.empty() ? stdout : std::fopen(record_path.c_str(), "w");
  if (out == nullptr) return 2;

  // The gate's thread exists before its filter, so that its own calls are not held by it.
  std::thread supervisor;
  int listener = -1;
  static std::atomic<int> listener_ready{-2};  // read by the gate's thread, like the gate
  std::vector<int> also;  // calls the gate is shown besides those that rename, link or remove
  for (const Gate::Rule& rule : gate.rules) {
    if (rule.nr != kAbsent) also.push_back(rule.nr);
    if (rule.action == "hold") also.push_back(__NR_openat);
    gate.trace_looks = gate.trace_looks || std::any_of(std::begin(kLookCalls), std::end(kLookCalls),
                                                       [&](const NameCall& n) {
                                                         return n.nr == rule.nr && n.nr != kAbsent;
                                                       });
  }
  if (gate.trace != nullptr)
    also.insert(also.end(), std::begin(kFlushCalls), std::end(kFlushCalls));
  if (gate.trace != nullptr && trace_opens) also.push_back(__NR_openat);
  also.insert(also.end(), gate.die_at.nrs.begin(), gate.die_at.nrs.end());
  also.insert(also.end(), gate.hold_at.nrs.begin(), gate.hold_at.nrs.end());
  if (gate.no_noreplace || !gate.source.empty() || !gate.appear_prefix.empty() ||
      !gate.rules.empty() || gate.trace != nullptr || !gate.die_at.nrs.empty() ||
      !gate.hold_at.nrs.empty()) {
    supervisor = std::thread([&] {
      listener_ready.wait(-2);
      if (listener_ready >= 0) supervise(listener_ready, gate);
    });
    listener = install_gate(gate.at_look, also);
    const int install_errno = errno;
    listener_ready = listener;
    listener_ready.notify_one();
    if (listener < 0) {
      supervisor.join();
      return cannot_filter(out, "the gate", install_errno);
    }
    supervisor.detach();  // it ends with the process
  }
  if (no_tmpfile && !install_no_tmpfile()) return cannot_filter(out, "--no-tmpfile", errno);
  if (!refuse.empty() && !install_refusals(refuse)) {
    return cannot_filter(out, ("the refusals " + refuse).c_str(), errno);
  }

  quorvel::FileManager fm;
  const std::stop_token stop = run_stop().get_token();
  try {
    if (rename_path) {
      const std::optional<quorvel::Error> failed =
          quorvel::platform::rename_no_replace(args[1], args[2]);
      print_record(out, failed ? 0 : 1, failed ? std::vector{failed->message} : Errors{});
    } else if (moves) {
      run_moves(out, args[1], {args.begin() + 2, args.end()});
    } else if (organize && runs == 2) {
      quorvel::OrganizeResult first;
      std::thread other([&] { first = quorvel::FileManager().organize_files(args[1]); });
      quorvel::OrganizeResult second = fm.organize_files(args[1]);
      other.join();
      first.errors.insert(first.errors.end(), second.errors.begin(), second.errors.end());
      print_record(out, first.moved + second.moved, first.errors);
    } else if (organize) {
      const quorvel::OrganizeResult r = fm.organize_files(args[1], stop);
      print_record(out, r.moved, r.errors);
    } else if (rename) {
      const quorvel::RenameResult r =
          fm.bulk_rename(args[1], args[2], args[3], args.size() == 5 && args[4] == "deep", stop);
      print_record(out, r.success, r.errors);
    } else {
      const quorvel::DuplicateResult r = fm.find_duplicates(args[1]);
      std::vector<std::string> errors;
      if (r.error) errors.push_back(*r.error);
      print_record(out, static_cast<int>(r.duplicates.size()), errors);
    }
  } catch (const std::exception& e) {
    std::fprintf(out, "thrown: %s\n", e.what());
  }
  return std::fflush(out) == 0 ? 0 : 1;
}

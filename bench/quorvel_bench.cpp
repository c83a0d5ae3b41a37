// Times bulk rename, organize and the duplicate finder against plain loops of the same system
// calls, over identical fixtures made fresh for every round, and prints one table.
//
//   quorvel_bench [--rounds N] [--dir FOLDER] [--only NAME] [--quick]
//   quorvel_bench --network [--rounds N] [--files N] [--dir FOLDER] [--only VOLUME]
//
// --network times rename and organize of 1 KB files on the network volumes a desktop mounts
// (sshfs, smbnetfs, gvfs) and on NTFS through ntfs-3g, each served and mounted here over
// loopback as the volume tests do it; it needs root. Its baseline makes one plain rename(2)
// and one log line per file; beside the times it counts, with strace, the calls per file that
// reach the volume.
//
// For profiling one run by hand:
//   quorvel_bench --make rename|rename-deep|organize|duplicates FOLDER FILES
//   quorvel_bench --run rename|rename-deep|organize|duplicates quorvel|baseline FOLDER WORKDIR
//
// Every timed run is a process of its own (this program again, with --run), so that its peak
// resident memory is its own and no run inherits another's heap or warm allocator. Quorvel and
// the baseline alternate which goes first from round to round.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/baseline.h"
#include "bench/fixtures.h"
#include "engine/file_manager.h"
#include "engine/platform/path_rules.h"
#include "tests/support/network_mount.h"
#include "tests/support/system.h"

extern char** environ;

namespace quorvel::bench {
namespace {

double now_seconds() {
  struct timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// ---- one timed run, in a process of its own ----------------------------------------------

int run_one(const std::string& op, const std::string& impl, const std::string& folder,
            const std::string& workdir) {
  // Other work on the machine should not land inside a timed run; without the right to raise
  // the priority the run goes on at the normal one.
  (void)::setpriority(PRIO_PROCESS, 0, -10);
  if (::chdir(workdir.c_str()) != 0) {
    std::perror(workdir.c_str());
    return 2;
  }
  long done = 0;
  long failed = 0;
  const bool quorvel = impl == "quorvel";
  const double start = now_seconds();
  if (op == "rename" || op == "rename-deep") {
    const bool deep = op == "rename-deep";
    if (quorvel) {
      FileManager fm;
      RenameResult r = fm.bulk_rename(folder, "sequence", "Trip", deep);
      done = r.success;
      failed = static_cast<long>(r.errors.size());
    } else {
      baseline::Outcome o = baseline::rename_sequence(folder, "Trip", deep);
      done = o.done;
      failed = o.failed;
    }
  } else if (op == "net-rename") {
    if (quorvel) {
      FileManager fm;
      RenameResult r = fm.bulk_rename(folder, "sequence", "Trip", false);
      done = r.success;
      failed = static_cast<long>(r.errors.size());
    } else {
      baseline::Outcome o = baseline::rename_plain(folder, "Trip");
      done = o.done;
      failed = o.failed;
    }
  } else if (op == "net-organize") {
    if (quorvel) {
      FileManager fm;
      OrganizeResult r = fm.organize_files(folder);
      done = r.moved;
      failed = static_cast<long>(r.errors.size());
    } else {
      baseline::Outcome o = baseline::organize_plain(folder);
      done = o.done;
      failed = o.failed;
    }
  } else if (op == "organize") {
    if (quorvel) {
      FileManager fm;
      OrganizeResult r = fm.organize_files(folder);
      done = r.moved;
      failed = static_cast<long>(r.errors.size());
    } else {
      baseline::Outcome o = baseline::organize(folder);
      done = o.done;
      failed = o.failed;
    }
  } else if (op == "duplicates") {
    if (quorvel) {
      FileManager fm;
      DuplicateResult r = fm.find_duplicates(folder);
      done = static_cast<long>(r.duplicates.size());
      failed = r.error ? 1 : 0;
    } else {
      baseline::Outcome o = baseline::duplicates(folder);
      done = o.done;
      failed = o.failed;
    }
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  const double elapsed = now_seconds() - start;
  std::printf("%.9f %ld %ld\n", elapsed, done, failed);
  return 0;
}

int make_one(const std::string& op, const std::string& folder, int files) {
  const std::vector<std::string> copy = {folder};
  if (op == "rename") {
    make_flat_folder(copy, files);
  } else if (op == "rename-deep") {
    make_deep_tree(copy, files, 1000);
  } else if (op == "organize") {
    make_mixed_types(copy, files);
  } else if (op == "duplicates") {
    make_content_tree(copy, files);
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  return 0;
}

struct RunResult {
  double seconds;
  long done;
  long failed;
  long peak_rss_kib;
  double user_cpu;  // seconds of the whole process, start-up included
  double system_cpu;
};

double seconds_of(const struct timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// This program's own file, for a run under another program (strace) that cannot name it
// /proc/self/exe.
std::string own_program() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  return std::string(buf, static_cast<std::size_t>(n));
}

// wrap, when given, is a program and its options that run the timed process (strace).
RunResult spawn_run(const std::string& op, const std::string& impl, const std::string& folder,
                    const std::string& workdir, const std::vector<std::string>& wrap = {}) {
  make_dirs(workdir);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string self = wrap.empty() ? "/proc/self/exe" : wrap[0];
  std::vector<std::string> args = wrap;
  if (wrap.empty()) {
    args = {"quorvel_bench"};
  } else {
    args.push_back(own_program());
  }
  for (const std::string& a : {std::string("--run"), op, impl, folder, workdir}) args.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  RunResult r{};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lf %ld %ld", &r.seconds, &r.done, &r.failed) != 3) {
    throw std::runtime_error("the " + impl + " run of " + op + " failed: " + text);
  }
  r.peak_rss_kib = usage.ru_maxrss;
  r.user_cpu = seconds_of(usage.ru_utime);
  r.system_cpu = seconds_of(usage.ru_stime);
  return r;
}

// ---- the benchmarks ----------------------------------------------------------------------

struct Spec {
  std::string name;
  std::string op;
  int files;
  double target;
  bool read_only;  // one fixture serves every round
  // Makes the fixture in each copy; returns the number of records each run must report.
  std::function<long(const std::vector<std::string>&)> make;
};

struct Row {
  Spec spec;
  std::vector<double> quorvel, baseline;            // wall-clock seconds of each round
  std::vector<double> quorvel_user, baseline_user;  // user CPU seconds
  std::vector<double> quorvel_sys, baseline_sys;    // system CPU seconds
  long peak_quorvel_kib = 0, peak_baseline_kib = 0;
  double fixture_mb = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void check(const RunResult& r, long expected, const std::string& what) {
  if (r.done != expected || r.failed != 0) {
    throw std::runtime_error(what + ": expected " + std::to_string(expected) +
                             " done and no failure, got " + std::to_string(r.done) + " done, " +
                             std::to_string(r.failed) + " failed");
  }
}

Row run_bench(const Spec& spec, const std::string& base, int rounds) {
  Row row{};
  row.spec = spec;
  std::fprintf(stderr, "== %s (%d files, %d rounds)\n", spec.name.c_str(), spec.files, rounds);
  const std::string root = base + "/" + spec.op + "-" + std::to_string(spec.files);
  const std::vector<std::string> copies = {root + "/q", root + "/b"};
  long expected = 0;
  const auto make = [&] {
    remove_tree(root);
    const double t = now_seconds();
    expected = spec.make(copies);
    ::sync();  // the fixture's writeback must not land inside a timed run
    std::fprintf(stderr, "   fixture made in %.1f s\n", now_seconds() - t);
  };
  if (spec.read_only) {
    make();
    // Warm the page cache with both copies before the first timed run.
    check(spawn_run(spec.op, "baseline", copies[1], root + "/warm"), expected, "warm-up");
    check(spawn_run(spec.op, "quorvel", copies[0], root + "/warm"), expected, "warm-up");
  }
  for (int round = 0; round < rounds; ++round) {
    if (!spec.read_only) make();
    const bool quorvel_first = round % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool quorvel = (k == 0) == quorvel_first;
      const std::string impl = quorvel ? "quorvel" : "baseline";
      const std::string work = root + "/work-" + impl + "-" + std::to_string(round);
      ::sync();  // neither run pays for the journal of the one before it
      RunResult r = spawn_run(spec.op, impl, copies[quorvel ? 0 : 1], work);
      check(r, expected, spec.name + " " + impl);
      (quorvel ? row.quorvel : row.baseline).push_back(r.seconds);
      (quorvel ? row.quorvel_user : row.baseline_user).push_back(r.user_cpu);
      (quorvel ? row.quorvel_sys : row.baseline_sys).push_back(r.system_cpu);
      long& peak = quorvel ? row.peak_quorvel_kib : row.peak_baseline_kib;
      peak = std::max(peak, r.peak_rss_kib);
      remove_tree(work);
    }
    std::fprintf(stderr,
                 "   round %d: quorvel %.3f s (user %.3f, sys %.3f), baseline %.3f s (user %.3f, "
                 "sys %.3f), ratio %.3f\n",
                 round, row.quorvel.back(), row.quorvel_user.back(), row.quorvel_sys.back(),
                 row.baseline.back(), row.baseline_user.back(), row.baseline_sys.back(),
                 row.quorvel.back() / row.baseline.back());
  }
  remove_tree(root);
  return row;
}

std::string seconds_text(double s) {
  char buf[32];
  if (s < 1) {
    std::snprintf(buf, sizeof buf, "%.1f ms", s * 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f s", s);
  }
  return buf;
}

// One line per benchmark. Beside the wall-clock medians and their ratio, which the targets
// are about, the medians of user and system CPU time: on a busy machine they show where a
// difference comes from (the engine's own work, or the kernel's) better than the wall clock.
void print_table(const std::vector<Row>& rows) {
  std::printf("\n%-34s %7s %10s %10s %6s %7s %9s %9s %9s %15s %11s\n", "benchmark", "files",
              "Quorvel", "baseline", "ratio", "target", "files/s", "RSS Q", "RSS base",
              "user ms Q/base", "sys ratio");
  for (const Row& row : rows) {
    const double q = median(row.quorvel);
    const double b = median(row.baseline);
    const double ratio = q / b;
    char target[16];
    std::snprintf(target, sizeof target, "<= %.2f", row.spec.target);
    char user[32];
    std::snprintf(user, sizeof user, "%.0f/%.0f", median(row.quorvel_user) * 1e3,
                  median(row.baseline_user) * 1e3);
    std::printf("%-34s %7d %10s %10s %6.3f %7s %9.0f %5.1f MiB %5.1f MiB %15s %11.3f  %s\n",
                row.spec.name.c_str(), row.spec.files, seconds_text(q).c_str(),
                seconds_text(b).c_str(), ratio, target, row.spec.files / q,
                row.peak_quorvel_kib / 1024.0, row.peak_baseline_kib / 1024.0, user,
                median(row.quorvel_sys) / median(row.baseline_sys),
                ratio <= row.spec.target ? "met" : "MISSED");
  }
  // Scaling: the same operation at 10,000 and at 100,000 files.
  const Row* small = nullptr;
  const Row* large = nullptr;
  for (const Row& row : rows) {
    if (row.spec.op != "rename") continue;
    if (row.spec.files == 10000) small = &row;
    if (row.spec.files == 100000) large = &row;
  }
  if (small != nullptr && large != nullptr) {
    const double q = median(large->quorvel) / median(small->quorvel);
    const double b = median(large->baseline) / median(small->baseline);
    std::printf("%-34s %7s %10s %10s %6s %7s  Quorvel time x%.2f (baseline x%.2f)  %s\n",
                "scaling, rename 10k -> 100k", "x10", "", "", "", "<= 11", q, b,
                q <= 11 ? "met" : "MISSED");
  }
}

// ---- the network volumes ----------------------------------------------------------------

// The number of calls in an strace record (strace -f -e trace=%file,%desc) that reach the
// volume under prefix: every call that names a path below it, and every call on a descriptor
// opened there (a read of a folder, a close), until that descriptor is closed.
long count_volume_calls(const std::string& trace, const std::string& prefix) {
  std::ifstream in(trace);
  std::set<long> volume_fds;
  long calls = 0;
  const std::string quoted = "\"" + prefix;
  for (std::string line; std::getline(in, line);) {
    // "1234  openat(...) = 3": the process id, padded, then the call.
    const std::size_t at = line.find_first_not_of(' ', line.find(' '));
    if (at == std::string::npos) continue;
    const std::string call = line.substr(at);
    const std::size_t open = call.find('(');
    if (open == std::string::npos || call.starts_with("---") || call.starts_with("+++")) continue;
    const std::string name = call.substr(0, open);
    const std::size_t eq = call.rfind(" = ");
    const long ret = eq == std::string::npos ? -1 : std::strtol(call.c_str() + eq + 3, nullptr, 10);
    char* end = nullptr;
    const long first_fd = std::strtol(call.c_str() + open + 1, &end, 10);
    const bool on_volume_fd = end != call.c_str() + open + 1 && volume_fds.count(first_fd) != 0;
    if (call.find(quoted) == std::string::npos && !on_volume_fd) continue;
    ++calls;
    if (name == "close" && on_volume_fd) volume_fds.erase(first_fd);
    if ((name == "openat" || name == "open") && ret >= 0) volume_fds.insert(ret);
  }
  return calls;
}

// The inode numbers of the regular files below root.
std::multiset<std::uint64_t> inodes_below(const std::string& root) {
  std::multiset<std::uint64_t> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.insert(st.st_ino);
  }
  return found;
}

// The names below root that a move uses while it works (a file put aside, a copy): none may
// be left once a run is over.
std::vector<std::string> work_names_below(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (platform::is_work_name(name)) found.push_back(it->path().string());
  }
  return found;
}

long lines_of(const std::string& path) {
  std::ifstream in(path);
  long n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

struct NetRow {
  std::string volume, op;
  std::vector<double> quorvel, baseline;
  double calls_quorvel = -1, calls_baseline = -1;  // per file; -1 when not counted
};

// One volume, mounted for its whole share of the benchmark: where the engine works (path)
// and where its server keeps the files (server: the volume itself for ntfs-3g).
class BenchVolume {
 public:
  BenchVolume(const std::string& kind, const std::string& dir) {
    if (kind == "ntfs") {
      loop_ = std::make_unique<testing::LoopMount>("ntfs", dir + "/vol.img", dir + "/vol");
      ok_ = loop_->ok();
      why_ = loop_->why();
      path_ = server_ = dir + "/vol";
    } else {
      net_ = std::make_unique<testing::NetworkMount>(kind, dir + "/server/work",
                                                     dir + "/server/files", dir + "/vol");
      ok_ = net_->ok();
      why_ = net_->why();
      path_ = dir + "/vol";
      server_ = dir + "/server/files";
    }
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }
  const std::string& server() const { return server_; }

 private:
  std::unique_ptr<testing::LoopMount> loop_;
  std::unique_ptr<testing::NetworkMount> net_;
  bool ok_ = false;
  std::string why_, path_, server_;
};

// One run of op by impl over folder (on the volume; server_folder is the same folder as the
// server holds it), checked: every file done, no failure, one log line each, no work name
// left, every inode number kept on the server.
RunResult checked_run(const std::string& op, const std::string& impl, const std::string& folder,
                      const std::string& server_folder, const std::string& work, int files,
                      const std::vector<std::string>& wrap = {}) {
  const std::multiset<std::uint64_t> before = inodes_below(server_folder);
  RunResult r = spawn_run(op, impl, folder, work, wrap);
  const std::string what = op + " " + impl + " on " + folder;
  check(r, files, what);
  if (lines_of(work + "/operations.log") != files) {
    throw std::runtime_error(what + ": the log does not hold one line per file");
  }
  if (const std::vector<std::string> left = work_names_below(server_folder); !left.empty()) {
    throw std::runtime_error(what + ": a work name is left behind: " + left.front());
  }
  if (inodes_below(server_folder) != before) {
    throw std::runtime_error(what + ": the server's inode numbers changed");
  }
  return r;
}

int drive_network(int argc, char** argv) {
  int rounds = 3;
  int files = 1000;
  std::string base = "/tmp";
  std::string only;
  bool trace = true;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--files" && i + 1 < argc) {
      files = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--no-trace") {
      trace = false;
    } else {
      std::fprintf(stderr,
                   "usage: %s --network [--rounds N] [--files N] [--dir FOLDER] "
                   "[--only sshfs|ntfs|smbnetfs|gvfs] [--no-trace]\n",
                   argv[0]);
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "the network benchmark mounts its volumes itself and needs root\n");
    return 2;
  }
  if (trace && ::access("/usr/bin/strace", X_OK) != 0) {
    std::fprintf(stderr, "strace is missing (Debian package strace): calls are not counted\n");
    trace = false;
  }
  std::string dir = base + "/quorvel-netbench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror(dir.c_str());
    return 2;
  }

  std::vector<NetRow> rows;
  std::vector<std::string> skipped;
  int status = 0;
  try {
    for (const std::string volume : {"sshfs", "ntfs", "smbnetfs", "gvfs"}) {
      if (!only.empty() && volume != only) continue;
      std::fprintf(stderr, "== %s: mounting\n", volume.c_str());
      BenchVolume vol(volume, dir + "/" + volume);
      if (!vol.ok()) {
        skipped.push_back(volume + ": " + vol.why());
        std::fprintf(stderr, "   skipped: %s\n", vol.why().c_str());
        continue;
      }
      for (const std::string op : {"rename", "organize"}) {
        NetRow row{volume, op, {}, {}};
        const std::string run_op = "net-" + op;
        const auto make = [&](const std::string& rel) {
          const std::vector<std::string> copies = {vol.server() + "/" + rel + "-q",
                                                   vol.server() + "/" + rel + "-b"};
          for (const std::string& c : copies) remove_tree(c);
          if (op == "rename") {
            make_flat_folder(copies, files, 1024);
          } else {
            make_mixed_types(copies, files, 1024);
          }
          ::sync();
        };
        for (int round = 0; round < rounds; ++round) {
          const std::string rel = op + "-" + std::to_string(round);
          make(rel);
          const bool quorvel_first = round % 2 == 0;
          for (int k = 0; k < 2; ++k) {
            const bool quorvel = (k == 0) == quorvel_first;
            const std::string impl = quorvel ? "quorvel" : "baseline";
            const std::string copy = rel + (quorvel ? "-q" : "-b");
            const std::string work = dir + "/work-" + volume + "-" + copy;
            const RunResult r = checked_run(run_op, impl, vol.path() + "/" + copy,
                                            vol.server() + "/" + copy, work, files);
            (quorvel ? row.quorvel : row.baseline).push_back(r.seconds);
            remove_tree(work);
            remove_tree(vol.server() + "/" + copy);
          }
          std::fprintf(stderr, "   %s round %d: quorvel %.3f s, baseline %.3f s, ratio %.2f\n",
                       op.c_str(), round, row.quorvel.back(), row.baseline.back(),
                       row.quorvel.back() / row.baseline.back());
        }
        if (trace) {
          // The calls, counted on a run of their own: strace slows every call it sees.
          make(op + "-trace");
          for (const bool quorvel : {true, false}) {
            const std::string impl = quorvel ? "quorvel" : "baseline";
            const std::string copy = op + "-trace" + (quorvel ? "-q" : "-b");
            const std::string work = dir + "/work-" + volume + "-" + copy;
            const std::string record = dir + "/trace-" + volume + "-" + copy + ".txt";
            const std::string folder = vol.path() + "/" + copy;
            checked_run(run_op, impl, folder, vol.server() + "/" + copy, work, files,
                        {"/usr/bin/strace", "-f", "-qq", "-s", "65535", "-e", "trace=%file,%desc",
                         "-o", record});
            const double calls = static_cast<double>(count_volume_calls(record, folder)) / files;
            (quorvel ? row.calls_quorvel : row.calls_baseline) = calls;
            remove_tree(work);
            remove_tree(vol.server() + "/" + copy);
          }
          std::fprintf(stderr, "   %s calls per file: quorvel %.2f, baseline %.2f\n", op.c_str(),
                       row.calls_quorvel, row.calls_baseline);
        }
        rows.push_back(std::move(row));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  remove_tree(dir);

  std::printf("\n%-10s %-9s %7s %10s %10s %6s %14s %14s\n", "volume", "operation", "files",
              "Quorvel", "baseline", "ratio", "calls/file Q", "calls/file b");
  for (const NetRow& row : rows) {
    const double q = median(row.quorvel), b = median(row.baseline);
    // The ratio is the median of each round's own: a round's two runs come back to back,
    // while the times of a network volume here drift by half from one round to the next.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < row.quorvel.size(); ++i) {
      ratios.push_back(row.quorvel[i] / row.baseline[i]);
    }
    char cq[16] = "-", cb[16] = "-";
    if (row.calls_quorvel >= 0) std::snprintf(cq, sizeof cq, "%.2f", row.calls_quorvel);
    if (row.calls_baseline >= 0) std::snprintf(cb, sizeof cb, "%.2f", row.calls_baseline);
    std::printf("%-10s %-9s %7d %10s %10s %6.2f %14s %14s\n", row.volume.c_str(), row.op.c_str(),
                files, seconds_text(q).c_str(), seconds_text(b).c_str(), median(ratios), cq, cb);
  }
  for (const std::string& s : skipped) std::printf("skipped %s\n", s.c_str());
  return status;
}

int drive(int argc, char** argv) {
  int rounds = 6;  // even, so that each side goes first equally often
  std::string base = "/tmp";
  std::string only;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--quick") {
      quick = true;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--dir FOLDER] [--only NAME] [--quick]\n",
                   argv[0]);
      return 2;
    }
  }
  char templ[] = "quorvel-bench-XXXXXX";
  std::string dir = base + "/" + templ;
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror(dir.c_str());
    return 2;
  }

  const int big = quick ? 10000 : 100000;
  const int content_files = quick ? 2000 : 20000;
  std::vector<Spec> specs = {
      {"bulk rename, sequence", "rename", 10000, 1.15, false,
       [](const auto& c) {
         make_flat_folder(c, 10000);
         return 10000L;
       }},
      {"bulk rename, sequence", "rename", big, 1.15, false,
       [big](const auto& c) {
         make_flat_folder(c, big);
         return static_cast<long>(big);
       }},
      {"bulk rename, deep (1,000 folders)", "rename-deep", big, 1.15, false,
       [big](const auto& c) {
         make_deep_tree(c, big, 1000);
         return static_cast<long>(big);
       }},
      {"organize, mixed types", "organize", big, 1.15, false,
       [big](const auto& c) {
         make_mixed_types(c, big);
         return static_cast<long>(big);
       }},
      {"duplicate finder, warm cache", "duplicates", content_files, 1.05, true,
       [content_files](const auto& c) {
         ContentTree t = make_content_tree(c, content_files);
         std::fprintf(stderr, "   %d files, %.2f GB per copy, %d duplicates\n", t.files,
                      static_cast<double>(t.bytes) / 1e9, t.duplicates);
         return static_cast<long>(t.duplicates);
       }},
  };
  if (quick) specs.erase(specs.begin() + 1);

  std::vector<Row> rows;
  int status = 0;
  try {
    for (const Spec& spec : specs) {
      if (!only.empty() && spec.op != only) continue;
      // Short runs are noisier and cheap to repeat.
      rows.push_back(run_bench(spec, dir, spec.files <= 10000 && !quick ? 3 * rounds : rounds));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  remove_tree(dir);
  print_table(rows);
  return status;
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--run") == 0) {
    return quorvel::bench::run_one(argv[2], argv[3], argv[4], argv[5]);
  }
  if (argc == 5 && std::strcmp(argv[1], "--make") == 0) {
    return quorvel::bench::make_one(argv[2], argv[3], std::atoi(argv[4]));
  }
  if (argc >= 2 && std::strcmp(argv[1], "--network") == 0) {
    return quorvel::bench::drive_network(argc, argv);
  }
  return quorvel::bench::drive(argc, argv);
}

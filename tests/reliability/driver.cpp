// A child process for the reliability tests: runs one engine operation over a folder and prints
// its record, so that a test can kill it at any moment or let the kernel refuse chosen calls.
//
//   quorvel_reliability_driver [--refuse=CALL:ERRNO,...] organize FOLDER
//   quorvel_reliability_driver [--refuse=CALL:ERRNO,...] rename FOLDER PATTERN REPLACEMENT [deep]
//
// Output: "count N", then one "error: ENTRY" line per error entry; or "thrown: REASON" when the
// operation threw. --refuse installs a seccomp filter before the operation starts, so that each
// named system call fails with the given errno: a refusal made by the kernel, not a stub.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_manager.h"

namespace {

struct NamedNumber {
  std::string_view name;
  int number;
};

constexpr NamedNumber kCalls[] = {
    {"utimensat", __NR_utimensat}, {"fsetxattr", __NR_fsetxattr}, {"fchmod", __NR_fchmod},
    {"fsync", __NR_fsync},         {"sendfile", __NR_sendfile},   {"unlink", __NR_unlink},
    {"unlinkat", __NR_unlinkat},   {"mkdir", __NR_mkdir},         {"renameat2", __NR_renameat2},
    {"link", __NR_link},           {"symlink", __NR_symlink},     {"read", __NR_read},
};

constexpr NamedNumber kErrnos[] = {
    {"EPERM", EPERM},   {"EACCES", EACCES}, {"EIO", EIO},
    {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS},
    {"EXDEV", EXDEV},   {"EINVAL", EINVAL}, {"ENOTSUP", ENOTSUP},
};

int lookup(const NamedNumber* table, std::size_t size, std::string_view name) {
  for (std::size_t i = 0; i < size; ++i) {
    if (table[i].name == name) return table[i].number;
  }
  return -1;
}

// "utimensat:EPERM,fsync:EIO" -> a filter that makes those calls fail; every other call runs.
bool install_refusals(std::string_view list) {
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return false;
    const int nr = lookup(kCalls, std::size(kCalls), item.substr(0, colon));
    const int err = lookup(kErrnos, std::size(kErrnos), item.substr(colon + 1));
    if (nr < 0 || err < 0) return false;
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K,
                            SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

void print_record(int count, const std::vector<std::string>& errors) {
  std::printf("count %d\n", count);
  for (const std::string& e : errors) std::printf("error: %s\n", e.c_str());
}

int usage() {
  std::fputs(
      "usage: quorvel_reliability_driver [--refuse=CALL:ERRNO,...] organize FOLDER\n"
      "       quorvel_reliability_driver [--refuse=CALL:ERRNO,...] rename FOLDER PATTERN "
      "REPLACEMENT [deep]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string refuse;
  if (!args.empty() && args.front().rfind("--refuse=", 0) == 0) {
    refuse = args.front().substr(std::strlen("--refuse="));
    args.erase(args.begin());
  }
  if (args.size() < 2) return usage();
  const bool organize = args[0] == "organize" && args.size() == 2;
  const bool rename = args[0] == "rename" && (args.size() == 4 || args.size() == 5);
  if (!organize && !rename) return usage();
  if (!refuse.empty() && !install_refusals(refuse)) {
    std::fprintf(stderr, "cannot install the refusals %s: %s\n", refuse.c_str(),
                 std::strerror(errno));
    return 2;
  }

  quorvel::FileManager fm;
  try {
    if (organize) {
      const quorvel::OrganizeResult r = fm.organize_files(args[1]);
      print_record(r.moved, r.errors);
    } else {
      const quorvel::RenameResult r =
          fm.bulk_rename(args[1], args[2], args[3], args.size() == 5 && args[4] == "deep");
      print_record(r.success, r.errors);
    }
  } catch (const std::exception& e) {
    std::printf("thrown: %s\n", e.what());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

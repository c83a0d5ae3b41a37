/*
 * Starts children through posix_spawn, collects their output and reaps them. spawn_process turns
 * SpawnOptions into file actions and attributes; start_piped adds a pipe on top of it, and
 * finish_piped takes the resulting PipedChild, drains the pipe, closes it and waits for the pid.
 * Each PipedChild must go to finish_piped once, since that call closes its descriptor and reaps
 * its process.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace quorvel::testing {
namespace {

// An argv or envp for posix_spawn: pointers into texts that live as long as it does.
class CArgs {
 public:
  // The pointers lead into the strings of texts_, so texts_ must not change afterwards: a short
  // string may hold its characters inside itself, and moving it would leave its pointer dangling.
  // The null pointer ends the list for posix_spawn.
  explicit CArgs(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (std::string& t : texts_) ptrs_.push_back(t.data());
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
};

std::string_view name_of(std::string_view variable) {
  return variable.substr(0, variable.find('='));
}

// This process's environment with the variables of overrides in place of its own.
CArgs environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> texts = overrides;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    // Whole names are compared, so an override "PATH=/x" drops "PATH=/bin" but keeps "PATHEXT=y".
    const bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                        [&](const auto& o) { return name_of(o) == name_of(var); });
    if (!overridden) texts.emplace_back(var);
  }
  return CArgs(std::move(texts));
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options,
                    std::string& why) {
  CArgs args(argv);
  CArgs envp = environment_with(options.environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they are added.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.output_fd >= 0) {
    // The duplicate does not inherit close-on-exec, so a pipe end marked that way still survives
    // as standard output.
    posix_spawn_file_actions_adddup2(&actions, options.output_fd, STDOUT_FILENO);
  } else if (!options.output_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (options.errors_with_output) {
    // Must follow the standard output actions, or standard error would go to the output inherited
    // from this process.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Last, so that the output file's path is taken as this process names it.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = 0;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // An ignored signal stays ignored across exec, so the default has to be asked for.
  if (options.default_sigpipe) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.get(), envp.get());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) {
    why = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string find_program(const std::string& program) {
  std::string dirs = ::getenv("PATH") ? ::getenv("PATH") : "";
  // Appended last, so a match in PATH wins.
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string last_line(const std::string& path) {
  std::ifstream in(path);
  std::string text, line;
  while (std::getline(in, line)) {
    if (!line.empty()) text = line;
  }
  return text;
}

PipedChild start_piped(const std::vector<std::string>& argv, SpawnOptions options) {
  int out[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. This process closes its
  // writing end after the spawn, because the reader sees the end of output only once no writer is
  // left.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  options.output_fd = out[1];
  options.output_file.clear();
  options.errors_with_output = false;
  PipedChild child;
  child.started = std::chrono::steady_clock::now();
  std::string why;
  child.pid = spawn_process(argv, options, why);
  ::close(out[1]);
  if (child.pid < 0) {
    ::close(out[0]);
    throw std::runtime_error(why);
  }
  child.output = out[0];
  return child;
}

ChildRun finish_piped(PipedChild child, std::optional<std::chrono::nanoseconds> kill_after) {
  if (kill_after) {
    // Sleeps the full time even when the child ended sooner, so took is then at least kill_after.
    // Nothing is read meanwhile; output waits in the pipe, and a child that fills it blocks.
    std::this_thread::sleep_until(child.started + *kill_after);
    ::kill(child.pid, SIGKILL);  // a child that ended already is a zombie still: the pid is ours
  }
  ChildRun run;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child.output, buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(child.output);
  // Reaping comes after reading: a child blocked on a full pipe would never end if waited for
  // first.
  const int status = wait_for_exit(child.pid);
  run.took = std::chrono::steady_clock::now() - child.started;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  // A child ended by a signal keeps exit_code at -1.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace quorvel::testing

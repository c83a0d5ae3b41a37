#pragma once

// Child processes of the Linux tests and benchmarks, all started one way: posix_spawn, with the
// output, working folder, environment and process group each caller chooses; then read to the
// end of their output and reaped. No test framework in here.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// How a child starts. Its standard input is /dev/null; the descriptors of this process marked
// close-on-exec stay here.
struct SpawnOptions {
  // Standard output: a file made anew (output_file, a path as this process names it), or the
  // descriptor output_fd, such as the writing end of a pipe; with neither, this process's own.
  std::string output_file{};
  int output_fd = -1;
  // Standard error goes where standard output goes; false leaves it this process's own, so
  // that what the child says about itself shows in the test's output.
  bool errors_with_output = true;
  std::string cwd{};                       // the child's working folder; empty: this one's
  std::vector<std::string> environment{};  // "NAME=VALUE", each in place of this one's NAME
  // A process group of its own: a signal the child sends its group does not reach the test.
  bool own_process_group = false;
  // SIGPIPE ends the child, as it ends a program started from a shell, even where this
  // process ignores it.
  bool default_sigpipe = false;
};

// Starts argv (argv[0] a full path). The child's process id, or -1 with why saying why.
pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options,
                    std::string& why);

// Waits for the child pid to end; its status as waitpid gives it.
int wait_for_exit(pid_t pid);

// The full path of program, looked up in PATH and the system folders that root's PATH names;
// "" when it is in none of them.
std::string find_program(const std::string& program);

// The last line of the file that says something: what a failed program says last says most.
std::string last_line(const std::string& path);

// A child whose standard output comes to this process through a pipe.
struct PipedChild {
  pid_t pid = -1;
  int output = -1;  // the reading end
  std::chrono::steady_clock::time_point started;
};
// Starts argv with its standard output to a pipe (options' output fields are set here, its
// standard error stays this process's own); throws std::runtime_error when it cannot start.
PipedChild start_piped(const std::vector<std::string>& argv, SpawnOptions options);

struct ChildRun {
  bool killed = false;  // ended by the SIGKILL of kill_after
  int exit_code = -1;   // when it ended on its own
  std::string output;
  std::chrono::nanoseconds took{};
};
// Reads the child's output to its end and reaps it. With kill_after, the child is sent SIGKILL
// that long after its start, unless it ended first.
ChildRun finish_piped(PipedChild child,
                      std::optional<std::chrono::nanoseconds> kill_after = std::nullopt);

}  // namespace quorvel::testing

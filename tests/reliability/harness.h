#pragma once

// Shared by the reliability tests: the checks every operation log must pass and the driver child
// process, with the files whose content names itself and the census of a folder
// (tests/support/census.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/census.h"
#include "tests/support/child_process.h"

namespace quorvel::reliability {

using testing::census;
using testing::fingerprint;
using testing::FoundFile;
using testing::make_content;
using testing::read_file;
using testing::write_file;

// What an operation log holds, and which of its lines are not whole, well-formed events.
struct LogReport {
  std::vector<std::string> messages;   // well-formed lines, time stamp cut off
  std::vector<std::string> malformed;  // anything else
  bool ends_whole = true;              // empty, or its last byte is a line end
};
LogReport check_log(const std::string& log_path);

// The number in environment variable name, or fallback: the longer runs pass their counts so.
int env_count(const char* name, int fallback);

// The exit code of a driver run that asked for a seccomp filter where the system has none
// (ENOSYS: a kernel built without seccomp, or a user-mode emulator such as qemu-user, which
// does not pass the call on); its output then says so. A test that needs the filter skips.
constexpr int kDriverNoSeccomp = 3;

// Where the system offers no seccomp (user-mode emulation), the driver can neither refuse nor
// hold a call: the test skips, with the driver's reason.
#define SKIP_WITHOUT_SECCOMP(run)          \
  if ((run).exit_code == kDriverNoSeccomp) \
  GTEST_SKIP() << "no call can be refused or held here: " << (run).output

// One run of the driver program (driver.cpp) in cwd. With kill_after, the child is sent SIGKILL
// that long after it was started, unless it ended first. environment is added to the driver's
// own.
using ChildRun = testing::ChildRun;
ChildRun run_driver(const std::vector<std::string>& args, const std::string& cwd,
                    std::optional<std::chrono::nanoseconds> kill_after = std::nullopt,
                    const std::vector<std::string>& environment = {});

// Starts the driver with args in cwd, for a test that acts on it while it runs (stops it,
// cuts the power under it) before it finishes it with testing::finish_piped.
testing::PipedChild start_driver(const std::vector<std::string>& args, const std::string& cwd);

// A driver run whose standard output is a pipe that nobody reads: its reader closed before the
// driver starts, or held open but never read, and full. The record goes to a file instead.
// environment is added to the driver's own. The run is killed if it has not ended within
// deadline, which a test takes to mean that the driver hung.
enum class DeadPipe : std::uint8_t { Closed, Full };
struct DeadPipeRun {
  bool ended = false;  // on its own, within the deadline
  int exit_code = -1;
  int signal = 0;      // the signal that ended it, if one did
  std::string record;  // what it wrote to its record file
};
DeadPipeRun run_driver_into(DeadPipe pipe, const std::vector<std::string>& args,
                            const std::string& cwd, const std::vector<std::string>& environment,
                            std::chrono::milliseconds deadline);

// The record the driver printed.
struct DriverRecord {
  bool parsed = false;
  int count = -1;
  std::vector<std::string> errors;
  std::optional<std::string> thrown;
};
DriverRecord parse_record(const std::string& output);

// The lines of a file (a driver's --trace), without their line ends; none when it is missing.
std::vector<std::string> file_lines(const std::string& path);

// The index of the first line, from the line numbered from on, that matches the fnmatch
// pattern; -1 when none does, or when from is -1.
int first_match(const std::vector<std::string>& lines, const std::string& pattern, int from = 0);

// The lines, each on one of its own and indented, for a failure's message.
std::string joined(const std::vector<std::string>& lines);

}  // namespace quorvel::reliability

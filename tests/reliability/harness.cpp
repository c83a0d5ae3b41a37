/*
 * Runs the driver program as a child process and turns what it leaves behind into values the tests
 * can check: the operation log, the printed record, the lines of a file. The runners build their
 * argument list in one helper. They differ in who holds the output: a pipe that is read until the
 * run ends, a live child handed to the test, or a pipe nobody reads, where the record is picked up
 * from a file after the child has ended.
 */
#include "tests/reliability/harness.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {

LogReport check_log(const std::string& log_path) {
  LogReport report;
  std::string all;
  if (fs::exists(log_path)) all = read_file(log_path);
  // getline does not tell whether the last line had its line end, so this is taken from the raw
  // text. A cut line can still look well-formed, as "Renamed: a -> b.t" does for "b.txt".
  report.ends_whole = all.empty() || all.back() == '\n';
  // Messages the engine writes; a name in them holds no control character (they are escaped).
  static const std::regex kMessage(
      "(Renamed: .+ -> .+|Moved: .+ -> (images|documents|videos|audio|archives|others)/|"
      "ERROR: .+)");
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    // The colons inside the time stamp have no space after them, so the first ": " is the one that
    // ends it.
    const std::size_t colon = line.find(": ");
    const bool control = std::any_of(line.begin(), line.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    // The npos test must come first: npos + 2 wraps to 1, and the message would be cut from the
    // wrong place. An empty line fails here too.
    if (colon == std::string::npos || control ||
        !testing::is_log_timestamp(line.substr(0, colon)) ||
        !std::regex_match(line.substr(colon + 2), kMessage)) {
      report.malformed.push_back(line);
    } else {
      report.messages.push_back(line.substr(colon + 2));
    }
  }
  return report;
}

int env_count(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  // Text that is no number gives 0 and so the fallback, as do zero and negative numbers; "12x"
  // counts as 12.
  const int n = std::atoi(text);
  return n > 0 ? n : fallback;
}

namespace {

std::vector<std::string> driver_argv(std::vector<std::string> first,
                                     const std::vector<std::string>& args) {
  first.insert(first.begin(), QUORVEL_DRIVER_PATH);
  first.insert(first.end(), args.begin(), args.end());
  return first;
}

}  // namespace

ChildRun run_driver(const std::vector<std::string>& args, const std::string& cwd,
                    std::optional<std::chrono::nanoseconds> kill_after,
                    const std::vector<std::string>& environment) {
  return testing::finish_piped(
      testing::start_piped(driver_argv({}, args), {.cwd = cwd, .environment = environment}),
      kill_after);
}

testing::PipedChild start_driver(const std::vector<std::string>& args, const std::string& cwd) {
  return testing::start_piped(driver_argv({}, args), {.cwd = cwd});
}

DeadPipeRun run_driver_into(DeadPipe dead, const std::vector<std::string>& args,
                            const std::string& cwd, const std::vector<std::string>& environment,
                            std::chrono::milliseconds deadline) {
  const std::string record_path = cwd + "/driver-record.txt";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (dead == DeadPipe::Closed) {
    ::close(out[0]);
    // Marks the end as closed, so that the later closes skip a number that may since belong to
    // another descriptor.
    out[0] = -1;
  } else {
    // Fill the pipe while this side does not wait, then let the driver's side wait again.
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    // A pipe takes a write of up to PIPE_BUF (4,096 bytes on Linux) whole or not at all. With the
    // usual 64 KiB pipe, 16 writes succeed and the next fails with EAGAIN, which ends the loop.
    const std::string block(4096, 'x');
    while (::write(out[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(out[1], F_SETFL, 0);
  }
  std::string why;
  const pid_t pid = testing::spawn_process(driver_argv({"--record=" + record_path}, args),
                                           {.output_fd = out[1],
                                            .errors_with_output = false,
                                            .cwd = cwd,
                                            .environment = environment,
                                            .default_sigpipe = true},
                                           why);
  ::close(out[1]);
  if (pid < 0) {
    if (out[0] >= 0) ::close(out[0]);
    throw std::runtime_error(why);
  }
  DeadPipeRun run;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      status = testing::wait_for_exit(pid);
      break;
    }
    ::usleep(2000);
  }
  // The read end stays open until the child is gone; closed earlier, a Full run would turn into a
  // Closed one.
  if (out[0] >= 0) ::close(out[0]);
  // A run ended by SIGPIPE counts as ended, with exit_code still -1; one ended by SIGKILL does
  // not.
  run.ended = WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  std::error_code ec;
  if (fs::exists(record_path, ec)) run.record = read_file(record_path);
  return run;
}

DriverRecord parse_record(const std::string& output) {
  DriverRecord record;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("count ", 0) == 0) {
      record.count = std::atoi(line.c_str() + 6);
      record.parsed = true;
    } else if (line.rfind("error: ", 0) == 0) {
      record.errors.push_back(line.substr(7));
    } else if (line.rfind("thrown: ", 0) == 0) {
      record.thrown = line.substr(8);
      record.parsed = true;
    } else {
      // Stopping here keeps a later "count " line from setting parsed again.
      record.parsed = false;  // a line the driver does not write: an entry broke its line
      break;
    }
  }
  return record;
}

std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int first_match(const std::vector<std::string>& lines, const std::string& pattern, int from) {
  // Lets a search start from another's result: a miss carries through. The line at from is tested
  // too, but adding 1 to a miss gives 0, which searches from the top.
  if (from < 0) return -1;
  for (std::size_t i = static_cast<std::size_t>(from); i < lines.size(); ++i) {
    // The pattern must cover the whole line; without flags, * also matches slashes.
    if (::fnmatch(pattern.c_str(), lines[i].c_str(), 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\n  " + l;
  return out;
}

}  // namespace quorvel::reliability

#include "tests/reliability/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

std::string make_content(std::uint64_t key, std::size_t size) {
  std::string out = "quorvel-file-" + std::to_string(key) + "\n";
  const std::size_t head = out.size();
  out.resize(std::max(size, head));
  std::uint64_t x = key * 0x9E3779B97F4A7C15ull + 1;
  // Eight bytes at a time: the sanitizer builds pay for every access.
  for (std::size_t i = head; i < out.size(); i += sizeof x) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // xorshift64
    std::memcpy(out.data() + i, &x, std::min(sizeof x, out.size() - i));
  }
  return out;
}

std::uint64_t fingerprint(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, sizeof w);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ull;
  return h;
}

void write_file(const std::string& path, std::string_view bytes) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<FoundFile> census(const std::string& root) {
  std::vector<FoundFile> out;
  const auto options = fs::directory_options::follow_directory_symlink;
  for (auto it = fs::recursive_directory_iterator(root, options); it != fs::end(it); ++it) {
    if (!it->is_regular_file()) continue;
    out.push_back(
        {it->path().lexically_relative(root).string(), fingerprint(read_file(it->path()))});
  }
  std::sort(out.begin(), out.end(),
            [](const FoundFile& a, const FoundFile& b) { return a.rel < b.rel; });
  return out;
}

LogReport check_log(const std::string& log_path) {
  LogReport report;
  std::string all;
  if (fs::exists(log_path)) all = read_file(log_path);
  report.ends_whole = all.empty() || all.back() == '\n';
  // Messages the engine writes; a name in them holds no control character (they are escaped).
  static const std::regex kMessage(
      "(Renamed: .+ -> .+|Moved: .+ -> (images|documents|videos|audio|archives|others)/|"
      "ERROR: .+)");
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    const bool control = std::any_of(line.begin(), line.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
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
  const int n = std::atoi(text);
  return n > 0 ? n : fallback;
}

namespace {

// An argv or envp for execve: pointers into texts that live as long as it does.
class CArgs {
 public:
  explicit CArgs(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (std::string& t : texts_) ptrs_.push_back(t.data());
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
};

CArgs driver_argv(std::vector<std::string> first, const std::vector<std::string>& args) {
  first.insert(first.begin(), QUORVEL_DRIVER_PATH);
  first.insert(first.end(), args.begin(), args.end());
  return CArgs(std::move(first));
}

CArgs driver_envp(const std::vector<std::string>& environment) {
  std::vector<std::string> texts = environment;  // the first of a name is the one seen
  for (char** e = environ; *e != nullptr; ++e) texts.emplace_back(*e);
  return CArgs(std::move(texts));
}

}  // namespace

ChildRun run_driver(const std::vector<std::string>& args, const std::string& cwd,
                    std::optional<std::chrono::nanoseconds> kill_after,
                    const std::vector<std::string>& environment) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  CArgs argv = driver_argv({}, args);
  CArgs envp = driver_envp(environment);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0 || ::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(126);
    ::execve(argv.get()[0], argv.get(), envp.get());
    ::_exit(127);
  }
  ::close(out[1]);
  if (kill_after) {
    const auto ns = kill_after->count();
    timespec delay{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &delay, &delay) == EINTR) {
    }
    ::kill(pid, SIGKILL);  // a child that already ended is a zombie still: the pid is ours
  }
  ChildRun run;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.took = std::chrono::steady_clock::now() - start;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

DeadPipeRun run_driver_into(DeadPipe dead, const std::vector<std::string>& args,
                            const std::string& cwd, const std::vector<std::string>& environment,
                            std::chrono::milliseconds deadline) {
  const std::string record_path = cwd + "/driver-record.txt";
  CArgs argv = driver_argv({"--record=" + record_path}, args);
  CArgs envp = driver_envp(environment);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (dead == DeadPipe::Closed) {
    ::close(out[0]);
    out[0] = -1;
  } else {
    // Fill the pipe while this side does not wait, then let the driver's side wait again.
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(out[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(out[1], F_SETFL, 0);
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // as a program started from a shell has it
    if (::chdir(cwd.c_str()) != 0 || ::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(126);
    ::execve(argv.get()[0], argv.get(), envp.get());
    ::_exit(127);
  }
  ::close(out[1]);
  DeadPipeRun run;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  if (out[0] >= 0) ::close(out[0]);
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
      record.parsed = false;  // a line the driver does not write: an entry broke its line
      break;
    }
  }
  return record;
}

}  // namespace quorvel::reliability

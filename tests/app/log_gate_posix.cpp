// The log gate on Linux: "operations.log" is a named pipe, whose reading end opens at release.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/app/window_fixture.h"

namespace quorvel::app::testing {

struct LogGate::Impl {
  explicit Impl(std::string p) : path(std::move(p)) {}
  void drain();

  std::string path;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool done = false;
  std::string data;
  std::thread reader;
};

LogGate::LogGate(std::string path) : impl_(std::make_unique<Impl>(std::move(path))) {
  ::signal(SIGPIPE, SIG_IGN);  // the gate closing its end must not kill the test
  if (::mkfifo(impl_->path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << impl_->path;
  impl_->reader = std::thread([impl = impl_.get()] { impl->drain(); });
}

LogGate::~LogGate() {
  release();
  ::unlink(impl_->path.c_str());
  {
    std::lock_guard lock(impl_->mu);
    impl_->done = true;
  }
  impl_->cv.notify_all();
  impl_->reader.join();
}

void LogGate::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

std::vector<std::string> LogGate::lines() {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  std::istringstream in(impl_->data);
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) break;  // the last piece had no line end: not a whole line yet
    out.push_back(line);
  }
  return out;
}

void LogGate::Impl::drain() {
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::minutes(1), [this] { return released; });
  }
  // Opening the reading end lets a writer blocked in open() go on; the end stays open, so
  // each later line of the log goes through without waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::lock_guard lock(mu);
      data.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    {
      std::lock_guard lock(mu);
      if (done) break;  // read dry after the last writer
    }
    std::this_thread::sleep_for(1ms);
  }
  ::close(fd);
}

}  // namespace quorvel::app::testing

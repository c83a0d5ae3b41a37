// The log gate on Windows: the gate holds a lock on the whole of "operations.log", which the
// engine's append waits for before it writes a line.

#include <windows.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "tests/app/window_fixture.h"
#include "tests/support/host.h"

namespace quorvel::app::testing {

struct LogGate::Impl {
  explicit Impl(std::string p) : path(std::move(p)) {}
  void unlock();

  std::string path;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::mutex mu;
  std::condition_variable cv;
  bool locked = false;
  bool done = false;
  std::thread guard;  // lets the run through after a minute, should the test never do so
};

namespace {

// Every byte a file can have: the range holds the one the engine locks, wherever it is.
constexpr DWORD kAllLow = MAXDWORD;
constexpr DWORD kAllHigh = MAXDWORD;

}  // namespace

LogGate::LogGate(std::string path) : impl_(std::make_unique<Impl>(std::move(path))) {
  impl_->file =
      ::CreateFileW(quorvel::testing::fs_path(impl_->path).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl_->file == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot open " << impl_->path << ": error " << ::GetLastError();
    return;
  }
  OVERLAPPED from_start{};
  impl_->locked = ::LockFileEx(impl_->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                               kAllLow, kAllHigh, &from_start) != 0;
  if (!impl_->locked) ADD_FAILURE() << "cannot lock " << impl_->path << ": " << ::GetLastError();
  impl_->guard = std::thread([impl = impl_.get()] {
    std::unique_lock lock(impl->mu);
    impl->cv.wait_for(lock, std::chrono::minutes(1), [impl] { return impl->done; });
    lock.unlock();
    impl->unlock();
  });
}

LogGate::~LogGate() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->done = true;
  }
  impl_->cv.notify_all();
  if (impl_->guard.joinable()) impl_->guard.join();
  if (impl_->file != INVALID_HANDLE_VALUE) ::CloseHandle(impl_->file);
}

void LogGate::Impl::unlock() {
  std::lock_guard lock(mu);
  if (!std::exchange(locked, false)) return;
  OVERLAPPED from_start{};
  ::UnlockFileEx(file, 0, kAllLow, kAllHigh, &from_start);
}

void LogGate::release() { impl_->unlock(); }

std::vector<std::string> LogGate::lines() {
  std::ifstream in(quorvel::testing::fs_path(impl_->path), std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string_view end = quorvel::testing::log_line_end();
  std::vector<std::string> out;
  for (std::size_t from = 0, at; (at = data.find(end, from)) != std::string::npos;
       from = at + end.size()) {
    out.push_back(data.substr(from, at - from));
  }
  return out;
}

}  // namespace quorvel::app::testing

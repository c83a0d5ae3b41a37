// The runs' worker threads leave nothing behind: after a storm of them the process has no more
// threads, and no more thread stacks mapped, than before it (beyond the few stacks that the C
// library keeps for its next threads).

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/platform/platform.h"

namespace quorvel::reliability {
namespace {

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The number of threads once it has held still for 50 ms. A joined thread has told its joiner
// that it ended a moment before the system takes it off the process's list, so a count taken
// right after a join may still hold it.
int settled_thread_count() {
  using std::chrono::steady_clock;
  int n = thread_count();
  for (auto since = steady_clock::now();
       steady_clock::now() - since < std::chrono::milliseconds(50);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int now = thread_count();
    if (now != n) {
      n = now;
      since = steady_clock::now();
    }
  }
  return n;
}

// The size of a new thread's stack, as the C library makes it.
std::size_t default_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (::pthread_attr_init(&attr) != 0) return 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

// The mappings that are thread stacks: private, readable and writable, of a stack's size less its
// guard page, right above an inaccessible guard page.
int stack_mappings(std::size_t stack_size) {
  std::ifstream maps("/proc/self/maps");
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  int n = 0;
  unsigned long prev_end = 0;
  std::string prev_perms;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    const std::size_t dash = range.find('-');
    const unsigned long start = std::stoul(range.substr(0, dash), nullptr, 16);
    const unsigned long end = std::stoul(range.substr(dash + 1), nullptr, 16);
    if (perms == "rw-p" && prev_perms == "---p" && prev_end == start &&
        (end - start == stack_size - page || end - start == stack_size)) {
      ++n;
    }
    prev_end = end;
    prev_perms = perms;
  }
  return n;
}

// Starts count workers that wait together, lets them go, and waits (at most 20 s) until the
// process has no more threads than before.
bool storm(int count, int before) {
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  for (int i = 0; i < count; ++i) {
    const auto failed = platform::start_detached_thread([&go, &done] {
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done.fetch_add(1);
    });
    if (failed) {
      ADD_FAILURE() << failed->message;
      go = true;
      return false;
    }
  }
  EXPECT_GE(thread_count(), before + count) << "the workers did not all run at once";
  go = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((done.load() < count || thread_count() > before) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done.load() == count && thread_count() <= before;
}

TEST(WorkerThreads, AStormOfRunsLeavesNoThreadAndNoStackBehind) {
  const std::size_t stack_size = default_stack_size();
  ASSERT_GT(stack_size, 0u);
  // A sanitizer starts a helper thread of its own with the process's first new thread.
  std::thread([] {}).join();
  const int before = settled_thread_count();
  // A first storm fills the C library's cache of stacks, which then stays as it is.
  ASSERT_TRUE(storm(16, before)) << "threads left: " << thread_count() - before;
  const int stacks_before = stack_mappings(stack_size);

  constexpr int kWorkers = 64;
  ASSERT_TRUE(storm(kWorkers, before)) << "threads left: " << thread_count() - before;
  EXPECT_EQ(thread_count(), before);
  // The cache keeps 40 MiB of stacks at most, and frees the rest when a thread next ends.
  const int cached = static_cast<int>((40u << 20) / stack_size) + 1;
  EXPECT_LE(stack_mappings(stack_size), stacks_before + cached)
      << "stacks of ended workers are still mapped";
}

}  // namespace
}  // namespace quorvel::reliability

// Runs on Linux alone: a press when the system will start no more threads.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/background_runs.h"

namespace quorvel::app {
namespace {

// In a child process of its own, as an ordinary user with no room for one more process or
// thread, a press is made twice. Each must end in its error line, and the first must not be
// left under way, or the second would be refused and the window's close would wait for ever.
TEST(Runs, APressWhenNoThreadCanStartPostsWhyAndTheNextPressIsTakenAgain) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0) << std::strerror(errno);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    ::close(out[0]);
    constexpr uid_t kNobody = 65534;  // root's real user would be let past the limit
    if (::getuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(3);
    std::string texts;
    {
      Runs runs([&texts](const std::string& text) { texts += text + "\n"; });
      for (const char* line : {"First.", "Second."}) {
        if (!runs.start(line, [](std::stop_token) { return std::string("ran"); })) ::_exit(4);
      }
    }  // closing must not wait: nothing is under way
    const bool written =
        ::write(out[1], texts.data(), texts.size()) == static_cast<ssize_t>(texts.size());
    ::_exit(written ? 0 : 5);
  }
  ::close(out[1]);
  std::string texts;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) texts.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child failed at step " << WEXITSTATUS(status);
  const std::string error =
      "Error: [Errno " + std::to_string(EAGAIN) + "] " + std::strerror(EAGAIN) + "\n";
  EXPECT_EQ(texts, "First.\n" + error + "Second.\n" + error);
}

}  // namespace
}  // namespace quorvel::app

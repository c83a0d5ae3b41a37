// The quorvel program as a user starts it: it opens its window on the display and ends,
// successfully, when the window is closed. Runs on an X server of its own, so that no other
// test's window can be taken for its window.

#include <gtest/gtest.h>  // before Xlib, whose macros (None, Bool) clash with it
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A child process, killed if the test has not reaped it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status once the child ends within timeout.
  std::optional<int> wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_;
};

// Xvfb on the first free display; it tells its number through a pipe once it is ready.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(const char* screen = "1280x1024x24") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return;
    }
    server_.emplace(pid);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  std::optional<Child> server_;
  std::string name_;
};

// Starts the program in folder with the given display (none when empty), its standard error
// going to err_fd.
pid_t start_program(const std::string& folder, const std::string& display, int err_fd = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(folder.c_str()) != 0) ::_exit(126);
  if (display.empty()) {
    ::unsetenv("DISPLAY");
  } else {
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
  // A sanitizer build of the program leaks what the window tests' own builds leak: Tk's
  // font caches. The test binary's suppressions cover it too.
  std::string lsan = "suppressions=" QUORVEL_LSAN_SUPPRESSIONS;
  if (const char* given = std::getenv("LSAN_OPTIONS")) lsan = std::string(given) + ":" + lsan;
  ::setenv("LSAN_OPTIONS", lsan.c_str(), 1);
  ::execl(QUORVEL_PROGRAM, "quorvel", static_cast<char*>(nullptr));
  ::_exit(127);
}

// The top-level window titled "Quorvel" on display, or 0.
Window find_window(Display* display) {
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (std::string(name) == "Quorvel") found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The window titled "Quorvel" once it is mapped, within 20 seconds; 0 if none is.
Window wait_for_window(Display* display) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    const Window window = find_window(display);
    XWindowAttributes attrs;
    if (window != 0 && XGetWindowAttributes(display, window, &attrs) &&
        attrs.map_state == IsViewable) {
      return window;
    }
  }
  return 0;
}

TEST(ProgramTest, OpensItsWindowAndEndsWhenTheWindowIsClosed) {
  PrivateDisplay server;
  if (!server.ok()) GTEST_SKIP() << "Xvfb could not start";
  testing::TempDir folder;
  Child program(start_program(folder.path(), server.name()));

  Display* display = XOpenDisplay(server.name().c_str());
  ASSERT_NE(display, nullptr);
  const Window window = wait_for_window(display);
  ASSERT_NE(window, 0u) << "no window titled Quorvel appeared";

  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attrs));
  EXPECT_EQ(attrs.width, 900);
  EXPECT_GE(attrs.height, 750);  // taller when its content needs more
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(display, window, &hint));
  EXPECT_STREQ(hint.res_name, "quorvel");
  EXPECT_STREQ(hint.res_class, "Quorvel");
  XFree(hint.res_name);
  XFree(hint.res_class);

  // What a window manager sends when the user closes the window.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &close);
  XFlush(display);

  const std::optional<int> status = program.wait_for(5s);
  XCloseDisplay(display);
  ASSERT_TRUE(status) << "still running after its window was closed";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(ProgramTest, OnAShortScreenOpensNoTallerThanTheScreen) {
  PrivateDisplay server("1280x600x24");
  if (!server.ok()) GTEST_SKIP() << "Xvfb could not start";
  testing::TempDir folder;
  Child program(start_program(folder.path(), server.name()));
  Display* display = XOpenDisplay(server.name().c_str());
  ASSERT_NE(display, nullptr);
  const Window window = wait_for_window(display);
  XWindowAttributes attrs{};
  const bool found = window != 0 && XGetWindowAttributes(display, window, &attrs);
  XCloseDisplay(display);
  ASSERT_TRUE(found) << "no window titled Quorvel appeared";
  EXPECT_EQ(attrs.width, 900);
  EXPECT_LE(attrs.height, 600);
  EXPECT_GE(attrs.height, 500) << "as tall as the screen lets it be";
}

TEST(ProgramTest, WithoutADisplaySaysWhyAndFails) {
  testing::TempDir folder;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Child program(start_program(folder.path(), "", fds[1]));
  ::close(fds[1]);
  std::string err;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  ::close(fds[0]);
  const std::optional<int> status = program.wait_for(10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(err.rfind("quorvel: ", 0), 0u) << err;
}

}  // namespace
}  // namespace quorvel

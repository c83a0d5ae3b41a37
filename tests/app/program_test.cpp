// The quorvel program as a user starts it: it opens its window on the display and ends,
// successfully, when the window is closed, also in the middle of a run. Runs on an X server
// of its own, so that no other test's window can be taken for its window.

#include <gtest/gtest.h>  // before Xlib, whose macros (None, Bool) clash with it
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <tcl.h>
#include <tk.h>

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

// What a window manager sends when the user closes the window.
void close_window(Display* display, Window window) {
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &close);
  XFlush(display);
}

// A hand on the running program's form, through Tk's send: an interpreter of the test's own on
// the same display, whose scripts run inside the program as the window's own commands would.
class Remote {
 public:
  explicit Remote(const std::string& display) : interp_(Tcl_CreateInterp()) {
    const std::string argv = "-display " + display;
    Tcl_SetVar(interp_, "argv", argv.c_str(), TCL_GLOBAL_ONLY);
    Tcl_SetVar(interp_, "argc", "2", TCL_GLOBAL_ONLY);
    Tcl_SetVar(interp_, "argv0", "program_tests", TCL_GLOBAL_ONLY);
    ok_ = Tcl_Init(interp_) == TCL_OK && Tk_Init(interp_) == TCL_OK &&
          Tcl_Eval(interp_, "wm withdraw .") == TCL_OK;
    if (!ok_) why_ = Tcl_GetStringResult(interp_);
  }
  ~Remote() { Tcl_DeleteInterp(interp_); }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // Waits until the program has registered its interpreter on the display, then gives it the
  // procedures that find the form's controls by their texts.
  bool attach() {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (eval("expr {\"quorvel\" in [winfo interps]}") == "1") {
        return send(R"tcl(
          namespace eval ::probe {}
          proc ::probe::all {w} {
            set out {}
            foreach c [winfo children $w] { lappend out $c {*}[::probe::all $c] }
            return $out
          }
          proc ::probe::one {cls text} {
            foreach w [::probe::all .] {
              if {[winfo class $w] eq $cls && ![catch {$w cget -text} t] && $t eq $text} {
                return $w
              }
            }
            error "no $cls \"$text\""
          }
          proc ::probe::pane {} {
            foreach w [::probe::all .] {
              if {[winfo class $w] eq "Text"} { return [$w get 1.0 end-1c] }
            }
          }
          # The rename tab's folder field is the entry beside its Browse button, the first.
          proc ::probe::rename {folder deep} {
            foreach w [::probe::all .] {
              if {[winfo class $w] eq "Button" && [$w cget -text] eq "Browse"} break
            }
            foreach e [winfo children [winfo parent $w]] {
              if {[winfo class $e] eq "Entry"} { set [$e cget -textvariable] $folder }
            }
            [::probe::one Radiobutton "Add Date Prefix"] invoke
            set [[::probe::one Checkbutton "Include Subfolders"] cget -variable] $deep
            [::probe::one Button "Start Rename"] invoke
          }
        )tcl")
            .empty();
      }
    }
    return false;
  }

  // Runs script inside the program and gives its result; a failure fails the test.
  std::string send(const std::string& script) {
    Tcl_Obj* words[] = {Tcl_NewStringObj("send", -1), Tcl_NewStringObj("quorvel", -1),
                        Tcl_NewStringObj(script.c_str(), -1)};
    for (Tcl_Obj* w : words) Tcl_IncrRefCount(w);
    const int code = Tcl_EvalObjv(interp_, 3, words, TCL_EVAL_GLOBAL);
    for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
    if (code != TCL_OK) ADD_FAILURE() << "send: " << Tcl_GetStringResult(interp_);
    return Tcl_GetStringResult(interp_);
  }

  // Waits until the results pane holds piece.
  bool pane_holds(const std::string& piece) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (send("::probe::pane").find(piece) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string eval(const std::string& script) {
    if (Tcl_Eval(interp_, script.c_str()) != TCL_OK) return "";
    return Tcl_GetStringResult(interp_);
  }

  Tcl_Interp* interp_;
  bool ok_ = false;
  std::string why_;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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

  close_window(display, window);
  const std::optional<int> status = program.wait_for(5s);
  XCloseDisplay(display);
  ASSERT_TRUE(status) << "still running after its window was closed";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Closing the window while a run is still taking its deep listing ends the program within a
// second: the listing stops at the next folder, the run returns having done nothing more, and
// the log holds whole lines only, those of the run before. The listing alone, of folders that
// link to each other, would go on for tens of seconds. The second is counted beyond the time
// the program takes to end with no run under way, measured beside it: a sanitizer's own work
// at the end of a process (ThreadSanitizer waits a second there) is no part of it.
TEST(ProgramTest, ClosedDuringALongListingEndsWithinASecond) {
  PrivateDisplay server;
  if (!server.ok()) GTEST_SKIP() << "Xvfb could not start";
  testing::TempDir folder;
  std::string why;
  if (!testing::make_linked_folders(folder / "tree", why)) GTEST_SKIP() << why;
  std::filesystem::create_directory(folder / "flat");
  for (const char* name : {"a.txt", "b.txt"}) std::ofstream(folder / ("flat/" + std::string(name)));
  Display* display = XOpenDisplay(server.name().c_str());
  ASSERT_NE(display, nullptr);

  std::chrono::steady_clock::duration idle{};
  {
    Child program(start_program(folder.path(), server.name()));
    const Window window = wait_for_window(display);
    ASSERT_NE(window, 0u) << "no window titled Quorvel appeared";
    const auto closed = std::chrono::steady_clock::now();
    close_window(display, window);
    ASSERT_TRUE(program.wait_for(60s)) << "still running a minute after its window was closed";
    idle = std::chrono::steady_clock::now() - closed;
  }
  // Gone from the display before the next one opens, so that it cannot be taken for it.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       find_window(display) != 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }

  Child program(start_program(folder.path(), server.name()));
  const Window window = wait_for_window(display);
  ASSERT_NE(window, 0u) << "no window titled Quorvel appeared";
  std::optional<int> status;
  std::chrono::steady_clock::duration took{};
  {
    Remote remote(server.name());
    ASSERT_TRUE(remote.ok()) << remote.why();
    ASSERT_TRUE(remote.attach()) << "the program never answered through send";

    remote.send("::probe::rename {" + (folder / "flat") + "} 0");
    ASSERT_TRUE(remote.pane_holds("Successfully renamed 2 files")) << remote.send("::probe::pane");
    const std::string log_before = read_all(folder / "operations.log");

    remote.send("::probe::rename {" + (folder / "tree") + "} 1");
    const std::string under_way =
        "Starting bulk rename operation...\n\nSuccessfully renamed 2 files\n\n"
        "Starting bulk rename operation...\n\n";
    ASSERT_TRUE(remote.pane_holds(under_way)) << remote.send("::probe::pane");
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(program.wait_for(0ms)) << "the program ended before its window was closed";
    ASSERT_EQ(remote.send("::probe::pane"), under_way) << "the run was over before the close";

    const auto closed = std::chrono::steady_clock::now();
    close_window(display, window);
    status = program.wait_for(60s);
    took = std::chrono::steady_clock::now() - closed;
    EXPECT_EQ(read_all(folder / "operations.log"), log_before);
  }
  XCloseDisplay(display);
  ASSERT_TRUE(status) << "still running a minute after its window was closed";
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  EXPECT_LT(took, idle + 1s) << ms(took).count() << " ms from the close to the end of the program, "
                             << ms(idle).count() << " ms with no run under way";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  // The log: the first run's two lines, whole; the tree as it was.
  const std::string log = read_all(folder / "operations.log");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_TRUE(log.ends_with("\n"));
  ASSERT_EQ(lines.size(), 2u) << log;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.find(": Renamed: a.txt -> ") != std::string::npos ||
                line.find(": Renamed: b.txt -> ") != std::string::npos)
        << line;
  }
  for (int i = 1; i <= 9; ++i) {
    const std::string file = "tree/d" + std::to_string(i) + "/f" + std::to_string(i) + ".txt";
    EXPECT_TRUE(std::filesystem::exists(folder / file)) << file << " was renamed";
  }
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

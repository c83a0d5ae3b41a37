// The window under load: how soon the real program's window is mapped, and how late a 10 ms Tk
// timer fires on the window's thread while a rename and an organize run over a big folder,
// each started through the window's own button.
//
//   quorvel_window_bench --app PATH_OF_quorvel [--files N] [--dir FOLDER] [--starts K]
//                        [--compare PATH_OF_another_quorvel]
//
// Started inside a D-Bus session with an accessibility bus (scripts/run-bench.sh does so when it
// can), start-up is timed both with the bus and without it (the bus's addresses left out of the
// program's environment), in turns, and the runs go on with the window on the bus.
// Needs a display (scripts/run-bench.sh starts Xvfb). Start-up is timed on the real executable,
// from just before it is spawned to the MapNotify of its main window, seen by an X client of
// our own. The runs use QuorvelApp in this process, so that the timer shares the thread, the
// interpreter and the event loop with the window.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tcl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/quorvel_app.h"
#include "app/tcl_bridge.h"
#include "bench/fixtures.h"

extern char** environ;

namespace quorvel::bench {
namespace {

double now_ms() {
  struct timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

bool is_quorvel_window(Display* display, Window w) {
  XClassHint hint{};
  if (XGetClassHint(display, w, &hint) == 0) return true;  // our own display: nothing else maps
  const bool ours = hint.res_class != nullptr && std::strcmp(hint.res_class, "Quorvel") == 0;
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return ours;
}

// The environment of this process, less the addresses through which a program finds an
// accessibility bus (the session bus and the accessibility bus itself).
std::vector<char*> environment_without_bus() {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) == 0) continue;
    if (std::strncmp(*e, "AT_SPI_BUS_ADDRESS=", 19) == 0) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

bool session_has_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// Milliseconds from spawning app to the map of its main window; the program is then ended.
// Without with_bus the program starts as in a session that has no accessibility bus.
double time_to_map(const std::string& app, bool with_bus) {
  Display* display = XOpenDisplay(nullptr);
  for (int tries = 0; display == nullptr && tries < 50; ++tries) {  // a busy server may refuse
    ::usleep(100000);
    display = XOpenDisplay(nullptr);
  }
  if (display == nullptr)
    throw std::runtime_error(std::string("cannot open the display ") + XDisplayName(nullptr));
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  std::vector<char*> argv = {const_cast<char*>(app.c_str()), nullptr};
  const double start = now_ms();
  pid_t pid;
  std::vector<char*> plain_env = environment_without_bus();
  char** env = with_bus ? environ : plain_env.data();
  if (::posix_spawn(&pid, app.c_str(), nullptr, nullptr, argv.data(), env) != 0) {
    XCloseDisplay(display);
    throw std::runtime_error("cannot start " + app);
  }
  double mapped = -1;
  while (mapped < 0 && now_ms() - start < 10000) {
    if (XPending(display) == 0) {
      struct pollfd pfd = {ConnectionNumber(display), POLLIN, 0};
      ::poll(&pfd, 1, 100);
      continue;
    }
    XEvent ev;
    XNextEvent(display, &ev);
    if (ev.type == MapNotify && is_quorvel_window(display, ev.xmap.window)) mapped = now_ms();
  }
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  XCloseDisplay(display);
  if (mapped < 0) throw std::runtime_error(app + " mapped no window within 10 s");
  return mapped - start;
}

// The probe: a 10 ms timer that notes how late it fired and re-arms itself, and the end of a
// run, seen as its report line in the results pane.
constexpr const char* kProbe = R"tcl(
  namespace eval ::bench {
    variable late {}
    variable due 0
    variable done ""
    variable expect ""
  }
  proc ::bench::tick {} {
    variable due
    variable late
    set now [clock microseconds]
    lappend late [expr {$now - $due}]
    if {[.results.text search -exact $::bench::expect 1.0 end] ne ""} {
      set ::bench::done report
      return
    }
    set due [expr {$now + 10000}]
    after 10 ::bench::tick
  }
  proc ::bench::start {expect} {
    set ::bench::late {}
    set ::bench::done ""
    set ::bench::expect $expect
    set ::bench::due [expr {[clock microseconds] + 10000}]
    after 10 ::bench::tick
    set ::bench::timeout [after 600000 {set ::bench::done timeout}]
  }
)tcl";

void eval(Tcl_Interp* interp, const std::string& script) {
  if (Tcl_Eval(interp, script.c_str()) != TCL_OK) {
    throw std::runtime_error("Tcl: " + std::string(Tcl_GetStringResult(interp)));
  }
}

std::string result(Tcl_Interp* interp, const std::string& script) {
  eval(interp, script);
  return Tcl_GetStringResult(interp);
}

struct RunStats {
  std::string name;
  double seconds = 0;
  std::vector<double> late_ms;
  std::string report;    // the first line of the report in the results pane
  std::string expected;  // what it reads when every file was handled
};

// Presses button (a start button of the window) with the form already filled, and waits in
// the event loop until the report with expect appears.
RunStats run_through_button(Tcl_Interp* interp, const std::string& name, const std::string& button,
                            const std::string& expect) {
  RunStats stats;
  stats.name = name;
  eval(interp, "::bench::start {" + expect + "}");
  const double start = now_ms();
  eval(interp, button + " invoke");
  eval(interp, "vwait ::bench::done; after cancel $::bench::timeout");
  stats.seconds = (now_ms() - start) / 1e3;
  if (result(interp, "set ::bench::done") != "report") {
    throw std::runtime_error(name + ": no report within ten minutes");
  }
  std::istringstream late(result(interp, "set ::bench::late"));
  for (double us; late >> us;) stats.late_ms.push_back(us / 1e3);
  stats.report = result(interp,
                        "set i [.results.text search -backwards -exact $::bench::expect end]; "
                        ".results.text get $i \"$i lineend\"");
  return stats;
}

int run(int argc, char** argv) {
  std::string app;
  std::string base = "/tmp";
  int files = 100000;
  int starts = 7;
  std::string compare;  // another build of the program, started beside this one
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--app" && i + 1 < argc) {
      app = argv[++i];
    } else if (a == "--files" && i + 1 < argc) {
      files = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--compare" && i + 1 < argc) {
      compare = argv[++i];
    } else if (a == "--starts" && i + 1 < argc) {
      starts = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(
          stderr, "usage: %s --app PATH [--files N] [--dir FOLDER] [--starts K] [--compare PATH]\n",
          argv[0]);
      return 2;
    }
  }
  if (app.empty() || std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs --app and a DISPLAY\n");
    return 2;
  }

  // Starts taken in turns, so that a slower spell of the machine weighs on each kind alike:
  // without an accessibility bus, with one (when this session has a bus), and the program to
  // compare with, without a bus.
  const bool bus = session_has_bus();
  std::vector<double> map_ms, bus_map_ms, compare_map_ms;
  for (int i = 0; i < starts; ++i) {
    map_ms.push_back(time_to_map(app, false));
    if (bus) bus_map_ms.push_back(time_to_map(app, true));
    if (!compare.empty()) compare_map_ms.push_back(time_to_map(compare, false));
  }

  std::string dir = base + "/quorvel-window-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror(dir.c_str());
    return 2;
  }
  std::vector<RunStats> runs;
  int status = 0;
  try {
    std::fprintf(stderr, "== making %d files to rename and %d to organize\n", files, files);
    make_flat_folder({dir + "/rename"}, files);
    make_mixed_types({dir + "/organize"}, files);
    make_dirs(dir + "/work");
    ::sync();
    if (::chdir((dir + "/work").c_str()) != 0) throw std::runtime_error("chdir failed");

    app::TkInterp tk;
    Tcl_Interp* interp = tk.get();
    QuorvelApp window(interp);
    eval(interp, kProbe);
    eval(interp, "tkwait visibility .");

    eval(interp, "set ::quorvel::rename_path_var {" + dir + "/rename}");
    eval(interp, "set ::quorvel::pattern_var sequence; set ::quorvel::replacement_var Trip");
    runs.push_back(run_through_button(interp, "rename, sequence", ".notebook.rename.execute",
                                      "Successfully renamed"));
    runs.back().expected = "Successfully renamed " + std::to_string(files) + " files";

    eval(interp, ".notebook select .notebook.organize; update");
    eval(interp, "set ::quorvel::organize_path_var {" + dir + "/organize}");
    runs.push_back(run_through_button(interp, "organize", ".notebook.organize.execute",
                                      "Successfully organized"));
    runs.back().expected = "Successfully organized " + std::to_string(files) + " files";
    eval(interp, "destroy .");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window benchmark failed: %s\n", e.what());
    status = 1;
  }
  if (::chdir("/") != 0) status = 1;
  remove_tree(dir);

  const double plain = percentile(map_ms, 0.5);
  std::printf("\nwindow: time from process start to the main window mapped, %d starts\n", starts);
  std::printf(
      "  no accessibility bus      median %.1f ms, slowest %.1f ms (target <= 300 ms)  %s\n", plain,
      percentile(map_ms, 1.0), plain <= 300 ? "met" : "MISSED");
  if (bus) {
    const double with_bus = percentile(bus_map_ms, 0.5);
    std::printf("  accessibility bus         median %.1f ms, slowest %.1f ms (%.2f x without)\n",
                with_bus, percentile(bus_map_ms, 1.0), with_bus / plain);
  }
  if (!compare.empty()) {
    const double other = percentile(compare_map_ms, 0.5);
    std::printf("  %s, no bus: median %.1f ms; this program %.3f x it (target <= 1.05)  %s\n",
                compare.c_str(), other, plain / other, plain <= other * 1.05 ? "met" : "MISSED");
  }
  std::printf(
      "window: lateness of a 10 ms Tk timer on the window's thread during a run of %d files%s\n",
      files, bus ? ", the window on the accessibility bus" : "");
  for (const RunStats& r : runs) {
    const double p99 = percentile(r.late_ms, 0.99);
    std::printf(
        "  %-18s %6.2f s  %5zu ticks  p50 %5.2f ms  p99 %5.2f ms  max %6.2f ms  "
        "(target p99 <= 20 ms)  %s\n",
        r.name.c_str(), r.seconds, r.late_ms.size(), percentile(r.late_ms, 0.5), p99,
        percentile(r.late_ms, 1.0), p99 <= 20 ? "met" : "MISSED");
    std::printf(
        "  %-18s report shown: %s  %s\n", "", r.report.c_str(),
        r.report == r.expected ? "(every file)" : ("MISSED: expected " + r.expected).c_str());
    if (r.report != r.expected) status = 1;
  }
  return status;
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) {
  try {
    return quorvel::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window benchmark failed: %s\n", e.what());
    return 1;
  }
}

// Linux: the ATK glue and the libraries it needs (ATK, at-spi2-atk, GLib, D-Bus) are a module
// apart, loaded only when the session may have an accessibility bus. Without one the program
// loads none of them and starts as fast as ever.

#include <string>
#include <string_view>
#include <utility>

#include "app/accessibility/accessibility.h"
#include "app/accessibility/platform.h"

namespace quorvel::app::accessibility {
namespace {

Starter registered = nullptr;

// True when the environment names a session bus or an accessibility bus, or the session's
// runtime folder holds the session bus's socket: the places where at-spi2-atk looks.
constexpr std::string_view kMayHaveBus = R"tcl(
  {} {
    foreach name {AT_SPI_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS} {
      if {[info exists ::env($name)] && $::env($name) ne ""} {return 1}
    }
    if {[info exists ::env(XDG_RUNTIME_DIR)] && $::env(XDG_RUNTIME_DIR) ne ""} {
      return [file exists [file join $::env(XDG_RUNTIME_DIR) bus]]
    }
    return 0
  }
)tcl";

// The module as installed, relative to the program (bin/ beside lib/), else as built.
constexpr std::string_view kFindModule = R"tcl(
  {installed built} {
    set here [file dirname [file normalize [info nameofexecutable]]]
    set beside [file normalize [file join $here $installed]]
    if {[file exists $beside]} {return $beside}
    if {[file exists $built]} {return $built}
    return ""
  }
)tcl";

}  // namespace

void register_platform(Starter starter) { registered = starter; }

std::unique_ptr<Session> start(TclBridge& bridge, Labels labels) {
  try {
    if (bridge.call({"apply", kMayHaveBus}) != "1") return nullptr;
    if (registered == nullptr) {
      const std::string module = bridge.call(
          {"apply", kFindModule, QUORVEL_ATK_MODULE_INSTALLED, QUORVEL_ATK_MODULE_BUILT});
      if (module.empty()) return nullptr;
      bridge.call({"load", module, "quorvelatk"});  // registers the glue
    }
    if (registered == nullptr) return nullptr;
    return registered(bridge, std::move(labels));
  } catch (const TclError&) {
    return nullptr;  // the window works on as it would without the module
  }
}

}  // namespace quorvel::app::accessibility

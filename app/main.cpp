// Opens the Quorvel window and runs until it is closed. Takes no arguments.

#include <string>

#include "app/quorvel_app.h"
#include "app/tcl_bridge.h"
#include "engine/platform/platform.h"

int main() {
  try {
    quorvel::app::TkInterp tk;
    {
      QuorvelApp app(tk.get());
      quorvel::app::TkInterp::main_loop();
    }  // a run still under way is stopped after its file in progress
    return 0;
  } catch (const quorvel::app::TclError& e) {
    quorvel::platform::report_fatal("Quorvel", std::string("quorvel: ") + e.what());
    return 1;
  }
}

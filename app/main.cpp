// Opens the Quorvel window and runs until it is closed. Takes no arguments.

#include <cstdio>

#include "app/quorvel_app.h"
#include "app/tcl_bridge.h"

int main() {
  try {
    quorvel::app::TkInterp tk;
    {
      QuorvelApp app(tk.get());
      quorvel::app::TkInterp::main_loop();
    }  // a run still under way is stopped after its file in progress
    return 0;
  } catch (const quorvel::app::TclError& e) {
    std::fprintf(stderr, "quorvel: %s\n", e.what());
    return 1;
  }
}

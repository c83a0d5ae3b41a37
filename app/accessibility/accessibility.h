#pragma once

// Starts the window's accessibility on this platform: the accessible tree of the window and the
// glue that hands it to the platform's assistive technology (ATK and the AT-SPI bus on Linux,
// MSAA on Windows).

#include <memory>
#include <string>

#include "app/accessibility/accessible_tree.h"
#include "app/tcl_bridge.h"

namespace quorvel::app::accessibility {

class Session {
 public:
  virtual ~Session() = default;
  // The window changed something that no binding sees (text written to the results pane).
  virtual void changed() = 0;
  // Has text spoken now, wherever the focus stands: a report as it arrives.
  virtual void announce(std::string text) = 0;
};

// Null when the platform has no one to tell: on Linux, when the session has no accessibility
// bus; then nothing of the window is read or watched. Call once the window is built.
std::unique_ptr<Session> start(TclBridge& bridge, Labels labels);

}  // namespace quorvel::app::accessibility

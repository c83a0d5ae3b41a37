#pragma once

// How a platform's glue, built as a module of its own, makes itself known to the program: its
// static initializer registers its start function when the module is loaded.

#include <memory>

#include "app/accessibility/accessibility.h"

namespace quorvel::app::accessibility {

using Starter = std::unique_ptr<Session> (*)(TclBridge& bridge, Labels labels);

// Called by the module as it loads; defined by the program.
void register_platform(Starter starter);

}  // namespace quorvel::app::accessibility

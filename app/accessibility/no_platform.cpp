// A platform without assistive technology that the window can speak to.

#include "app/accessibility/accessibility.h"

namespace quorvel::app::accessibility {

std::unique_ptr<Session> start(TclBridge& /*bridge*/, Tree::Captions /*captions*/) {
  return nullptr;
}

}  // namespace quorvel::app::accessibility

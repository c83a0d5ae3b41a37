// Windows: the accessible tree through MSAA. The main window answers WM_GETOBJECT with an
// IAccessible for its client area; every node of the tree is an IAccessible of its own
// (msaa_node.h), and NotifyWinEvent tells of focus moves, state, name, description and value
// changes, new text in the results pane and each report as an alert. UI Automation's MSAA
// proxy carries the same to Narrator and NVDA. The tree is read only when a client first asks
// for it, so a start with no client reads nothing.

#include <oleacc.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/accessibility/accessibility.h"
#include "app/accessibility/msaa_node.h"

namespace quorvel::app::accessibility {
namespace {

class MsaaSession : public Session, public MsaaObjects {
 public:
  MsaaSession(TclBridge& bridge, Labels labels, HWND window)
      : bridge_(bridge), labels_(std::move(labels)), window_(window) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    SetPropW(window_, kProp, this);
    previous_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&window_proc)));
  }
  ~MsaaSession() override {
    if (IsWindow(window_)) {
      SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
      RemovePropW(window_, kProp);
    }
    for (NodeAccessible* object : objects_) {
      object->disconnect();
      object->Release();
    }
  }
  void changed() override {
    if (tree_) tree_->changed();
  }
  // Until a client has asked for the tree, no one can hear a report.
  void announce(std::string text) override {
    if (tree_) tree_->announce(std::move(text));
  }

  Tree& tree() override { return *tree_; }
  HWND window() const override { return window_; }
  IAccessible* object(int id) override { return objects_.at(static_cast<std::size_t>(id)); }

 private:
  static constexpr const wchar_t* kProp = L"QuorvelAccessibility";

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto* self = static_cast<MsaaSession*>(GetPropW(hwnd, kProp));
    // Only the low 32 bits of lparam hold the object id, and its upper half may or may not be
    // sign-extended in a 64-bit process. Casting both sides to LONG makes OBJID_CLIENT, a negative
    // number, compare equal either way.
    if (msg == WM_GETOBJECT && self != nullptr &&
        static_cast<LONG>(lparam) == static_cast<LONG>(OBJID_CLIENT)) {
      if (self->ensure_tree()) {
        // LresultFromObject takes the references it needs for the client, so the session's own one
        // stays untouched.
        return LresultFromObject(__uuidof(IAccessible), wparam, self->object(1));
      }
    }
    // Other messages, and a request whose tree could not be read, go on to the earlier procedure.
    // CallWindowProcW is needed because the value SetWindowLongPtrW returned may be a special
    // handle and not a plain function address.
    const WNDPROC previous = self != nullptr ? self->previous_ : DefWindowProcW;
    return CallWindowProcW(previous, hwnd, msg, wparam, lparam);
  }

  // Reads the window and starts watching it, the first time a client asks.
  bool ensure_tree() {
    if (tree_) return true;
    try {
      tree_ = std::make_unique<Tree>(bridge_, labels_);
    } catch (const TclError&) {
      return false;
    }
    for (const Node& node : tree_->nodes()) objects_.push_back(new NodeAccessible(this, node.id));
    tree_->watch([this](const Event& event) { on_event(event); });
    return true;
  }

  void on_event(const Event& event) {
    const LONG child = -static_cast<LONG>(event.node);
    DWORD what = 0;
    switch (event.kind) {
      case Event::Focus: what = EVENT_OBJECT_FOCUS; break;
      case Event::NameChanged: what = EVENT_OBJECT_NAMECHANGE; break;
      case Event::DescriptionChanged: what = EVENT_OBJECT_DESCRIPTIONCHANGE; break;
      case Event::ValueChanged: what = EVENT_OBJECT_VALUECHANGE; break;
      case Event::ChildAdded:
        while (objects_.size() < tree_->nodes().size()) {
          objects_.push_back(new NodeAccessible(this, static_cast<int>(objects_.size())));
        }
        what = EVENT_OBJECT_CREATE;
        break;
      case Event::ChildRemoved: what = EVENT_OBJECT_DESTROY; break;
      // An alert object raising the system's alert event: what Narrator and NVDA speak
      // wherever the focus is.
      case Event::Announcement: what = EVENT_SYSTEM_ALERT; break;
      case Event::TextInserted:
      case Event::TextRemoved: what = EVENT_OBJECT_VALUECHANGE; break;
      case Event::CaretMoved: return;  // Windows readers follow the system caret instead
      case Event::StateChanged:
        if (event.state == kShowing) {
          what = event.on ? EVENT_OBJECT_SHOW : EVENT_OBJECT_HIDE;
        } else if (event.state == kSelected && event.on) {
          what = EVENT_OBJECT_SELECTION;
        } else if (event.state == kFocused || event.state == kVisible || event.state == kActive) {
          // The focus event tells of focused, visible goes with showing, and Windows itself
          // tells of the foreground window.
          return;
        } else {
          what = EVENT_OBJECT_STATECHANGE;
        }
        break;
    }
    NotifyWinEvent(what, window_, OBJID_CLIENT, child);
  }

  TclBridge& bridge_;
  Labels labels_;
  HWND window_;
  WNDPROC previous_ = nullptr;
  std::unique_ptr<Tree> tree_;
  // Holds one counted reference to each object, indexed by node id; empty until the tree is built.
  std::vector<NodeAccessible*> objects_;
};

}  // namespace

std::unique_ptr<Session> start(TclBridge& bridge, Labels labels) {
  try {
    // The window of "." itself, which Tk makes at once and keeps for the window's life (the
    // frame with the title bar is made around it when it first maps); clients reach its client
    // area as a child window of that frame.
    const std::string id = bridge.call({"winfo", "id", "."});
    const HWND window =
        reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(id, nullptr, 16)));
    if (!IsWindow(window)) return nullptr;
    return std::make_unique<MsaaSession>(bridge, std::move(labels), window);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace quorvel::app::accessibility

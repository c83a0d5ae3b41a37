// Windows: the accessible tree through MSAA. The main window answers WM_GETOBJECT with an
// IAccessible for its client area; every node of the tree is an IAccessible of its own, and
// NotifyWinEvent tells of focus moves, state, name and value changes and new text in the
// results pane. UI Automation's MSAA proxy carries the same to Narrator and NVDA. The tree is
// read only when a client first asks for it, so a start with no client reads nothing.
//
// Child ids: 1..n are an object's own children in order, as MSAA clients count them; a
// negative id -k names node k anywhere in the tree, which is how the events name their
// object (AccessibleObjectFromEvent asks the client area's object for it).

#include <oleacc.h>
#include <windows.h>

// The interface ids come from __uuidof: mingw's import library gives IID_IAccessible as a
// function's import thunk, not as the data.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/accessibility/accessibility.h"

namespace quorvel::app::accessibility {
namespace {

class MsaaSession;

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

HRESULT give_string(const std::string& text, BSTR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (text.empty()) return S_FALSE;
  const std::wstring w = wide(text);
  *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

LONG msaa_role(Role role) {
  switch (role) {
    case Role::Application:
    case Role::Frame: return ROLE_SYSTEM_CLIENT;
    case Role::Label: return ROLE_SYSTEM_STATICTEXT;
    case Role::PageTabList: return ROLE_SYSTEM_PAGETABLIST;
    case Role::PageTab: return ROLE_SYSTEM_PAGETAB;
    case Role::Entry:
    case Role::TextPane: return ROLE_SYSTEM_TEXT;
    case Role::PushButton: return ROLE_SYSTEM_PUSHBUTTON;
    case Role::RadioButton: return ROLE_SYSTEM_RADIOBUTTON;
    case Role::CheckBox: return ROLE_SYSTEM_CHECKBUTTON;
    case Role::ScrollBar: return ROLE_SYSTEM_SCROLLBAR;
    case Role::Notification:
    case Role::Alert: return ROLE_SYSTEM_ALERT;
    case Role::Dialog: return ROLE_SYSTEM_DIALOG;
    case Role::List: return ROLE_SYSTEM_LIST;
    case Role::ListItem: return ROLE_SYSTEM_LISTITEM;
  }
  return ROLE_SYSTEM_CLIENT;
}

LONG msaa_state(const Node& node) {
  LONG s = 0;
  if (!(node.states & kShowing)) s |= STATE_SYSTEM_INVISIBLE;
  if (node.states & kFocusable) s |= STATE_SYSTEM_FOCUSABLE;
  if (node.states & kFocused) s |= STATE_SYSTEM_FOCUSED;
  if (node.states & kChecked) s |= STATE_SYSTEM_CHECKED;
  if (node.states & kSelected) s |= STATE_SYSTEM_SELECTED;
  if (node.states & kSelectable) s |= STATE_SYSTEM_SELECTABLE;
  if (!(node.states & kEnabled)) s |= STATE_SYSTEM_UNAVAILABLE;
  return s;
}

// One node of the tree as an IAccessible. It outlives its session when a client still holds
// it; then every call fails as for an object whose window is gone.
class NodeAccessible : public IAccessible {
 public:
  NodeAccessible(MsaaSession* session, int node) : session_(session), node_(node) {}
  void disconnect() { session_ = nullptr; }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IDispatch)) ||
        IsEqualIID(riid, __uuidof(IAccessible))) {
      *out = static_cast<IAccessible*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  // IDispatch: MSAA clients call IAccessible directly.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

  // IAccessible
  HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override;
  HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* count) override;
  HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** out) override;
  HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override;
  HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override;
  HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* description) override;
  HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override;
  HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override;
  HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT, BSTR* out) override { return none(out); }
  HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT, LONG* topic) override {
    if (topic) *topic = 0;
    return none(file);
  }
  HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT, BSTR* out) override {
    return none(out);
  }
  HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* focus) override;
  HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* selection) override;
  HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override;
  HRESULT STDMETHODCALLTYPE accSelect(LONG flags, VARIANT child) override;
  HRESULT STDMETHODCALLTYPE accLocation(LONG* left, LONG* top, LONG* width, LONG* height,
                                        VARIANT child) override;
  HRESULT STDMETHODCALLTYPE accNavigate(LONG, VARIANT, VARIANT* end) override {
    if (end) VariantInit(end);
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE accHitTest(LONG x, LONG y, VARIANT* hit) override;
  HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override;
  HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_accValue(VARIANT child, BSTR value) override;

 private:
  virtual ~NodeAccessible() = default;
  static HRESULT none(BSTR* out) {
    if (out) *out = nullptr;
    return S_FALSE;
  }
  // The node that child names from here, or none.
  std::optional<int> resolve(const VARIANT& child) const;

  LONG refs_ = 1;
  MsaaSession* session_;
  int node_;
};

class MsaaSession : public Session {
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

  Tree& tree() { return *tree_; }
  HWND window() const { return window_; }
  IAccessible* object(int id) { return objects_.at(static_cast<std::size_t>(id)); }

 private:
  static constexpr const wchar_t* kProp = L"QuorvelAccessibility";

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto* self = static_cast<MsaaSession*>(GetPropW(hwnd, kProp));
    if (msg == WM_GETOBJECT && self != nullptr &&
        static_cast<LONG>(lparam) == static_cast<LONG>(OBJID_CLIENT)) {
      if (self->ensure_tree()) {
        return LresultFromObject(__uuidof(IAccessible), wparam, self->object(1));
      }
    }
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
  std::vector<NodeAccessible*> objects_;
};

std::optional<int> NodeAccessible::resolve(const VARIANT& child) const {
  if (session_ == nullptr || child.vt != VT_I4) return std::nullopt;
  const Tree& tree = session_->tree();
  if (child.lVal == CHILDID_SELF) return node_;
  if (child.lVal < 0) {
    const int id = -child.lVal;
    if (id >= 1 && id < static_cast<int>(tree.nodes().size())) return id;
    return std::nullopt;
  }
  const auto& children = tree.node(node_).children;
  if (child.lVal > static_cast<LONG>(children.size())) return std::nullopt;
  return children[static_cast<std::size_t>(child.lVal - 1)];
}

HRESULT NodeAccessible::get_accParent(IDispatch** parent) {
  if (parent == nullptr) return E_POINTER;
  *parent = nullptr;
  if (session_ == nullptr) return CO_E_OBJNOTCONNECTED;
  const int up = session_->tree().node(node_).parent;
  if (up <= 0) {  // the client area: its parent is the window's standard object
    return AccessibleObjectFromWindow(session_->window(), static_cast<DWORD>(OBJID_WINDOW),
                                      __uuidof(IDispatch), reinterpret_cast<void**>(parent));
  }
  session_->object(up)->QueryInterface(__uuidof(IDispatch), reinterpret_cast<void**>(parent));
  return S_OK;
}

HRESULT NodeAccessible::get_accChildCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  if (session_ == nullptr) return CO_E_OBJNOTCONNECTED;
  *count = static_cast<LONG>(session_->tree().node(node_).children.size());
  return S_OK;
}

HRESULT NodeAccessible::get_accChild(VARIANT child, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const std::optional<int> found = resolve(child);
  if (!found) return E_INVALIDARG;
  const int id = *found;
  session_->object(id)->QueryInterface(__uuidof(IDispatch), reinterpret_cast<void**>(out));
  return S_OK;
}

HRESULT NodeAccessible::get_accName(VARIANT child, BSTR* name) {
  const std::optional<int> found = resolve(child);
  if (!found) return E_INVALIDARG;
  const int id = *found;
  return give_string(session_->tree().node(id).name, name);
}

HRESULT NodeAccessible::get_accDescription(VARIANT child, BSTR* description) {
  const std::optional<int> found = resolve(child);
  if (!found) return E_INVALIDARG;
  return give_string(session_->tree().node(*found).description, description);
}

HRESULT NodeAccessible::get_accValue(VARIANT child, BSTR* value) {
  const std::optional<int> found = resolve(child);
  if (!found) return E_INVALIDARG;
  const int id = *found;
  const Node& node = session_->tree().node(id);
  if (node.role == Role::ScrollBar) return give_string(std::to_string(node.value), value);
  if (node.role != Role::Entry && node.role != Role::TextPane) {
    if (value) *value = nullptr;
    return DISP_E_MEMBERNOTFOUND;
  }
  return give_string(node.text, value);
}

HRESULT NodeAccessible::get_accRole(VARIANT child, VARIANT* role) {
  if (role == nullptr) return E_POINTER;
  const std::optional<int> found = resolve(child);
  if (!found) return E_INVALIDARG;
  const int id = *found;
  role->vt = VT_I4;
  role->lVal = msaa_role(session_->tree().node(id).role);
  return S_OK;
}

HRESULT NodeAccessible::get_accState(VARIANT child, VARIANT* state) {
  if (state == nullptr) return E_POINTER;
  const std::optional<int> found = resolve(child);
  if (!found) return E_INVALIDARG;
  const int id = *found;
  state->vt = VT_I4;
  state->lVal = msaa_state(session_->tree().node(id));
  return S_OK;
}

HRESULT NodeAccessible::get_accFocus(VARIANT* focus) {
  if (focus == nullptr) return E_POINTER;
  VariantInit(focus);
  if (session_ == nullptr) return CO_E_OBJNOTCONNECTED;
  for (const Node& node : session_->tree().nodes()) {
    if (!(node.states & kFocused)) continue;
    if (node.id == node_) {
      focus->vt = VT_I4;
      focus->lVal = CHILDID_SELF;
    } else {
      focus->vt = VT_DISPATCH;
      session_->object(node.id)->QueryInterface(__uuidof(IDispatch),
                                                reinterpret_cast<void**>(&focus->pdispVal));
    }
    return S_OK;
  }
  return S_FALSE;
}

HRESULT NodeAccessible::get_accSelection(VARIANT* selection) {
  if (selection == nullptr) return E_POINTER;
  VariantInit(selection);
  if (session_ == nullptr) return CO_E_OBJNOTCONNECTED;
  const Tree& tree = session_->tree();
  if (tree.node(node_).role != Role::PageTabList) return S_FALSE;
  const int shown = tree.selected_tab(node_);
  if (shown < 0) return S_FALSE;
  selection->vt = VT_DISPATCH;
  session_->object(tree.node(node_).children[static_cast<std::size_t>(shown)])
      ->QueryInterface(__uuidof(IDispatch), reinterpret_cast<void**>(&selection->pdispVal));
  return S_OK;
}

HRESULT NodeAccessible::get_accDefaultAction(VARIANT child, BSTR* action) {
  const std::optional<int> found = resolve(child);
  if (!found) return E_INVALIDARG;
  const int id = *found;
  const Node& node = session_->tree().node(id);
  switch (node.role) {
    case Role::PushButton: return give_string("Press", action);
    case Role::RadioButton: return give_string("Check", action);
    case Role::CheckBox: return give_string(node.states & kChecked ? "Uncheck" : "Check", action);
    case Role::PageTab: return give_string("Switch", action);
    default: return none(action);
  }
}

HRESULT NodeAccessible::accSelect(LONG flags, VARIANT child) {
  const std::optional<int> found = resolve(child);
  if (!found) return E_INVALIDARG;
  const int id = *found;
  Tree& tree = session_->tree();
  const Node& node = tree.node(id);
  try {
    if (flags & SELFLAG_TAKEFOCUS) tree.grab_focus(id);
    if (flags & SELFLAG_TAKESELECTION) {
      if (node.role != Role::PageTab) return E_INVALIDARG;
      const auto& tabs = tree.node(node.parent).children;
      for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (tabs[i] == id) tree.select_tab(node.parent, static_cast<int>(i));
      }
    }
  } catch (const TclError&) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT NodeAccessible::accLocation(LONG* left, LONG* top, LONG* width, LONG* height,
                                    VARIANT child) {
  if (!left || !top || !width || !height) return E_POINTER;
  const std::optional<int> found = resolve(child);
  if (!found) return E_INVALIDARG;
  const int id = *found;
  const Bounds b = session_->tree().bounds(id);
  *left = b.x;
  *top = b.y;
  *width = b.width;
  *height = b.height;
  return S_OK;
}

HRESULT NodeAccessible::accHitTest(LONG x, LONG y, VARIANT* hit) {
  if (hit == nullptr) return E_POINTER;
  VariantInit(hit);
  if (session_ == nullptr) return CO_E_OBJNOTCONNECTED;
  Tree& tree = session_->tree();
  int found = -1;
  std::vector<int> todo = {node_};
  while (!todo.empty()) {  // the deepest showing node under the point
    const int id = todo.back();
    todo.pop_back();
    const Node& node = tree.node(id);
    if (!(node.states & kShowing)) continue;
    const Bounds b = tree.bounds(id);
    if (x < b.x || y < b.y || x >= b.x + b.width || y >= b.y + b.height) {
      if (id != node_) continue;  // the tab list's pages stand outside their tabs
    } else {
      found = id;
    }
    for (int c : node.children) todo.push_back(c);
  }
  if (found < 0) return S_FALSE;
  if (found == node_) {
    hit->vt = VT_I4;
    hit->lVal = CHILDID_SELF;
  } else {
    hit->vt = VT_DISPATCH;
    session_->object(found)->QueryInterface(__uuidof(IDispatch),
                                            reinterpret_cast<void**>(&hit->pdispVal));
  }
  return S_OK;
}

HRESULT NodeAccessible::accDoDefaultAction(VARIANT child) {
  const std::optional<int> found = resolve(child);
  if (!found) return E_INVALIDARG;
  const int id = *found;
  try {
    return session_->tree().do_action(id) ? S_OK : DISP_E_MEMBERNOTFOUND;
  } catch (const TclError&) {
    return E_FAIL;
  }
}

HRESULT NodeAccessible::put_accValue(VARIANT child, BSTR value) {
  const std::optional<int> found = resolve(child);
  if (!found) return E_INVALIDARG;
  const int id = *found;
  Tree& tree = session_->tree();
  const Role role = tree.node(id).role;
  if (role != Role::Entry && role != Role::TextPane) return DISP_E_MEMBERNOTFOUND;
  try {
    tree.set_text(id, narrow(value));
  } catch (const TclError&) {
    return E_FAIL;
  }
  return S_OK;
}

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

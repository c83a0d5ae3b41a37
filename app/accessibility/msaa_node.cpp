// Windows: what an MSAA client reads and does through one node's IAccessible: names, roles,
// states, values, descriptions, the focus, the tab list's selection, locations, hit tests and
// default actions, each a reading of the tree or a call of its actions.

#include "app/accessibility/msaa_node.h"

#include <string>
#include <vector>

// The interface ids come from __uuidof: mingw's import library gives IID_IAccessible as a
// function's import thunk, not as the data.

namespace quorvel::app::accessibility {
namespace {

// The length is passed explicitly, so no terminator is counted: the two UTF-8 bytes of "é" give n
// = 1. Empty text returns early because MultiByteToWideChar treats a source length of 0 as an
// error.
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Null and empty input both give an empty string. Text is read up to its first NUL, so anything a
// BSTR holds after an embedded NUL is dropped.
std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == 0) return {};
  // With -1 as the source length, the count includes the terminating NUL: "é" gives n = 3, and the
  // resize below cuts the string back to its 2 bytes.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// Hands text to a client as a new BSTR, which the client must free. Empty text gives null and
// S_FALSE, MSAA's way of saying there is nothing to report, so a nameless node is not an error.
HRESULT give_string(const std::string& text, BSTR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (text.empty()) return S_FALSE;
  const std::wstring w = wide(text);
  *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Several tree roles share one MSAA role: an entry and the text pane are both ROLE_SYSTEM_TEXT, so
// clients tell them apart by other properties. The switch has no default, which lets a compiler
// warn when a new Role is left out; the return after it covers values outside the cases.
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

// Showing and enabled are inverted, since MSAA flags their absence: a node with only kShowing and
// kEnabled gives 0, while one with no states at all gives INVISIBLE and UNAVAILABLE.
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

}  // namespace

// Callers may use session_ without a check once this returns an id, because a disconnected object
// always gets nullopt. Methods that take a child id therefore answer E_INVALIDARG after
// disconnect(), while those that take none test session_ themselves and answer
// CO_E_OBJNOTCONNECTED.
std::optional<int> NodeAccessible::resolve(const VARIANT& child) const {
  if (session_ == nullptr || child.vt != VT_I4) return std::nullopt;
  const Tree& tree = session_->tree();
  if (child.lVal == CHILDID_SELF) return node_;
  if (child.lVal < 0) {
    const int id = -child.lVal;
    // Node 0 can't be named this way: with 8 nodes, -1 to -7 are accepted and -8 is not.
    if (id >= 1 && id < static_cast<int>(tree.nodes().size())) return id;
    return std::nullopt;
  }
  const auto& children = tree.node(node_).children;
  // Zero and negative ids are handled above, so lVal is at least 1 here. With children {4, 7},
  // child 2 gives node 7 and child 3 gives nothing.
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
  // QueryInterface adds a reference that the client must release; the session keeps its own.
  session_->object(up)->QueryInterface(__uuidof(IDispatch), reinterpret_cast<void**>(parent));
  return S_OK;
}

HRESULT NodeAccessible::get_accChildCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  if (session_ == nullptr) return CO_E_OBJNOTCONNECTED;
  *count = static_cast<LONG>(session_->tree().node(node_).children.size());
  return S_OK;
}

// Every node has an object of its own, so a valid id always yields an object, never a bare child
// id. Negative ids work here too, which is how a client gets from an event to its node.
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
  // A scroll bar's value is a number sent as decimal text, so 40 becomes "40".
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

// Searches the whole tree, not just this node's descendants, and reports the first focused node.
// The answer is CHILDID_SELF when that is this node, otherwise the other node's object; with no
// focus it stays VT_EMPTY with S_FALSE.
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
  // A negative result means no tab is selected; otherwise it is a position among the children, not
  // a node id.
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
    // The text names what the action would do next, so it changes with the checked state.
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
      // select_tab takes a position, not a node id, so the tab is looked up among its siblings:
      // with tabs {5, 8, 9}, id 8 selects position 1.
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
    // Skipping a hidden node also skips everything below it, as its children are never queued.
    if (!(node.states & kShowing)) continue;
    const Bounds b = tree.bounds(id);
    // The right and bottom edges are exclusive: x = 10 with width 20 covers 10 to 29.
    if (x < b.x || y < b.y || x >= b.x + b.width || y >= b.y + b.height) {
      if (id != node_) continue;  // the tab list's pages stand outside their tabs
    } else {
      found = id;
    }
    // A parent is visited before its children, so a later match inside it replaces it. The stack
    // takes the last child first, so where siblings overlap the earlier one is visited later and
    // wins.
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
    // A false result from do_action means the node has no action to perform, which is reported
    // apart from a Tcl failure.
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
    // A null value arrives as empty text, so it sets the field to an empty string.
    tree.set_text(id, narrow(value));
  } catch (const TclError&) {
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace quorvel::app::accessibility

#include "app/accessibility/accessible_tree.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

namespace quorvel::app::accessibility {
namespace {

constexpr std::string_view kChanged = "::quorvel::accessibility::changed";
constexpr std::string_view kRefresh = "::quorvel::accessibility::refresh";
// Tk's icon list changes its items with no event to watch (the chooser refills it at an idle
// moment of its own, after the folder changed): a trace on its command asks for a refresh
// after each call that changes the items or the selection, and after no other (the tree's
// own readings among them).
constexpr std::string_view kWatchList = R"tcl(
  namespace eval ::quorvel::accessibility {}
  proc ::quorvel::accessibility::list_changed {command code result op} {
    lassign $command - verb how
    if {$verb in {add deleteall} || ($verb eq "selection" && $how in {set clear})} {
      ::quorvel::accessibility::changed
    }
  }
  proc ::quorvel::accessibility::watch_list {list} {
    set trace {leave ::quorvel::accessibility::list_changed}
    if {$trace ni [trace info execution $list]} {
      trace add execution $list leave ::quorvel::accessibility::list_changed
    }
  }
)tcl";
// The events after which something a reader shows may differ: focus moves (also the window's
// own, as the desktop gives it or takes it away), widgets shown or hidden (a tab switch, the
// rename tab's swapped groups), keys (typing into the results pane, which has no variable to
// trace, and the caret that a key moves: read after the widget's class binding has moved it,
// so that a reader hears of it while the key is still down), a click (which sets the caret).
// Added to the bindings of "all", after whatever is there.
constexpr const char* kWatchedEvents[] = {"<FocusIn>",  "<FocusOut>",   "<Map>",          "<Unmap>",
                                          "<KeyPress>", "<KeyRelease>", "<ButtonRelease>"};

// Splits at white space only and knows nothing of Tcl's list quoting, so it suits lists of widget
// paths that contain no blanks or braces.
std::vector<std::string> words(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Text that does not start with a number, or a number too large for int, gives 0, so an odd answer
// from Tk does not throw out of a reading.
int to_int(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return 0;
  }
}

Event event(Event::Kind kind, int node, unsigned state = 0, bool on = false, int offset = 0,
            std::string text = {}) {
  return Event{kind, node, state, on, offset, std::move(text)};
}

// Within Tk's icon list, the canvas that takes the focus.
constexpr std::string_view kIconCanvas = ".cHull.canvas";

// UTF-8 bytes after the first of a character have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while a
// lead byte such as 0xC3 gives 0xC0.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Counts the bytes that start a character, so the two bytes C3 A9 count as one. It expects valid
// UTF-8.
int char_count(std::string_view text) {
  int n = 0;
  for (char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

// For the bytes 61 C3 A9 62, character 2 starts at byte 3, since the A9 is passed over uncounted.
// An n at or past the end, or below zero, gives the text's size, so the character count itself is
// a valid end position.
std::size_t byte_of_char(std::string_view text, int n) {
  std::size_t i = 0;
  for (int seen = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen++ == n) return i;
  }
  return text.size();
}

Tree::Tree(TclBridge& bridge, Labels labels) : bridge_(bridge), labels_(std::move(labels)) {
  const int app = add(Role::Application, "", -1);
  const int frame = add(Role::Frame, ".", app);
  for (const std::string& child : words(bridge_.call({"winfo", "children", "."}))) {
    walk(child, frame);
  }
  relate(0);
  for (Node& node : nodes_) read(node);
  focused_ = focused_node();
}

Tree::~Tree() {
  if (!watching_) return;
  try {
    for (const char* event : kWatchedEvents) {
      // Ours follows a line end, or stands alone when the binding was empty before.
      std::string script = bridge_.call({"bind", "all", event});
      const std::string ours = "\n" + std::string(kChanged);
      for (auto at = script.find(ours); at != std::string::npos; at = script.find(ours)) {
        script.erase(at, ours.size());
      }
      if (script == kChanged) script.clear();
      bridge_.call({"bind", "all", event, script});
    }
    for (const std::string& var : traced_) {
      bridge_.call({"trace", "remove", "variable", var, "write", kChanged});
    }
    if (pending_) bridge_.call({"after", "cancel", kRefresh});
    // The chooser outlives the tree, withdrawn; its list keeps no trace of ours.
    for (const Node& node : nodes_) {
      if (node.role != Role::List || bridge_.call({"info", "commands", node.widget}).empty()) {
        continue;
      }
      bridge_.call({"trace", "remove", "execution", node.widget, "leave",
                    "::quorvel::accessibility::list_changed"});
    }
  } catch (const TclError&) {
    // The window is gone already, and its bindings with it.
  }
}

// The parent must have been added before, or be -1 for the root. Links are ids rather than
// pointers because push_back may move the nodes; callers likewise keep the returned id, not a
// reference.
int Tree::add(Role role, std::string widget, int parent) {
  Node node;
  node.id = static_cast<int>(nodes_.size());
  node.role = role;
  node.widget = std::move(widget);
  node.parent = parent;
  nodes_.push_back(std::move(node));
  if (parent >= 0) nodes_[static_cast<std::size_t>(parent)].children.push_back(nodes_.back().id);
  return nodes_.back().id;
}

// Widgets in the order of their making, which is the order in which they stand on screen.
void Tree::walk(const std::string& widget, int parent) {
  const std::string cls = bridge_.call({"winfo", "class", widget});
  // Tk's icon list (the file dialogs' list of folders) is a frame around a canvas that draws
  // the items; the frame's command reads them.
  if (cls == "TFrame" &&
      bridge_.call({"winfo", "exists", widget + std::string(kIconCanvas)}) == "1") {
    add(Role::List, widget, parent);
    return;
  }
  if (cls == "Frame" || cls == "TFrame") {
    for (const std::string& child : words(bridge_.call({"winfo", "children", widget}))) {
      walk(child, parent);
    }
    return;
  }
  if (cls == "TNotebook") {
    const int list = add(Role::PageTabList, widget, parent);
    for (const std::string& page : words(bridge_.call({widget, "tabs"}))) {
      const int tab = add(Role::PageTab, page, list);
      for (const std::string& child : words(bridge_.call({"winfo", "children", page}))) {
        walk(child, tab);
      }
    }
    return;
  }
  // The classic widgets of the main window, and the themed ones of Tk's dialogs. A menu
  // button (the chooser's folder above the list) is a button that shows its choice.
  static const std::pair<std::string_view, Role> kRoles[] = {
      {"Label", Role::Label},
      {"TLabel", Role::Label},
      {"Button", Role::PushButton},
      {"TButton", Role::PushButton},
      {"TMenubutton", Role::PushButton},
      {"Radiobutton", Role::RadioButton},
      {"TRadiobutton", Role::RadioButton},
      {"Checkbutton", Role::CheckBox},
      {"TCheckbutton", Role::CheckBox},
      {"Entry", Role::Entry},
      {"TEntry", Role::Entry},
      {"Text", Role::TextPane},
      {"Scrollbar", Role::ScrollBar},
  };
  for (const auto& [name, role] : kRoles) {
    if (cls != name) continue;
    const int id = add(role, widget, parent);
    Node& node = nodes_[static_cast<std::size_t>(id)];
    if (node.parent >= 0 && nodes_[static_cast<std::size_t>(node.parent)].role != Role::Frame) {
      // In Tk's dialogs a caption ("Directory:", "Selection:") stands before the field it
      // names; the window's own captions are known by the window.
      if (role == Role::Label) {
        const std::string text = bridge_.call({widget, "cget", "-text"});
        caption_ = !text.empty() && text.back() == ':' ? widget : "";
      } else if (role == Role::Entry || cls == "TMenubutton") {
        node.caption_widget = std::exchange(caption_, "");
      }
    }
    node.live = role == Role::TextPane;
    for (const auto& [field, caption] : labels_.captions) {
      if (field == widget) node.caption_widget = caption;
    }
    for (const auto& [control, help] : labels_.help_lines) {
      if (control == widget) node.help_widget = help;
    }
    return;
  }
  // Anything else: nothing a reader reads or works.
}

int Tree::find_widget(const std::string& widget) const {
  for (const Node& node : nodes_) {
    if (!widget.empty() && node.widget == widget && node.role != Role::PageTab) return node.id;
  }
  return -1;
}

// The relations in both directions: a caption names its field and is its field's label, a
// help line describes its control, the radio buttons of a question are one group, labelled by
// the question.
void Tree::relate(std::size_t from) {
  for (std::size_t i = from; i < nodes_.size(); ++i) {
    Node& node = nodes_[i];
    if (!node.caption_widget.empty()) {
      const int label = find_widget(node.caption_widget);
      if (label >= 0) {
        node.labelled_by = label;
        nodes_[static_cast<std::size_t>(label)].label_for.push_back(node.id);
      }
    }
    if (!node.help_widget.empty()) {
      const int help = find_widget(node.help_widget);
      if (help >= 0) {
        node.described_by = help;
        nodes_[static_cast<std::size_t>(help)].description_for.push_back(node.id);
      }
    }
  }
  if (from > 0) return;  // the groups are the main window's
  for (const Labels::Group& group : labels_.groups) {
    std::vector<int> members;
    for (const std::string& widget : group.members) {
      const int id = find_widget(widget);
      if (id >= 0) members.push_back(id);
    }
    const int label = find_widget(group.caption);
    for (int id : members) {
      Node& member = nodes_[static_cast<std::size_t>(id)];
      member.group = members;
      if (label >= 0) {
        member.labelled_by = label;
        nodes_[static_cast<std::size_t>(label)].label_for.push_back(id);
      }
    }
  }
}

// Valid for a page tab only, whose parent is the tab list that holds the notebook's path. On the
// root, the parent -1 would make node() throw.
std::string Tree::notebook_of(const Node& tab) const { return node(tab.parent).widget; }

void Tree::read(Node& node) const {
  if (node.role == Role::Notification) return;  // no widget: announce() sets it all
  const std::string& w = node.widget;
  unsigned states = 0;
  for (const auto& [widget, name] : labels_.names) {
    if (widget == w) node.name = name;
  }
  if (!node.help_widget.empty())
    node.description = bridge_.call({node.help_widget, "cget", "-text"});
  for (const auto& [widget, description] : labels_.descriptions) {
    if (widget == w) node.description = description;
  }
  switch (node.role) {
    case Role::Application: node.name = bridge_.call({"wm", "title", "."}); return;
    case Role::PageTab: node.name = bridge_.call({notebook_of(node), "tab", w, "-text"}); break;
    case Role::Entry:
      if (!node.caption_widget.empty()) {
        node.name = bridge_.call({node.caption_widget, "cget", "-text"});
      }
      break;
    case Role::Frame:
    case Role::Dialog:
    case Role::Alert: node.name = bridge_.call({"wm", "title", w}); break;
    case Role::List: node.name = "Folders"; break;  // the chooser's: it shows no caption
    case Role::ListItem: node.name = bridge_.call({w, "get", std::to_string(node.index)}); break;
    case Role::TextPane:
    case Role::PageTabList:
    case Role::ScrollBar: break;
    default:
      node.name = bridge_.call({w, "cget", "-text"});
      // A button of Tk's dialogs that shows only an image (the chooser's "up" arrow) is
      // named as Tk names its widget.
      if (node.name.empty() && node.role == Role::PushButton &&
          bridge_.call({"winfo", "toplevel", w}) != ".") {
        node.name = w.substr(w.rfind('.') + 1);
        if (!node.name.empty()) {
          node.name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(node.name[0])));
        }
      }
  }

  // A tab stands on screen while its notebook does, also when its page is hidden.
  const std::string& shown_widget = node.role == Role::PageTab ? notebook_of(node) : w;
  if (bridge_.call({"winfo", "viewable", shown_widget}) == "1") states |= kShowing | kVisible;
  bool enabled = true;
  if (node.role != Role::Frame && node.role != Role::PageTab && node.role != Role::PageTabList &&
      node.role != Role::ScrollBar && node.role != Role::Dialog && node.role != Role::Alert &&
      node.role != Role::List && node.role != Role::ListItem) {
    enabled = bridge_.call({w, "cget", "-state"}) != "disabled";
  }
  if (enabled) states |= kEnabled;
  switch (node.role) {
    case Role::Entry:
      states |= kFocusable | kEditable | kSingleLine;
      node.text = bridge_.call({w, "get"});
      node.caret = caret(node.id);
      break;
    case Role::TextPane:
      states |= kFocusable | kEditable | kMultiLine;
      node.text = bridge_.call({w, "get", "1.0", "end-1c"});
      node.caret = caret(node.id);
      break;
    case Role::PushButton: states |= kFocusable; break;
    case Role::ScrollBar: {
      // Tk's fractions of the text above and below the view; the position is how far the
      // view's top has gone of the way it can go.
      std::istringstream view(bridge_.call({w, "get"}));
      double first = 0, last = 1;
      view >> first >> last;
      const double room = 1.0 - (last - first);
      node.value = room > 1e-9 ? static_cast<int>(std::lround(first / room * 100.0)) : 0;
      if (bridge_.call({w, "cget", "-takefocus"}) != "0") states |= kFocusable;
      break;
    }
    case Role::RadioButton: {
      states |= kFocusable;
      const std::string var = bridge_.call({w, "cget", "-variable"});
      if (bridge_.call({"set", var}) == bridge_.call({w, "cget", "-value"})) states |= kChecked;
      break;
    }
    case Role::CheckBox: {
      states |= kFocusable;
      const std::string var = bridge_.call({w, "cget", "-variable"});
      if (bridge_.call({"set", var}) == bridge_.call({w, "cget", "-onvalue"})) states |= kChecked;
      break;
    }
    case Role::PageTab:
      states |= kFocusable | kSelectable;
      if (bridge_.call({notebook_of(node), "select"}) == w) states |= kSelected;
      break;
    case Role::List: states |= kFocusable; break;
    case Role::ListItem: {
      states |= kFocusable | kSelectable;
      for (const std::string& i : words(bridge_.call({w, "selection", "get"}))) {
        if (to_int(i) == node.index) states |= kSelected;
      }
      break;
    }
    case Role::Frame:
    case Role::Dialog:
    case Role::Alert: {
      // Active while the window holds the display's input focus: Tk then names a focus widget
      // of this window (not of a message box over it). A screen reader speaks only for the
      // active one.
      const std::string focus = bridge_.call({"focus"});
      if (!focus.empty() && bridge_.call({"winfo", "toplevel", focus}) == w) states |= kActive;
      break;
    }
    default: break;
  }
  node.states = states;
}

// The node of the widget that has Tk's focus. The notebook's focus is its shown tab's.
int Tree::focused_node() const {
  const std::string focus = bridge_.call({"focus"});
  if (focus.empty()) return -1;
  for (const Node& node : nodes_) {
    if (node.role == Role::PageTab) {
      if (notebook_of(node) == focus && (node.states & kSelected)) return node.id;
      continue;
    }
    if (node.gone) continue;
    if (node.role == Role::List && focus == node.widget + std::string(kIconCanvas)) {
      // The list's selected item, where its keys work, else the list.
      for (int item : node.children) {
        if (nodes_[static_cast<std::size_t>(item)].states & kSelected) return item;
      }
      return node.id;
    }
    if (node.role != Role::PageTabList && node.role != Role::Application &&
        node.role != Role::ListItem && node.widget == focus) {
      return node.id;
    }
  }
  return -1;
}

std::string Tree::toolkit_version() const { return bridge_.call({"info", "patchlevel"}); }

void Tree::watch(Listener listener) {
  listener_ = std::move(listener);
  if (watching_) return;
  bridge_.add_command(
      kChanged, [this] { changed(); }, /*any_args=*/true);
  bridge_.add_command(kRefresh, [this] {
    pending_ = false;
    refresh();
  });
  for (const char* event : kWatchedEvents) {
    bridge_.call({"bind", "all", event, "+" + std::string(kChanged)});
  }
  bridge_.eval(kWatchList);
  for (const Node& node : nodes_) {
    std::string var;
    if (node.role == Role::Entry) var = bridge_.call({node.widget, "cget", "-textvariable"});
    if (node.role == Role::RadioButton || node.role == Role::CheckBox) {
      var = bridge_.call({node.widget, "cget", "-variable"});
    }
    if (node.role == Role::PageTabList) {
      bridge_.call({"bind", node.widget, "<<NotebookTabChanged>>", "+" + std::string(kChanged)});
    }
    if (var.empty()) continue;
    bool known = false;
    for (const std::string& seen : traced_) known = known || seen == var;
    if (known) continue;
    bridge_.call({"trace", "add", "variable", var, "write", kChanged});
    traced_.push_back(var);
  }
  watching_ = true;
}

// The first call queues the refresh and later ones return until it has run: ten keys handled
// before the next idle moment cost one reading of the window.
void Tree::changed() {
  if (pending_) return;
  pending_ = true;
  bridge_.call({"after", "idle", kRefresh});
}

void Tree::refresh() {
  // What changed goes out in three rounds: names, descriptions, values and states first, then
  // the focus, then texts and carets. A reader that hears of a caret in a field it does not
  // know to have the focus moves there without a word, so a field reached by Tab (where Tk
  // moves the caret to the end as it gives the focus) must be told focused first.
  std::vector<Event> events;
  std::vector<Event> texts;
  try {
    // Windows that came and went, lists refilled: their nodes are made or leave first, so
    // that what is read next is all there is.
    find_dialogs(events);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].role == Role::List && !nodes_[i].gone) fill_list(static_cast<int>(i), events);
    }
    for (Node& node : nodes_) {
      if (node.role == Role::Notification || node.gone) continue;
      const Node before = node;
      read(node);
      if (node.name != before.name) {
        events.push_back(event(Event::NameChanged, node.id));
        // A dialog's button that shows a choice (the chooser's folder, which Return in its
        // field changes while the focus stays there) says its new choice out loud: no focus
        // moves to tell it.
        const int window = window_of(node.id);
        if (node.role == Role::PushButton && node.labelled_by >= 0 && window >= 0 &&
            this->node(window).role != Role::Frame) {
          announcements_.push_back(this->node(node.labelled_by).name + " " + node.name);
        }
      }
      if (node.description != before.description) {
        events.push_back(event(Event::DescriptionChanged, node.id));
      }
      if (node.value != before.value) events.push_back(event(Event::ValueChanged, node.id));
      const unsigned flipped = node.states ^ before.states;
      for (unsigned bit = 1; bit != 0 && bit <= flipped; bit <<= 1) {
        if ((flipped & bit) == 0 || bit == kFocused) continue;
        events.push_back(event(Event::StateChanged, node.id, bit, (node.states & bit) != 0));
      }
      if (node.text != before.text) {
        // One removal and one insertion cover the changed middle.
        const std::string& a = before.text;
        const std::string& b = node.text;
        std::size_t head = 0;
        while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
        while (head > 0 && ((head < a.size() && is_continuation(a[head])) ||
                            (head < b.size() && is_continuation(b[head])))) {
          --head;
        }
        std::size_t tail = 0;
        while (tail < a.size() - head && tail < b.size() - head &&
               a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
          ++tail;
        }
        while (tail > 0 && is_continuation(a[a.size() - tail])) --tail;
        const int offset = char_count(std::string_view(a).substr(0, head));
        if (a.size() - head - tail > 0) {
          texts.push_back(event(Event::TextRemoved, node.id, 0, false, offset,
                                a.substr(head, a.size() - head - tail)));
        }
        if (b.size() - head - tail > 0) {
          texts.push_back(event(Event::TextInserted, node.id, 0, false, offset,
                                b.substr(head, b.size() - head - tail)));
        }
      }
      if (node.caret != before.caret && node.caret >= 0) {
        texts.push_back(event(Event::CaretMoved, node.id, 0, false, node.caret));
      }
    }
    const int focused = focused_node();
    if (focused != focused_) {
      if (focused_ >= 0) {
        nodes_[static_cast<std::size_t>(focused_)].states &= ~kFocused;
        events.push_back(event(Event::StateChanged, focused_, kFocused, false));
      }
      focused_ = focused;
      if (focused >= 0) {
        events.push_back(event(Event::StateChanged, focused, kFocused, true));
        events.push_back(event(Event::Focus, focused));
      }
    }
    if (focused_ >= 0) nodes_[static_cast<std::size_t>(focused_)].states |= kFocused;
  } catch (const TclError&) {
    return;  // the window is being destroyed
  }
  events.insert(events.end(), texts.begin(), texts.end());
  // A report is spoken once its text is in the pane.
  show_announcements(events);
  if (!listener_) return;
  for (const Event& event : events) listener_(event);
}

void Tree::announce(std::string text) {
  announcements_.push_back(std::move(text));
  changed();
}

void Tree::show_announcements(std::vector<Event>& events) {
  constexpr int kFrame = 1;
  for (std::string& text : announcements_) {
    if (notice_ >= 0) {
      // The last one hides and leaves; its object stays, so that a reader still reading it
      // finds it whole.
      Node& old = nodes_[static_cast<std::size_t>(notice_)];
      old.states &= ~(kShowing | kVisible);
      events.push_back(event(Event::StateChanged, notice_, kShowing, false));
      auto& siblings = nodes_[kFrame].children;
      for (std::size_t i = 0; i < siblings.size(); ++i) {
        if (siblings[i] != notice_) continue;
        siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(i));
        events.push_back(event(Event::ChildRemoved, notice_, 0, false, static_cast<int>(i)));
        break;
      }
      old.parent = -1;
    }
    notice_ = add(Role::Notification, "", kFrame);
    Node& notice = nodes_[static_cast<std::size_t>(notice_)];
    notice.name = text;
    notice.states = kEnabled;
    const int index = static_cast<int>(nodes_[kFrame].children.size()) - 1;
    events.push_back(event(Event::ChildAdded, notice_, 0, false, index));
    notice.states |= kShowing | kVisible;
    events.push_back(event(Event::StateChanged, notice_, kShowing, true));
    events.push_back(event(Event::Announcement, notice_, 0, false, 0, std::move(text)));
  }
  announcements_.clear();
}

Bounds Tree::bounds(int id) const {
  const Node& n = node(id);
  std::string w = n.widget;
  if (n.role == Role::Application || n.role == Role::Notification || n.gone) return {};
  if (n.role == Role::ListItem) w = n.widget;  // the items are drawn; the list stands for them
  if (n.role == Role::PageTab) {
    // The tab's own rectangle within the notebook's row of tabs.
    const std::string nb = notebook_of(n);
    Bounds b;
    b.x = to_int(bridge_.call({"winfo", "rootx", nb}));
    b.y = to_int(bridge_.call({"winfo", "rooty", nb}));
    const int index = to_int(bridge_.call({nb, "index", w}));
    const int page_y = to_int(bridge_.call({"winfo", "y", w}));
    const int width = to_int(bridge_.call({"winfo", "width", nb}));
    // The tab row lies above the page; tabs are found by asking the notebook which tab stands
    // under each column of the row.
    int first = -1, last = -1;
    for (int x = 0; x < width; ++x) {
      const std::string at =
          bridge_.call({nb, "identify", "tab", std::to_string(x), std::to_string(page_y / 2)});
      if (at == std::to_string(index)) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first < 0) return {b.x, b.y, 0, 0};
    return {b.x + first, b.y, last - first + 1, page_y};
  }
  return {to_int(bridge_.call({"winfo", "rootx", w})), to_int(bridge_.call({"winfo", "rooty", w})),
          to_int(bridge_.call({"winfo", "width", w})),
          to_int(bridge_.call({"winfo", "height", w}))};
}

int Tree::window_of(int id) const {
  for (int at = id; at >= 0; at = node(at).parent) {
    const Role role = node(at).role;
    if (role == Role::Frame || role == Role::Dialog || role == Role::Alert) return at;
  }
  return -1;
}

Bounds Tree::window_bounds(int id) const {
  for (int at = id; at >= 0; at = node(at).parent) {
    const Role role = node(at).role;
    if (role == Role::Frame || role == Role::Dialog || role == Role::Alert) return bounds(at);
  }
  return bounds(1);
}

// The toplevels that show beside the main window, each a dialog of the tree while it shows:
// one that closes (a message box destroyed, the chooser withdrawn) leaves, one that opens
// (again) comes in anew.
void Tree::find_dialogs(std::vector<Event>& events) {
  std::vector<std::string> shown;
  for (const std::string& w : words(bridge_.call({"winfo", "children", "."}))) {
    if (bridge_.call({"winfo", "toplevel", w}) == w &&
        bridge_.call({"winfo", "viewable", w}) == "1") {
      shown.push_back(w);
    }
  }
  for (auto it = dialogs_.begin(); it != dialogs_.end();) {
    const bool open =
        std::find(shown.begin(), shown.end(), node(*it).widget) != shown.end() &&
        std::string_view(node(*it).name) == bridge_.call({"wm", "title", node(*it).widget});
    if (open) {
      ++it;
      continue;
    }
    leave(*it, events);
    it = dialogs_.erase(it);
  }
  for (const std::string& w : shown) {
    bool known = false;
    for (int id : dialogs_) known = known || node(id).widget == w;
    if (!known) add_dialog(w, events);
  }
}

void Tree::add_dialog(const std::string& top, std::vector<Event>& events) {
  const std::size_t first = nodes_.size();
  const Role role = bridge_.call({"winfo", "class", top}) == "Dialog" ? Role::Alert : Role::Dialog;
  const int id = add(role, top, 0);
  caption_.clear();
  for (const std::string& child : words(bridge_.call({"winfo", "children", top}))) {
    walk(child, id);
  }
  relate(first);
  if (watching_) {
    for (std::size_t i = first; i < nodes_.size(); ++i) {
      if (nodes_[i].role == Role::List) {
        bridge_.call({"::quorvel::accessibility::watch_list", nodes_[i].widget});
      }
    }
  }
  // Read whole, but with no state yet: the refresh that follows tells it showing, active and
  // focused as it becomes so.
  for (std::size_t i = first; i < nodes_.size(); ++i) {
    read(nodes_[i]);
    nodes_[i].states = 0;
  }
  dialogs_.push_back(id);
  events.push_back(
      event(Event::ChildAdded, id, 0, false, static_cast<int>(nodes_[0].children.size()) - 1));
}

// Takes node id and all below it out of the tree, told as its window's closing.
void Tree::leave(int id, std::vector<Event>& events) {
  Node& gone = nodes_[static_cast<std::size_t>(id)];
  for (unsigned bit : {kActive, kShowing}) {
    if (gone.states & bit) events.push_back(event(Event::StateChanged, id, bit, false));
  }
  auto& siblings = nodes_[static_cast<std::size_t>(gone.parent)].children;
  const auto at = std::find(siblings.begin(), siblings.end(), id);
  if (at != siblings.end()) {
    events.push_back(
        event(Event::ChildRemoved, id, 0, false, static_cast<int>(at - siblings.begin())));
    siblings.erase(at);
  }
  std::vector<int> todo = {id};
  while (!todo.empty()) {
    Node& n = nodes_[static_cast<std::size_t>(todo.back())];
    todo.pop_back();
    n.gone = true;
    n.states = 0;
    if (n.id == focused_) focused_ = -1;
    todo.insert(todo.end(), n.children.begin(), n.children.end());
  }
}

// The list's items as the list holds them now; a list that holds others than before (the
// chooser in another folder) gets new items throughout.
void Tree::fill_list(int list, std::vector<Event>& events) {
  const std::string widget = node(list).widget;
  std::vector<std::string> names;
  const int count = to_int(bridge_.call({widget, "index", "end"}));
  for (int i = 0; i < count; ++i) names.push_back(bridge_.call({widget, "get", std::to_string(i)}));
  std::vector<std::string> had;
  for (int item : node(list).children) had.push_back(node(item).name);
  if (had == names) return;
  while (!node(list).children.empty()) leave(node(list).children.back(), events);
  for (int i = 0; i < count; ++i) {
    const int item = add(Role::ListItem, widget, list);
    Node& n = nodes_[static_cast<std::size_t>(item)];
    n.index = i;
    n.name = names[static_cast<std::size_t>(i)];
    events.push_back(event(Event::ChildAdded, item, 0, false, i));
  }
}

int Tree::caret(int id) const {
  const Node& n = node(id);
  if (n.gone) return n.caret;
  if (n.role == Role::Entry) return to_int(bridge_.call({n.widget, "index", "insert"}));
  if (n.role == Role::TextPane) {
    return to_int(bridge_.call({n.widget, "count", "-chars", "1.0", "insert"}));
  }
  return -1;
}

void Tree::set_caret(int id, int offset) {
  const Node& n = node(id);
  if (n.gone) return;
  if (n.role == Role::Entry) bridge_.call({n.widget, "icursor", std::to_string(offset)});
  if (n.role == Role::TextPane) {
    bridge_.call({n.widget, "mark", "set", "insert", "1.0 + " + std::to_string(offset) + " chars"});
  }
  changed();  // the caret's move is told as a key's would be
}

void Tree::set_text(int id, const std::string& text) {
  const Node& n = node(id);
  if (n.gone) return;
  if (n.role == Role::Entry) {
    const std::string var = bridge_.call({n.widget, "cget", "-textvariable"});
    if (!var.empty()) {
      bridge_.set_var(var, text);
    } else {
      bridge_.call({n.widget, "delete", "0", "end"});
      bridge_.call({n.widget, "insert", "0", text});
    }
  } else if (n.role == Role::TextPane) {
    bridge_.call({n.widget, "delete", "1.0", "end"});
    bridge_.call({n.widget, "insert", "end", text});
  } else {
    return;
  }
  refresh();  // the text events go out before the caller hears back
}

bool Tree::has_action(int id) const {
  switch (node(id).role) {
    case Role::PushButton:
    case Role::RadioButton:
    case Role::CheckBox:
    case Role::PageTab: return true;
    default: return false;
  }
}

std::string Tree::action_name(int id) const {
  if (!has_action(id)) return "";
  return node(id).role == Role::PageTab ? "switch" : "click";
}

bool Tree::do_action(int id) {
  if (!has_action(id) || node(id).gone) return false;
  const Node& n = node(id);
  if (n.role == Role::PageTab) {
    bridge_.call({"after", "idle", notebook_of(n), "select", n.widget});
  } else {
    bridge_.call({"after", "idle", n.widget, "invoke"});
  }
  return true;
}

void Tree::grab_focus(int id) {
  const Node& n = node(id);
  if (n.role == Role::Application || n.role == Role::Notification || n.gone) return;
  if (n.role == Role::ListItem || n.role == Role::List) {
    bridge_.call({"focus", n.widget + std::string(kIconCanvas)});
    if (n.role == Role::ListItem) {
      bridge_.call({n.widget, "selection", "clear", "0", "end"});
      bridge_.call({n.widget, "selection", "set", std::to_string(n.index)});
    }
    changed();
    return;
  }
  bridge_.call({"focus", n.role == Role::PageTab ? notebook_of(n) : n.widget});
}

// The id must be a tab list's. Gives -1 when the shown page matches none of its tabs.
int Tree::selected_tab(int tab_list) const {
  const Node& list = node(tab_list);
  const std::string shown = bridge_.call({list.widget, "select"});
  for (std::size_t i = 0; i < list.children.size(); ++i) {
    if (node(list.children[i]).widget == shown) return static_cast<int>(i);
  }
  return -1;
}

bool Tree::select_tab(int tab_list, int index) {
  const Node& list = node(tab_list);
  if (list.role != Role::PageTabList || index < 0 ||
      index >= static_cast<int>(list.children.size())) {
    return false;
  }
  // Switches at once, unlike do_action(), which waits for an idle moment.
  bridge_.call(
      {list.widget, "select", node(list.children[static_cast<std::size_t>(index)]).widget});
  return true;
}

}  // namespace quorvel::app::accessibility

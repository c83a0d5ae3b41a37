#pragma once

// What the window shows to assistive technology, apart from any platform: a tree of accessible
// nodes (role, name, states, text, bounds, one default action) read from the Tk widgets through
// the app's bridge, and the events a screen reader needs when they change. The platform glues
// (ATK on Linux, MSAA on Windows) only translate this tree and its events; when Tk brings an
// accessibility of its own, this folder goes as a whole.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/tcl_bridge.h"

namespace quorvel::app::accessibility {

enum class Role {
  Application,  // the program, the tree's root
  Frame,        // the main window
  Label,
  PageTabList,
  PageTab,
  Entry,  // a single-line editable text
  PushButton,
  RadioButton,
  CheckBox,
  TextPane,  // a multi-line editable text
  ScrollBar,
  // A report as it arrives: shown once, wherever the focus stands, then replaced by the next.
  // It has no widget; the results pane keeps the text.
  Notification,
  // The program's other windows while they show: Tk's message box (an alert) and its other
  // dialogs, the folder chooser's among them, with the chooser's list of folders.
  Dialog,
  Alert,
  List,
  ListItem,  // widget: its list's; index: its place in the list
};

// Bits of Node::states.
enum State : unsigned {
  kShowing = 1u << 0,  // on screen: mapped, with every ancestor mapped
  kVisible = 1u << 1,
  kFocusable = 1u << 2,
  kFocused = 1u << 3,
  kEnabled = 1u << 4,
  kChecked = 1u << 5,
  kSelected = 1u << 6,
  kEditable = 1u << 7,
  kMultiLine = 1u << 8,
  kSingleLine = 1u << 9,
  kSelectable = 1u << 10,
  kActive = 1u << 11,  // the frame's, while the window has the input focus
};

struct Bounds {
  int x = 0, y = 0, width = 0, height = 0;  // on the screen, in pixels
};

struct Node {
  int id = 0;  // its index in Tree::nodes()
  // Left the tree with its window (a dialog closed, a list refilled): no part of any window,
  // and its widget may be gone. Its node stays, so that a reader still holding it finds it.
  bool gone = false;
  int index = -1;
  Role role = Role::Label;
  std::string widget;  // the Tk path; for a page tab, the page's frame
  int parent = -1;
  std::vector<int> children;
  std::string name;
  unsigned states = 0;
  std::string text;            // the whole text of an entry or the results pane, UTF-8
  int caret = -1;              // in text, in characters; -1 where there is no text
  std::string caption_widget;  // an entry's: the label whose text names it
  std::string help_widget;     // the label whose text describes it (a help line)
  std::string description;
  // Relations, as node ids: the label that names this node and the nodes a label names; the
  // label that describes it and those a label describes; the radio buttons of its group,
  // itself among them, in their order on screen.
  int labelled_by = -1;
  std::vector<int> label_for;
  int described_by = -1;
  std::vector<int> description_for;
  std::vector<int> group;
  // A scroll bar's position: 0 at the top of what it scrolls, 100 at the end; -1 elsewhere.
  int value = -1;
  // The results pane: text added to it is news that a reader tells when it has a moment,
  // wherever the focus stands (a polite live region).
  bool live = false;
};

struct Event {
  enum Kind {
    Focus,         // node took the focus
    StateChanged,  // state (one bit) became on
    NameChanged,
    TextInserted,  // text at offset (in characters)
    TextRemoved,
    CaretMoved,  // to offset, after the text events and the focus of the same change
    DescriptionChanged,
    ValueChanged,
    ChildAdded,    // node is new, the child at offset of its parent
    ChildRemoved,  // node left its parent, where it was the child at offset
    Announcement,  // text is to be spoken now, whatever has the focus (node: the notification)
  };
  Kind kind;
  int node;
  unsigned state = 0;
  bool on = false;
  int offset = 0;
  std::string text;
};

// Characters (code points) in UTF-8 text, and the byte where character n starts.
int char_count(std::string_view text);
std::size_t byte_of_char(std::string_view text, int n);

// What the window's code knows of its widgets that the widgets do not say themselves: widget
// paths, each pair (widget, label) or (widget, text).
struct Labels {
  // A field and the caption above it, whose current text names it.
  std::vector<std::pair<std::string, std::string>> captions;
  // A control and the line that explains it (a help line), whose current text describes it.
  std::vector<std::pair<std::string, std::string>> help_lines;
  // Radio buttons that answer one question, and the label that asks it.
  struct Group {
    std::string caption;
    std::vector<std::string> members;
  };
  std::vector<Group> groups;
  // Names and descriptions for widgets that show no text of their own.
  std::vector<std::pair<std::string, std::string>> names;
  std::vector<std::pair<std::string, std::string>> descriptions;
};

class Tree {
 public:
  using Listener = std::function<void(const Event&)>;

  // Reads the whole window once: every widget that shows text or takes input becomes a node;
  // frames only group. The window's own widgets are all made at start, so their part of the
  // tree keeps its shape; only the notifications come and go.
  Tree(TclBridge& bridge, Labels labels);
  ~Tree();  // takes its bindings and traces off the window
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::vector<Node>& nodes() const { return nodes_; }
  const Node& node(int id) const { return nodes_.at(static_cast<std::size_t>(id)); }
  std::string toolkit_version() const;

  // Every change that the window makes from now on is read again soon after (within the same
  // turn of the event loop) and reported to listener as events.
  void watch(Listener listener);
  // Reads names, states and texts again and reports what changed. Also called by the window
  // when it writes to the results pane.
  void refresh();
  // Asks for a refresh at the next idle moment of the event loop; many asks make one refresh.
  void changed();
  // Speaks text at the next refresh, after the events of what changed with it: a new
  // notification under the frame shows with text as its name and the previous one leaves,
  // and text goes out as an announcement too. One object per report, so that a reader that
  // reads a notification late still finds its own text, never the next one's.
  void announce(std::string text);

  // Live readings and the actions; id names a node.
  Bounds bounds(int id) const;
  Bounds window_bounds(int id) const;  // the window's that holds node id
  int caret(int id) const;             // in characters
  void set_caret(int id, int offset);
  // Sets the whole text of an entry (through its Tk variable) or of the results pane.
  void set_text(int id, const std::string& text);
  bool has_action(int id) const;
  std::string action_name(int id) const;
  // What a click does: invokes the button, radiobutton or checkbutton, or shows the tab's page.
  // Done at the next idle moment, so that a caller waiting for the answer is never held by
  // what the click starts (a message box). False for a node without an action.
  bool do_action(int id);
  void grab_focus(int id);
  // The tab list's pages: the index of the shown one, and showing another.
  int selected_tab(int tab_list) const;
  bool select_tab(int tab_list, int index);

 private:
  int add(Role role, std::string widget, int parent);
  void walk(const std::string& widget, int parent);
  void relate(std::size_t from);
  int window_of(int id) const;  // the frame's, a dialog's or an alert's node; -1 for none
  int find_widget(const std::string& widget) const;
  void find_dialogs(std::vector<Event>& events);
  void add_dialog(const std::string& top, std::vector<Event>& events);
  void leave(int id, std::vector<Event>& events);
  void fill_list(int list, std::vector<Event>& events);
  void show_announcements(std::vector<Event>& events);
  void read(Node& node) const;
  int focused_node() const;
  std::string notebook_of(const Node& tab) const;

  TclBridge& bridge_;
  Labels labels_;
  std::vector<Node> nodes_;
  std::vector<std::string> announcements_;  // not yet shown
  int notice_ = -1;                         // the notification showing now
  std::vector<int> dialogs_;                // the dialogs in the tree now
  std::string caption_;  // while a dialog is read: the last caption, for the next field
  Listener listener_;
  std::vector<std::string> traced_;  // the variables with our write trace
  bool watching_ = false;
  bool pending_ = false;
  int focused_ = -1;
};

}  // namespace quorvel::app::accessibility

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
  TextPane,   // a multi-line editable text
  ScrollBar,  // takes the focus on its way through the window, so a reader must know it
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
  Role role = Role::Label;
  std::string widget;  // the Tk path; for a page tab, the page's frame
  int parent = -1;
  std::vector<int> children;
  std::string name;
  unsigned states = 0;
  std::string text;            // the whole text of an entry or the results pane, UTF-8
  int caret = -1;              // in text, in characters; -1 where there is no text
  std::string caption_widget;  // an entry's: the label whose text names it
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
    CaretMoved,  // to offset, after the text events of the same change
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

class Tree {
 public:
  using Listener = std::function<void(const Event&)>;
  // An entry's caption: the entry's widget, and the label whose current text names it.
  using Captions = std::vector<std::pair<std::string, std::string>>;

  // Reads the whole window once: every widget that shows text or takes input becomes a node;
  // frames only group. The tree's shape never changes afterwards (the window's widgets are
  // all made at start), only what refresh() reads again.
  Tree(TclBridge& bridge, Captions captions);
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

  // Live readings and the actions; id names a node.
  Bounds bounds(int id) const;
  Bounds window_bounds() const;  // the main window's
  int caret(int id) const;       // in characters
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
  void read(Node& node) const;
  int focused_node() const;
  std::string notebook_of(const Node& tab) const;

  TclBridge& bridge_;
  Captions captions_;
  std::vector<Node> nodes_;
  Listener listener_;
  std::vector<std::string> traced_;  // the variables with our write trace
  bool watching_ = false;
  bool pending_ = false;
  int focused_ = -1;
};

}  // namespace quorvel::app::accessibility

// Linux: the accessible tree as ATK objects, which at-spi2-atk's bridge puts on the session's
// accessibility bus. GLib's default main context (where the bridge does its D-Bus work) is
// served from inside Tk's event loop, so no thread of its own runs it.

#define ATK_DISABLE_DEPRECATION_WARNINGS
#include <atk-bridge.h>
#include <atk/atk.h>
#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "app/accessibility/accessibility.h"
#include "app/accessibility/platform.h"

namespace quorvel::app::accessibility {
namespace {

class AtkSession;

// One ATK object per node of the tree.
struct QuorvelAtk {
  AtkObject parent;
  AtkSession* session;
  int node;
};
struct QuorvelAtkClass {
  AtkObjectClass parent_class;
};

AtkSession* the_session = nullptr;  // ATK's root and toolkit name are process-wide
AtkObject* the_root = nullptr;

QuorvelAtk* self(gpointer object) { return reinterpret_cast<QuorvelAtk*>(object); }

// A GLib main context iterated from Tcl's event loop: prepare and query before Tcl waits (its
// descriptors become Tcl's file handlers, its timeout bounds the wait), check and dispatch
// after.
class GLibPump : public LoopSource {
 public:
  GLibPump() : context_(g_main_context_default()) { g_main_context_acquire(context_); }
  ~GLibPump() override { g_main_context_release(context_); }

  void prepare(std::vector<Fd>& fds, int& timeout_ms) override {
    prepared_ = false;
    if (dispatching_) return;  // a nested loop inside a dispatch: GLib is busy already
    const bool ready = g_main_context_prepare(context_, &priority_) != FALSE;
    int timeout = -1;
    for (;;) {
      const int n = g_main_context_query(context_, priority_, &timeout, polls_.data(),
                                         static_cast<gint>(polls_.size()));
      if (n <= static_cast<int>(polls_.size())) {
        count_ = n;
        break;
      }
      polls_.resize(static_cast<std::size_t>(n));
    }
    for (int i = 0; i < count_; ++i) {
      const GPollFD& p = polls_[static_cast<std::size_t>(i)];
      fds.push_back(
          {p.fd, (p.events & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0, (p.events & G_IO_OUT) != 0});
    }
    timeout_ms = ready ? 0 : timeout;
    prepared_ = true;
  }

  void check() override {
    if (!prepared_) return;
    prepared_ = false;
    for (int i = 0; i < count_; ++i) polls_[static_cast<std::size_t>(i)].revents = 0;
    g_poll(polls_.data(), static_cast<guint>(count_), 0);
    if (g_main_context_check(context_, priority_, polls_.data(), count_)) {
      dispatching_ = true;
      g_main_context_dispatch(context_);
      dispatching_ = false;
    }
  }

 private:
  GMainContext* context_;
  std::vector<GPollFD> polls_ = std::vector<GPollFD>(8);
  int count_ = 0;
  gint priority_ = 0;
  bool prepared_ = false;
  bool dispatching_ = false;
};

class AtkSession : public Session {
 public:
  AtkSession(TclBridge& bridge, Labels labels);
  ~AtkSession() override;
  void changed() override { tree_.changed(); }
  void announce(std::string text) override { tree_.announce(std::move(text)); }

  Tree& tree() { return tree_; }
  // The bridge adds its listeners: clients listen from now on.
  void listened();
  AtkObject* object(int id) { return objects_.at(static_cast<std::size_t>(id)); }
  // The objects of the nodes made since (a notification, a dialog, a list's items), with
  // their parents set.
  void add_objects();
  AtkObject* root() { return objects_.front(); }
  const std::string& version() const { return version_; }

 private:
  void on_event(const Event& event);
  static gboolean announce(gpointer session);

  TclBridge& bridge_;
  Tree tree_;
  std::string version_;
  std::vector<AtkObject*> objects_;
  GLibPump pump_;
  bool bridged_ = false;
  guint announcing_ = 0;  // the GLib source of a pending announce()
};

// --- AtkObject ------------------------------------------------------------------------------

AtkRole atk_role(Role role) {
  switch (role) {
    case Role::Application: return ATK_ROLE_APPLICATION;
    case Role::Frame: return ATK_ROLE_FRAME;
    case Role::Label: return ATK_ROLE_LABEL;
    case Role::PageTabList: return ATK_ROLE_PAGE_TAB_LIST;
    case Role::PageTab: return ATK_ROLE_PAGE_TAB;
    case Role::Entry: return ATK_ROLE_ENTRY;
    case Role::PushButton: return ATK_ROLE_PUSH_BUTTON;
    case Role::RadioButton: return ATK_ROLE_RADIO_BUTTON;
    case Role::CheckBox: return ATK_ROLE_CHECK_BOX;
    case Role::TextPane: return ATK_ROLE_TEXT;
    case Role::ScrollBar: return ATK_ROLE_SCROLL_BAR;
    case Role::Notification: return ATK_ROLE_NOTIFICATION;
    case Role::Dialog: return ATK_ROLE_DIALOG;
    case Role::Alert: return ATK_ROLE_ALERT;
    case Role::List: return ATK_ROLE_LIST;
    case Role::ListItem: return ATK_ROLE_LIST_ITEM;
  }
  return ATK_ROLE_UNKNOWN;
}

constexpr std::pair<unsigned, AtkStateType> kStates[] = {
    {kShowing, ATK_STATE_SHOWING},        {kVisible, ATK_STATE_VISIBLE},
    {kFocusable, ATK_STATE_FOCUSABLE},    {kFocused, ATK_STATE_FOCUSED},
    {kEnabled, ATK_STATE_ENABLED},        {kEnabled, ATK_STATE_SENSITIVE},
    {kChecked, ATK_STATE_CHECKED},        {kSelected, ATK_STATE_SELECTED},
    {kEditable, ATK_STATE_EDITABLE},      {kMultiLine, ATK_STATE_MULTI_LINE},
    {kSingleLine, ATK_STATE_SINGLE_LINE}, {kSelectable, ATK_STATE_SELECTABLE},
    {kActive, ATK_STATE_ACTIVE},
};

const Node& node_of(gpointer object) {
  return self(object)->session->tree().node(self(object)->node);
}

gint get_n_children(AtkObject* object) {
  return static_cast<gint>(node_of(object).children.size());
}

AtkObject* ref_child(AtkObject* object, gint i) {
  const Node& node = node_of(object);
  if (i < 0 || i >= static_cast<gint>(node.children.size())) return nullptr;
  AtkObject* child = self(object)->session->object(node.children[static_cast<std::size_t>(i)]);
  return ATK_OBJECT(g_object_ref(child));
}

gint get_index_in_parent(AtkObject* object) {
  const Node& node = node_of(object);
  if (node.parent < 0) return -1;
  const Node& parent = self(object)->session->tree().node(node.parent);
  for (std::size_t i = 0; i < parent.children.size(); ++i) {
    if (parent.children[i] == node.id) return static_cast<gint>(i);
  }
  return -1;
}

AtkStateSet* ref_state_set(AtkObject* object) {
  AtkStateSet* set = atk_state_set_new();
  const unsigned states = node_of(object).states;
  for (const auto& [bit, state] : kStates) {
    if (states & bit) atk_state_set_add_state(set, state);
  }
  return set;
}

AtkAttributeSet* add_attribute(AtkAttributeSet* set, const char* name, const char* value) {
  auto* attribute = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
  attribute->name = g_strdup(name);
  attribute->value = g_strdup(value);
  return g_slist_append(set, attribute);
}

// A live region says so as the web's do (ARIA's aria-live and aria-relevant, as browsers put
// them on the bus): on itself, and as the container of the text it gains.
AtkAttributeSet* get_attributes(AtkObject* object) {
  AtkAttributeSet* set = nullptr;
  if (node_of(object).live) {
    for (const char* name : {"live", "container-live"}) set = add_attribute(set, name, "polite");
    for (const char* name : {"relevant", "container-relevant"}) {
      set = add_attribute(set, name, "additions");
    }
  }
  return set;
}

void add_relation(AtkRelationSet* set, AtkRelationType type, const std::vector<int>& targets,
                  AtkSession* session) {
  if (targets.empty()) return;
  std::vector<AtkObject*> objects;
  for (int id : targets) objects.push_back(session->object(id));
  AtkRelation* relation = atk_relation_new(objects.data(), static_cast<gint>(objects.size()), type);
  atk_relation_set_add(set, relation);
  g_object_unref(relation);
}

// Made anew at each ask from the tree's relations, which never change.
AtkRelationSet* ref_relation_set(AtkObject* object) {
  AtkRelationSet* set = atk_relation_set_new();
  const Node& node = node_of(object);
  AtkSession* session = self(object)->session;
  if (node.labelled_by >= 0)
    add_relation(set, ATK_RELATION_LABELLED_BY, {node.labelled_by}, session);
  add_relation(set, ATK_RELATION_LABEL_FOR, node.label_for, session);
  if (node.described_by >= 0) {
    add_relation(set, ATK_RELATION_DESCRIBED_BY, {node.described_by}, session);
  }
  add_relation(set, ATK_RELATION_DESCRIPTION_FOR, node.description_for, session);
  // GTK gives a group's members last first, and readers count positions so (Orca takes the
  // position in the group from the end of the list).
  add_relation(set, ATK_RELATION_MEMBER_OF,
               std::vector<int>(node.group.rbegin(), node.group.rend()), session);
  return set;
}

void quorvel_atk_class_init(gpointer klass, gpointer /*data*/) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = get_n_children;
  atk->ref_child = ref_child;
  atk->get_index_in_parent = get_index_in_parent;
  atk->ref_state_set = ref_state_set;
  atk->get_attributes = get_attributes;
  atk->ref_relation_set = ref_relation_set;
}

// --- Component --------------------------------------------------------------------------------

void get_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                 AtkCoordType coords) {
  Tree& tree = self(component)->session->tree();
  Bounds b = tree.bounds(self(component)->node);
  if (coords == ATK_XY_WINDOW) {
    const Bounds window = tree.window_bounds(self(component)->node);
    b.x -= window.x;
    b.y -= window.y;
  }
  if (x) *x = b.x;
  if (y) *y = b.y;
  if (width) *width = b.width;
  if (height) *height = b.height;
}

gboolean grab_focus(AtkComponent* component) {
  self(component)->session->tree().grab_focus(self(component)->node);
  return TRUE;
}

void component_init(gpointer iface, gpointer /*data*/) {
  auto* c = static_cast<AtkComponentIface*>(iface);
  c->get_extents = get_extents;
  c->grab_focus = grab_focus;
}

// --- Text and EditableText -------------------------------------------------------------------

const std::string& text_of(gpointer object) { return node_of(object).text; }

gchar* substring(const std::string& text, gint start, gint end) {
  const gint length = char_count(text);
  if (end < 0 || end > length) end = length;
  if (start < 0) start = 0;
  if (start > end) start = end;
  const std::size_t from = byte_of_char(text, start);
  const std::size_t to = byte_of_char(text, end);
  return g_strndup(text.data() + from, to - from);
}

gchar* get_text(AtkText* text, gint start, gint end) {
  return substring(text_of(text), start, end);
}

gint get_character_count(AtkText* text) { return char_count(text_of(text)); }

gunichar get_character_at_offset(AtkText* text, gint offset) {
  const std::string& t = text_of(text);
  if (offset < 0 || offset >= char_count(t)) return 0;
  return g_utf8_get_char(t.data() + byte_of_char(t, offset));
}

gint get_caret_offset(AtkText* text) { return self(text)->session->tree().caret(self(text)->node); }

gboolean set_caret_offset(AtkText* text, gint offset) {
  self(text)->session->tree().set_caret(self(text)->node, offset);
  return TRUE;
}

// The character, word, sentence, line or paragraph around offset. Words end at blanks,
// sentences, lines and paragraphs at line ends.
gchar* get_string_at_offset(AtkText* text, gint offset, AtkTextGranularity granularity,
                            gint* start_offset, gint* end_offset) {
  const std::string& t = text_of(text);
  const gint length = char_count(t);
  if (offset < 0) offset = 0;
  if (offset > length) offset = length;
  gint start = offset, end = offset;
  auto char_at = [&](gint i) { return t[byte_of_char(t, i)]; };
  if (granularity == ATK_TEXT_GRANULARITY_CHAR) {
    end = offset < length ? offset + 1 : offset;
  } else {
    const bool words = granularity == ATK_TEXT_GRANULARITY_WORD;
    auto stops = [&](char c) { return c == '\n' || (words && (c == ' ' || c == '\t')); };
    while (start > 0 && !stops(char_at(start - 1))) --start;
    while (end < length && !stops(char_at(end))) ++end;
    if (end < length) ++end;  // the line end or blank belongs to what it ends
  }
  *start_offset = start;
  *end_offset = end;
  return substring(t, start, end);
}

// The older form of the same, which readers still ask (Orca for the character or line at the
// caret): a boundary's start and end give the same pieces here.
gchar* get_text_at_offset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start_offset,
                          gint* end_offset) {
  AtkTextGranularity granularity = ATK_TEXT_GRANULARITY_LINE;
  switch (boundary) {
    case ATK_TEXT_BOUNDARY_CHAR: granularity = ATK_TEXT_GRANULARITY_CHAR; break;
    case ATK_TEXT_BOUNDARY_WORD_START:
    case ATK_TEXT_BOUNDARY_WORD_END: granularity = ATK_TEXT_GRANULARITY_WORD; break;
    case ATK_TEXT_BOUNDARY_SENTENCE_START:
    case ATK_TEXT_BOUNDARY_SENTENCE_END: granularity = ATK_TEXT_GRANULARITY_SENTENCE; break;
    default: break;
  }
  return get_string_at_offset(text, offset, granularity, start_offset, end_offset);
}

// The texts have one look throughout: a single run of no attributes. Readers split a line
// into its runs to speak each in its language, and speak nothing of a line without any.
AtkAttributeSet* get_run_attributes(AtkText* text, gint /*offset*/, gint* start_offset,
                                    gint* end_offset) {
  *start_offset = 0;
  *end_offset = char_count(text_of(text));
  return nullptr;
}

void text_init(gpointer iface, gpointer /*data*/) {
  auto* t = static_cast<AtkTextIface*>(iface);
  t->get_text = get_text;
  t->get_character_count = get_character_count;
  t->get_character_at_offset = get_character_at_offset;
  t->get_caret_offset = get_caret_offset;
  t->set_caret_offset = set_caret_offset;
  t->get_string_at_offset = get_string_at_offset;
  t->get_text_at_offset = get_text_at_offset;
  t->get_run_attributes = get_run_attributes;
}

void set_text_contents(AtkEditableText* text, const gchar* contents) {
  self(text)->session->tree().set_text(self(text)->node, contents ? contents : "");
}

void insert_text(AtkEditableText* text, const gchar* string, gint length, gint* position) {
  std::string t = text_of(text);
  const gint at = position ? std::max(0, std::min(*position, char_count(t))) : char_count(t);
  const std::string added = length < 0 ? std::string(string) : std::string(string, length);
  t.insert(byte_of_char(t, at), added);
  self(text)->session->tree().set_text(self(text)->node, t);
  if (position) *position = at + char_count(added);
}

void delete_text(AtkEditableText* text, gint start, gint end) {
  std::string t = text_of(text);
  const gint length = char_count(t);
  if (end < 0 || end > length) end = length;
  if (start < 0) start = 0;
  if (start >= end) return;
  const std::size_t from = byte_of_char(t, start);
  t.erase(from, byte_of_char(t, end) - from);
  self(text)->session->tree().set_text(self(text)->node, t);
}

void editable_text_init(gpointer iface, gpointer /*data*/) {
  auto* e = static_cast<AtkEditableTextIface*>(iface);
  e->set_text_contents = set_text_contents;
  e->insert_text = insert_text;
  e->delete_text = delete_text;
}

// --- Action -----------------------------------------------------------------------------------

gboolean do_action(AtkAction* action, gint i) {
  if (i != 0) return FALSE;
  return self(action)->session->tree().do_action(self(action)->node) ? TRUE : FALSE;
}

gint get_n_actions(AtkAction* /*action*/) { return 1; }

const gchar* get_action_name(AtkAction* action, gint i) {
  if (i != 0) return nullptr;
  return node_of(action).role == Role::PageTab ? "switch" : "click";
}

void action_init(gpointer iface, gpointer /*data*/) {
  auto* a = static_cast<AtkActionIface*>(iface);
  a->do_action = do_action;
  a->get_n_actions = get_n_actions;
  a->get_name = get_action_name;
}

// --- Selection (the tab list) -----------------------------------------------------------------

gboolean add_selection(AtkSelection* selection, gint i) {
  return self(selection)->session->tree().select_tab(self(selection)->node, i) ? TRUE : FALSE;
}

AtkObject* ref_selection(AtkSelection* selection, gint i) {
  if (i != 0) return nullptr;
  const int shown = self(selection)->session->tree().selected_tab(self(selection)->node);
  if (shown < 0) return nullptr;
  return ref_child(ATK_OBJECT(selection), shown);
}

gint get_selection_count(AtkSelection* selection) {
  return self(selection)->session->tree().selected_tab(self(selection)->node) >= 0 ? 1 : 0;
}

gboolean is_child_selected(AtkSelection* selection, gint i) {
  return self(selection)->session->tree().selected_tab(self(selection)->node) == i ? TRUE : FALSE;
}

void selection_init(gpointer iface, gpointer /*data*/) {
  auto* s = static_cast<AtkSelectionIface*>(iface);
  s->add_selection = add_selection;
  s->ref_selection = ref_selection;
  s->get_selection_count = get_selection_count;
  s->is_child_selected = is_child_selected;
}

// --- Value (the scroll bar: the view's position, in percent) -------------------------------

void set_double(GValue* value, double d) {
  g_value_init(value, G_TYPE_DOUBLE);
  g_value_set_double(value, d);
}

double position(AtkValue* value) { return std::max(0, node_of(value).value); }

void get_current_value(AtkValue* value, GValue* out) { set_double(out, position(value)); }
void get_minimum_value(AtkValue* /*value*/, GValue* out) { set_double(out, 0); }
void get_maximum_value(AtkValue* /*value*/, GValue* out) { set_double(out, 100); }

void get_value_and_text(AtkValue* value, gdouble* current, gchar** text) {
  if (current) *current = position(value);
  // No text of its own: the reader words the number. at-spi2-atk's Value adaptor asks for
  // one and does not free it, so a text given here leaked at each reading (LeakSanitizer).
  if (text) *text = nullptr;
}

AtkRange* get_range(AtkValue* /*value*/) { return atk_range_new(0, 100, nullptr); }

void value_init(gpointer iface, gpointer /*data*/) {
  auto* v = static_cast<AtkValueIface*>(iface);
  v->get_current_value = get_current_value;
  v->get_minimum_value = get_minimum_value;
  v->get_maximum_value = get_maximum_value;
  v->get_value_and_text = get_value_and_text;
  v->get_range = get_range;
}

// --- the types: one per set of interfaces, so that each object offers only its own ----------

GType base_type() {
  static const GType type = [] {
    const GTypeInfo info = {sizeof(QuorvelAtkClass),
                            nullptr,
                            nullptr,
                            quorvel_atk_class_init,
                            nullptr,
                            nullptr,
                            sizeof(QuorvelAtk),
                            0,
                            nullptr,
                            nullptr};
    const GType t = g_type_register_static(ATK_TYPE_OBJECT, "QuorvelAccessible", &info,
                                           static_cast<GTypeFlags>(0));
    const GInterfaceInfo component = {component_init, nullptr, nullptr};
    g_type_add_interface_static(t, ATK_TYPE_COMPONENT, &component);
    return t;
  }();
  return type;
}

GType derived_type(const char* name,
                   std::initializer_list<std::pair<GType, GInterfaceInitFunc>> ifaces) {
  const GTypeInfo info = {sizeof(QuorvelAtkClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                          sizeof(QuorvelAtk),      0,       nullptr, nullptr};
  const GType t = g_type_register_static(base_type(), name, &info, static_cast<GTypeFlags>(0));
  for (const auto& [iface, init] : ifaces) {
    const GInterfaceInfo i = {init, nullptr, nullptr};
    g_type_add_interface_static(t, iface, &i);
  }
  return t;
}

GType type_for(Role role) {
  static const GType text =
      derived_type("QuorvelAccessibleText",
                   {{ATK_TYPE_TEXT, text_init}, {ATK_TYPE_EDITABLE_TEXT, editable_text_init}});
  static const GType action =
      derived_type("QuorvelAccessibleAction", {{ATK_TYPE_ACTION, action_init}});
  // AtkWindow has only signals: the bridge sends its activate and deactivate as window events.
  static const GType window = derived_type("QuorvelAccessibleWindow", {{ATK_TYPE_WINDOW, nullptr}});
  static const GType tabs =
      derived_type("QuorvelAccessibleTabList", {{ATK_TYPE_SELECTION, selection_init}});
  static const GType value = derived_type("QuorvelAccessibleValue", {{ATK_TYPE_VALUE, value_init}});
  switch (role) {
    case Role::Entry:
    case Role::TextPane: return text;
    case Role::PushButton:
    case Role::RadioButton:
    case Role::CheckBox:
    case Role::PageTab: return action;
    case Role::PageTabList: return tabs;
    case Role::Frame:
    case Role::Dialog:
    case Role::Alert: return window;
    case Role::ScrollBar: return value;
    default: return base_type();
  }
}

// --- AtkUtil: the root and the toolkit ---------------------------------------------------------

// at-spi2-atk's bridge sends events only once it has learnt from the registry that a client
// listens, which it learns after the start, in the event loop: it then adds its listeners
// through AtkUtil. What the window did before (it took the display's focus as it opened) went
// unheard, so it is told again then.
using AddListener = guint (*)(GSignalEmissionHook, const gchar*);
AddListener atk_add_listener = nullptr;

guint util_add_global_event_listener(GSignalEmissionHook listener, const gchar* event_type) {
  const guint id = atk_add_listener != nullptr ? atk_add_listener(listener, event_type) : 0;
  if (the_session != nullptr) the_session->listened();
  return id;
}

// The key event listeners (the bridge's, which hands each key to the registry and so to the
// screen reader, and any other): each hears every key press and release of the window before
// Tk does, and one that answers TRUE has it consumed, so that Tk never sees it.
struct KeyListener {
  guint id;
  AtkKeySnoopFunc listener;
  gpointer data;
};
std::vector<KeyListener> key_listeners;
guint last_key_listener = 0;

guint util_add_key_event_listener(AtkKeySnoopFunc listener, gpointer data) {
  if (listener == nullptr) return 0;
  key_listeners.push_back({++last_key_listener, listener, data});
  return last_key_listener;
}

void util_remove_key_event_listener(guint id) {
  std::erase_if(key_listeners, [id](const KeyListener& l) { return l.id == id; });
}

constexpr unsigned kControlMask = 1u << 2;  // X's ControlMask, GDK's GDK_CONTROL_MASK

// The key as GTK hands it to ATK: its string is the text it types when that is a visible
// character or Control is held, else the key's name ("Left", "Return", "space").
bool hand_key(const KeyEvent& key) {
  if (key_listeners.empty()) return false;
  const bool typed = !key.text.empty() && ((key.modifiers & kControlMask) != 0 ||
                                           g_unichar_isgraph(g_utf8_get_char(key.text.c_str())));
  std::string string = typed ? key.text : key.keysym_name;
  AtkKeyEventStruct event{};
  event.type = key.press ? ATK_KEY_EVENT_PRESS : ATK_KEY_EVENT_RELEASE;
  event.state = key.modifiers;
  event.keyval = static_cast<guint>(key.keysym);
  event.length = static_cast<gint>(key.text.size());
  event.string = string.data();
  event.keycode = static_cast<guint16>(key.keycode);
  event.timestamp = static_cast<guint32>(key.time);
  // A copy: a listener may add or remove listeners while it runs (the bridge waits for the
  // registry's answer in a main loop of its own, which serves the clients' calls).
  const std::vector<KeyListener> listeners = key_listeners;
  bool consumed = false;
  for (const KeyListener& l : listeners) consumed = l.listener(&event, l.data) != FALSE || consumed;
  return consumed;
}

AtkObject* util_get_root() { return the_root; }
const gchar* util_toolkit_name() { return "Tk"; }
const gchar* util_toolkit_version() { return the_session ? the_session->version().c_str() : ""; }

// True when the session can reach an accessibility bus: one named in the environment, or one
// that the session bus runs or can start (at-spi2-core's org.a11y.Bus). A session without a
// bus of its own (no address, or only X11 autolaunch) has none, and nothing is started.
bool accessibility_bus_exists() {
  if (g_getenv("AT_SPI_BUS_ADDRESS") != nullptr) return true;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return false;
  const bool real = !g_str_has_prefix(address, "autolaunch:");
  GDBusConnection* bus = nullptr;
  if (real) {
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  g_free(address);
  if (bus == nullptr) return false;
  bool found = false;
  auto ask = [&](const char* method, GVariant* args) -> GVariant* {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  };
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", "org.a11y.Bus"))) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    found = has != FALSE;
    g_variant_unref(owned);
  }
  if (!found) {
    if (GVariant* names = ask("ListActivatableNames", nullptr)) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &iter);
      while (!found && g_variant_iter_next(iter, "&s", &name)) {
        found = std::strcmp(name, "org.a11y.Bus") == 0;
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return found;
}

AtkSession::AtkSession(TclBridge& bridge, Labels labels)
    : bridge_(bridge), tree_(bridge, std::move(labels)), version_(tree_.toolkit_version()) {
  for (const Node& node : tree_.nodes()) {
    auto* object = static_cast<QuorvelAtk*>(g_object_new(type_for(node.role), nullptr));
    object->session = this;
    object->node = node.id;
    objects_.push_back(ATK_OBJECT(object));
  }
  for (const Node& node : tree_.nodes()) {
    AtkObject* object = objects_[static_cast<std::size_t>(node.id)];
    atk_object_set_role(object, atk_role(node.role));
    atk_object_set_name(object, node.name.c_str());
    atk_object_set_description(object, node.description.c_str());
    if (node.parent >= 0)
      atk_object_set_parent(object, objects_[static_cast<std::size_t>(node.parent)]);
  }
  the_session = this;
  the_root = root();
  auto* util = static_cast<AtkUtilClass*>(g_type_class_ref(ATK_TYPE_UTIL));
  util->get_root = util_get_root;
  util->get_toolkit_name = util_toolkit_name;
  util->get_toolkit_version = util_toolkit_version;
  if (util->add_global_event_listener != util_add_global_event_listener) {
    atk_add_listener = util->add_global_event_listener;
    util->add_global_event_listener = util_add_global_event_listener;
  }
  util->add_key_event_listener = util_add_key_event_listener;
  util->remove_key_event_listener = util_remove_key_event_listener;
  g_type_class_unref(util);

  tree_.watch([this](const Event& event) { on_event(event); });
  bridge_.add_loop_source(pump_);
  bridged_ = atk_bridge_adaptor_init(nullptr, nullptr) == 0;
  bridge_.set_key_hook(hand_key);
}

AtkSession::~AtkSession() {
  bridge_.set_key_hook(nullptr);
  if (announcing_ != 0) g_source_remove(announcing_);
  if (bridged_) atk_bridge_adaptor_cleanup();
  bridge_.remove_loop_source(pump_);
  the_root = nullptr;
  the_session = nullptr;
  for (AtkObject* object : objects_) g_object_unref(object);
}

void AtkSession::add_objects() {
  const std::size_t first = objects_.size();
  for (std::size_t i = first; i < tree_.nodes().size(); ++i) {
    const Node& node = tree_.nodes()[i];
    auto* made = static_cast<QuorvelAtk*>(g_object_new(type_for(node.role), nullptr));
    made->session = this;
    made->node = node.id;
    AtkObject* object = ATK_OBJECT(made);
    objects_.push_back(object);
    atk_object_set_role(object, atk_role(node.role));
    atk_object_set_name(object, node.name.c_str());
    atk_object_set_description(object, node.description.c_str());
  }
  for (std::size_t i = first; i < tree_.nodes().size(); ++i) {
    const Node& node = tree_.nodes()[i];
    if (node.parent >= 0) atk_object_set_parent(objects_[i], object(node.parent));
  }
}

void AtkSession::on_event(const Event& event) {
  const Node& node = tree_.node(event.node);
  if (event.kind == Event::ChildAdded) add_objects();
  AtkObject* object = this->object(event.node);
  switch (event.kind) {
    case Event::Focus: atk_focus_tracker_notify(object); break;
    case Event::StateChanged:
      for (const auto& [bit, state] : kStates) {
        if (bit == event.state) atk_object_notify_state_change(object, state, event.on);
      }
      // Readers follow the active window through its window events.
      if (event.state == kActive &&
          (node.role == Role::Frame || node.role == Role::Dialog || node.role == Role::Alert)) {
        g_signal_emit_by_name(object, event.on ? "activate" : "deactivate");
      }
      // ATK's focus tracker tells of a focus only when it differs from the last one told:
      // once a control loses it, the next focus is news even when it goes back to that control
      // (the window regaining the display's focus).
      if (event.state == kFocused && !event.on) atk_focus_tracker_notify(nullptr);
      break;
    case Event::NameChanged: atk_object_set_name(object, node.name.c_str()); break;
    case Event::TextInserted:
    case Event::TextRemoved: {
      const char* signal = event.kind == Event::TextInserted ? "text-insert" : "text-remove";
      g_signal_emit_by_name(object, signal, event.offset, char_count(event.text),
                            event.text.c_str());
      break;
    }
    case Event::CaretMoved: g_signal_emit_by_name(object, "text-caret-moved", event.offset); break;
    case Event::DescriptionChanged:
      atk_object_set_description(object, node.description.c_str());
      break;
    case Event::ValueChanged: g_object_notify(G_OBJECT(object), "accessible-value"); break;
    case Event::ChildAdded:
      g_signal_emit_by_name(this->object(node.parent), "children-changed::add", event.offset,
                            object);
      break;
    case Event::ChildRemoved:
      // The node has left its parent already; the signal names the one it had.
      g_signal_emit_by_name(atk_object_get_parent(object), "children-changed::remove", event.offset,
                            object);
      break;
    // Readers after Orca 43 speak ATK's announcement; Orca 43 speaks the notification's
    // showing, which went out just before.
    case Event::Announcement:
      g_signal_emit_by_name(object, "announcement", event.text.c_str());
      break;
  }
}

void AtkSession::listened() {
  // The bridge adds its listeners one after another; the announcement waits for them all.
  if (announcing_ == 0) announcing_ = g_idle_add(announce, this);
}

// The window's activation and focus as they stand, told as they are when they happen.
gboolean AtkSession::announce(gpointer session) {
  auto* self = static_cast<AtkSession*>(session);
  self->announcing_ = 0;
  for (const Node& node : self->tree_.nodes()) {
    AtkObject* object = self->object(node.id);
    if ((node.role == Role::Frame || node.role == Role::Dialog || node.role == Role::Alert) &&
        (node.states & kActive)) {
      atk_object_notify_state_change(object, ATK_STATE_ACTIVE, TRUE);
      g_signal_emit_by_name(object, "activate");
    }
  }
  for (const Node& node : self->tree_.nodes()) {
    if (!(node.states & kFocused)) continue;
    AtkObject* object = self->object(node.id);
    atk_object_notify_state_change(object, ATK_STATE_FOCUSED, TRUE);
    atk_focus_tracker_notify(nullptr);
    atk_focus_tracker_notify(object);
  }
  return G_SOURCE_REMOVE;
}

// The bridge starts once in a process, as at-spi2-atk's toolkits use it: ATK's root and
// toolkit are process-wide, and a later window of the same process (a test's) goes without.
bool started = false;

std::unique_ptr<Session> start_atk(TclBridge& bridge, Labels labels) {
  if (started || !accessibility_bus_exists()) return nullptr;
  started = true;
  return std::make_unique<AtkSession>(bridge, std::move(labels));
}

const bool registered = (register_platform(&start_atk), true);

}  // namespace
}  // namespace quorvel::app::accessibility

struct Tcl_Interp;

// Tcl's load calls it; the module has registered itself already, as it was loaded.
extern "C" __attribute__((visibility("default"))) int Quorvelatk_Init(Tcl_Interp* /*interp*/) {
  return quorvel::app::accessibility::registered ? 0 : 1;  // TCL_OK, TCL_ERROR
}

// Windows: the window's MSAA tree, asked for in this process as a client would ask for it
// (AccessibleObjectFromWindow on the window of "."), and worked through IAccessible alone:
// names, roles, states, values, and default actions that change the form as a click does.
// (Under Wine no second process can be handed an IAccessible, so the client is the test.)

#include <gtest/gtest.h>
#include <oleacc.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/window_fixture.h"

namespace quorvel::app::testing {
namespace {

// An IAccessible held for the test's span.
class Acc {
 public:
  // An empty Acc holds no object and tests false. find returns one when nothing matches, so a test
  // asserts its Acc before calling through it.
  Acc() = default;
  // Takes over the reference the caller already owns, without AddRef. COM hands out its
  // out-parameters already counted, so one more here would leak.
  explicit Acc(IAccessible* held) : p_(held) {}
  // Each copy owns a reference of its own, which lets find and children pass Acc objects through
  // vectors by value.
  Acc(const Acc& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  // The parameter is already a counted copy. After the swap it carries the old pointer away and
  // releases it as it goes, so assigning an Acc to itself leaves the count unchanged.
  Acc& operator=(Acc other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Acc() {
    if (p_) p_->Release();
  }
  IAccessible* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  static VARIANT self() {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = CHILDID_SELF;
    return v;
  }
  std::string name() const { return text(&IAccessible::get_accName); }
  std::string value() const { return text(&IAccessible::get_accValue); }
  std::string default_action() const { return text(&IAccessible::get_accDefaultAction); }
  std::string description() const { return text(&IAccessible::get_accDescription); }
  LONG role() const { return number(&IAccessible::get_accRole); }
  LONG state() const { return number(&IAccessible::get_accState); }
  std::vector<Acc> children() const {
    std::vector<Acc> out;
    LONG n = 0;
    p_->get_accChildCount(&n);
    for (LONG i = 1; i <= n; ++i) {
      VARIANT id;
      id.vt = VT_I4;
      id.lVal = i;
      IDispatch* child = nullptr;
      if (p_->get_accChild(id, &child) != S_OK || child == nullptr) {
        ADD_FAILURE() << "child " << i << " of " << name() << " not given";
        continue;
      }
      IAccessible* acc = nullptr;
      child->QueryInterface(__uuidof(IAccessible), reinterpret_cast<void**>(&acc));
      child->Release();
      out.emplace_back(acc);
    }
    return out;
  }

 private:
  static std::string narrow(BSTR b) {
    if (b == nullptr) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, b, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, b, -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<std::size_t>(n - 1));
    SysFreeString(b);
    return s;
  }
  // Reads one of the string properties, chosen by member pointer, for the object itself. The
  // HRESULT is not looked at: where the call leaves b null, the result is empty, the same as for
  // an empty text.
  std::string text(HRESULT (STDMETHODCALLTYPE IAccessible::*get)(VARIANT, BSTR*)) const {
    BSTR b = nullptr;
    (p_->*get)(self(), &b);
    return narrow(b);
  }
  // MSAA lets a role be a string as well as a number. Only VT_I4 is accepted here, and anything
  // else, like a failed call, gives -1.
  LONG number(HRESULT (STDMETHODCALLTYPE IAccessible::*get)(VARIANT, VARIANT*)) const {
    VARIANT v;
    VariantInit(&v);
    if ((p_->*get)(self(), &v) != S_OK || v.vt != VT_I4) return -1;
    return v.lVal;
  }
  IAccessible* p_ = nullptr;
};

// The focus events raised on the window, heard through a hook in this process.
std::vector<LONG>* heard_focus = nullptr;
// Runs on the thread that set the hook, while that thread pumps messages, so the vector needs no
// lock. Only the child id is kept, and the test resolves it to a name later. Does nothing while
// heard_focus is null.
void CALLBACK on_win_event(HWINEVENTHOOK, DWORD event, HWND, LONG object, LONG child, DWORD,
                           DWORD) {
  if (event == EVENT_OBJECT_FOCUS && object == OBJID_CLIENT && heard_focus) {
    heard_focus->push_back(child);
  }
}

// The alerts raised on the window: the child id of each.
std::vector<LONG>* heard_alerts = nullptr;
void CALLBACK on_alert(HWINEVENTHOOK, DWORD event, HWND, LONG object, LONG child, DWORD, DWORD) {
  if (event == EVENT_SYSTEM_ALERT && object == OBJID_CLIENT && heard_alerts) {
    heard_alerts->push_back(child);
  }
}

// A dialog of the system's (its window class "#32770") shown by this thread: its title.
struct SystemDialog {
  HWND window = nullptr;
  std::string title;
};
BOOL CALLBACK find_system_dialog(HWND window, LPARAM found) {
  wchar_t cls[16] = {};
  GetClassNameW(window, cls, 16);
  if (std::wstring(cls) != L"#32770" || !IsWindowVisible(window) ||
      GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) {
    return TRUE;
  }
  auto* dialog = reinterpret_cast<SystemDialog*>(found);
  dialog->window = window;
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  for (const wchar_t* c = title; *c != 0; ++c) dialog->title += static_cast<char>(*c);
  return FALSE;
}

// Gets the window's client object once, as root_, and the tests reach everything else from there.
// Actions go in through IAccessible and are checked against Tk's own state, or the other way
// round.
class MsaaTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A fatal assertion in the base's SetUp returns from that function only, so its failure has to
    // be looked for here before the window is used.
    if (HasFailure()) return;
    // Lets Tk work off its pending events, so the window is there before its id is asked for. The
    // id comes back as hexadecimal text with a 0x prefix, which stoull accepts in base 16.
    tcl("update");
    hwnd_ = reinterpret_cast<HWND>(
        static_cast<std::uintptr_t>(std::stoull(tcl("winfo id ."), nullptr, 16)));
    IAccessible* acc = nullptr;
    const HRESULT hr =
        AccessibleObjectFromWindow(hwnd_, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                   reinterpret_cast<void**>(&acc));
    ASSERT_EQ(hr, S_OK);
    root_ = Acc(acc);
  }

  // The one accessible below from with this role and name.
  Acc find(const Acc& from, LONG role, const std::string& name) {
    // Walks the whole tree below from, itself included, with a stack instead of recursion. It does
    // not stop at the first match, so a second one with the same role and name is noticed. Hidden
    // controls are visited too.
    std::vector<Acc> found;
    std::vector<Acc> todo = {from};
    while (!todo.empty()) {
      Acc a = todo.back();
      todo.pop_back();
      // A label and its entry share a name, such as "Select Folder:", so only role and name
      // together tell them apart.
      if (a.role() == role && a.name() == name) found.push_back(a);
      for (const Acc& c : a.children()) todo.push_back(c);
    }
    // Not fatal, since a fatal assertion cannot be used in a function that returns a value. The
    // test goes on with the first match or an empty Acc.
    EXPECT_EQ(found.size(), 1u) << "role " << role << " \"" << name << "\"";
    return found.empty() ? Acc() : found.front();
  }
  static bool invisible(const Acc& a) { return (a.state() & STATE_SYSTEM_INVISIBLE) != 0; }
  static bool has(const Acc& a, LONG state) { return (a.state() & state) != 0; }
  bool act(const Acc& a) { return a->accDoDefaultAction(Acc::self()) == S_OK; }

  HWND hwnd_ = nullptr;
  Acc root_;
};

TEST_F(MsaaTest, TreeHasTheWindowsRolesNamesAndStates) {
  ASSERT_TRUE(root_);
  EXPECT_EQ(root_.role(), ROLE_SYSTEM_CLIENT);
  EXPECT_EQ(root_.name(), "Quorvel");
  const std::vector<Acc> top = root_.children();
  // The fixed places used below are the title, the tab list and, last, the results pane.
  ASSERT_GE(top.size(), 3u);
  EXPECT_EQ(top[0].role(), ROLE_SYSTEM_STATICTEXT);
  EXPECT_EQ(top[0].name(), "Quorvel");
  const Acc& tabs = top[1];
  EXPECT_EQ(tabs.role(), ROLE_SYSTEM_PAGETABLIST);
  const std::vector<Acc> pages = tabs.children();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].role(), ROLE_SYSTEM_PAGETAB);
  EXPECT_EQ(pages[0].name(), "Bulk Rename");
  EXPECT_EQ(pages[1].name(), "Organize Files");
  EXPECT_TRUE(has(pages[0], STATE_SYSTEM_SELECTED));
  EXPECT_FALSE(has(pages[1], STATE_SYSTEM_SELECTED));

  // Every control of both tabs, by role and name; the hidden ones invisible.
  struct Row {
    LONG role;
    const char* name;
    bool shown;
  };
  // Rows stand in the order of the page's children, and checks further down use the same
  // positions: 4 is "Add Sequence", 7 "Find & Replace", 16 "Start Rename". A row put in earlier
  // shifts them all.
  const Row rename[] = {
      {ROLE_SYSTEM_STATICTEXT, "Select Folder:", true},
      {ROLE_SYSTEM_TEXT, "Select Folder:", true},
      {ROLE_SYSTEM_PUSHBUTTON, "Browse", true},
      {ROLE_SYSTEM_STATICTEXT, "Rename Pattern:", true},
      {ROLE_SYSTEM_RADIOBUTTON, "Add Sequence", true},
      {ROLE_SYSTEM_RADIOBUTTON, "Add Date Prefix", true},
      {ROLE_SYSTEM_RADIOBUTTON, "Add Date Suffix", true},
      {ROLE_SYSTEM_RADIOBUTTON, "Find & Replace", true},
      {ROLE_SYSTEM_STATICTEXT, "Replacement Text:", true},
      {ROLE_SYSTEM_TEXT, "Replacement Text:", true},
      {ROLE_SYSTEM_STATICTEXT, "", true},
      {ROLE_SYSTEM_STATICTEXT, "Find Text:", false},
      {ROLE_SYSTEM_TEXT, "Find Text:", false},
      {ROLE_SYSTEM_STATICTEXT, "Replace With:", false},
      {ROLE_SYSTEM_TEXT, "Replace With:", false},
      {ROLE_SYSTEM_CHECKBUTTON, "Include Subfolders", true},
      {ROLE_SYSTEM_PUSHBUTTON, "Start Rename", true},
  };
  const std::vector<Acc> in_rename = pages[0].children();
  ASSERT_EQ(in_rename.size(), std::size(rename));
  for (std::size_t i = 0; i < in_rename.size(); ++i) {
    EXPECT_EQ(in_rename[i].role(), rename[i].role) << rename[i].name;
    EXPECT_EQ(in_rename[i].name(), rename[i].name);
    EXPECT_EQ(!invisible(in_rename[i]), rename[i].shown) << rename[i].name;
  }
  // The page that is not selected still lists its children. They are told apart by the invisible
  // state, not by being absent.
  const std::vector<Acc> in_organize = pages[1].children();
  ASSERT_EQ(in_organize.size(), 5u);
  EXPECT_EQ(in_organize[3].name(),
            "Files will be organized into folders: images, documents, videos, audio, archives, "
            "others");
  EXPECT_EQ(in_organize[4].role(), ROLE_SYSTEM_PUSHBUTTON);
  for (const Acc& a : in_organize) EXPECT_TRUE(invisible(a)) << a.name() << " of the hidden tab";

  EXPECT_TRUE(has(in_rename[4], STATE_SYSTEM_CHECKED));
  EXPECT_FALSE(has(in_rename[5], STATE_SYSTEM_CHECKED));
  EXPECT_TRUE(has(in_rename[1], STATE_SYSTEM_FOCUSABLE));
  EXPECT_EQ(top.back().role(), ROLE_SYSTEM_TEXT);  // the results pane
  EXPECT_EQ(in_rename[16].default_action(), "Press");
  // The action is named for what it would do now: "Check" on a radio button that is off.
  EXPECT_EQ(in_rename[7].default_action(), "Check");
  EXPECT_EQ(pages[1].default_action(), "Switch");

  // Locations follow the widgets: the Start Rename button where Tk put it.
  LONG x = 0, y = 0, w = 0, h = 0;
  // accLocation gives screen coordinates, as winfo rootx and rooty do, so they compare directly.
  ASSERT_EQ(in_rename[16]->accLocation(&x, &y, &w, &h, Acc::self()), S_OK);
  const std::string start = form_.rename_tab + ".execute";
  EXPECT_EQ(x, std::stol(tcl({"winfo", "rootx", start})));
  EXPECT_EQ(y, std::stol(tcl({"winfo", "rooty", start})));
  EXPECT_EQ(w, std::stol(tcl({"winfo", "width", start})));
}

// One running story: each step relies on the form as the steps before it left it, up to the rename
// and the change of tab.
TEST_F(MsaaTest, DefaultActionsAndValuesChangeTheFormAsAClickAndTypingDo) {
  ASSERT_TRUE(root_);
  const Acc replace_radio = find(root_, ROLE_SYSTEM_RADIOBUTTON, "Find & Replace");
  const Acc find_entry = find(root_, ROLE_SYSTEM_TEXT, "Find Text:");
  const Acc single = find(root_, ROLE_SYSTEM_TEXT, "Replacement Text:");
  ASSERT_TRUE(replace_radio && find_entry && single);

  ASSERT_TRUE(act(replace_radio));
  EXPECT_TRUE(pump_until([&] { return get(form_.pattern) == "replace"; }));
  // Both entries were found before the switch. The same objects must report the new visibility,
  // without being looked up again.
  EXPECT_TRUE(pump_until([&] { return !invisible(find_entry) && invisible(single); }));
  EXPECT_TRUE(has(replace_radio, STATE_SYSTEM_CHECKED));

  // Typing through the value: the same text in the Tk variable.
  BSTR typed = SysAllocString(L"IMG \u00e9");
  ASSERT_EQ(find_entry->put_accValue(Acc::self(), typed), S_OK);
  SysFreeString(typed);
  // Read without pumping first: the variable must hold the text by the time put_accValue returns.
  EXPECT_EQ(get(form_.find), "IMG \xc3\xa9");
  EXPECT_EQ(find_entry.value(), "IMG \xc3\xa9");
  set(form_.find, "DSC");
  // The opposite direction: the variable was set from the Tk side, and the window gets time to
  // handle it before the entry's value is read.
  pump_for(100ms);
  EXPECT_EQ(find_entry.value(), "DSC");

  const Acc subfolders = find(root_, ROLE_SYSTEM_CHECKBUTTON, "Include Subfolders");
  ASSERT_TRUE(act(subfolders));
  EXPECT_TRUE(pump_until([&] { return get(form_.include_subfolders) == "1"; }));
  EXPECT_TRUE(pump_until([&] { return has(subfolders, STATE_SYSTEM_CHECKED); }));
  EXPECT_EQ(subfolders.default_action(), "Uncheck");

  // A rename started through the button's action reports in the pane's value.
  make_file("photos/DSC1.jpg", "");
  const std::vector<Acc> top = root_.children();
  // Taken by position, then checked by name. find also searches the hidden tab, where an entry of
  // the same name would count as a second match.
  const Acc folder = top[1].children()[0].children()[1];  // the rename tab's folder entry
  ASSERT_EQ(folder.name(), "Select Folder:");
  set(form_.include_subfolders, "0");
  const std::string photos = path("photos");  // ASCII: the temporary folder's path
  // Each char becomes one wchar_t, which is right only for ASCII.
  BSTR folder_text = SysAllocString(std::wstring(photos.begin(), photos.end()).c_str());
  ASSERT_EQ(folder->put_accValue(Acc::self(), folder_text), S_OK);
  SysFreeString(folder_text);
  EXPECT_EQ(get(form_.rename_path), photos);
  ASSERT_TRUE(act(find(root_, ROLE_SYSTEM_PUSHBUTTON, "Start Rename")));
  const Acc& pane = top.back();
  // The pane was fetched before the rename, so this also shows that an object already held reports
  // new text.
  EXPECT_TRUE(pump_until(
      [&] { return pane.value().find("Successfully renamed 1 files") != std::string::npos; }));
  EXPECT_FALSE(exists("photos/DSC1.jpg"));
  // The pattern is still "replace" with "DSC" as the text to find, and this test puts nothing in
  // "Replace With:", so DSC1.jpg becomes 1.jpg.
  EXPECT_TRUE(exists("photos/1.jpg"));

  // The tab's action shows its page; the tab list tells which.
  const Acc organize = find(root_, ROLE_SYSTEM_PAGETAB, "Organize Files");
  ASSERT_TRUE(act(organize));
  EXPECT_TRUE(pump_until([&] { return tcl(".notebook select") == form_.organize_tab; }));
  EXPECT_TRUE(pump_until([&] { return has(organize, STATE_SYSTEM_SELECTED); }));
  EXPECT_TRUE(invisible(folder));
  VARIANT selected;
  VariantInit(&selected);
  ASSERT_EQ(top[1]->get_accSelection(&selected), S_OK);
  ASSERT_EQ(selected.vt, VT_DISPATCH);
  IAccessible* shown = nullptr;
  // shown gets a reference of its own here, so clearing the variant releases only the variant's,
  // and the Acc below releases the other.
  selected.pdispVal->QueryInterface(__uuidof(IAccessible), reinterpret_cast<void**>(&shown));
  VariantClear(&selected);
  EXPECT_EQ(Acc(shown).name(), "Organize Files");
  // A label has no default action.
  EXPECT_EQ(top[0]->accDoDefaultAction(Acc::self()), DISP_E_MEMBERNOTFOUND);
}

TEST_F(MsaaTest, FocusMovesAreAnnouncedAndReadBack) {
  ASSERT_TRUE(root_);
  std::vector<LONG> heard;
  heard_focus = &heard;
  // With WINEVENT_OUTOFCONTEXT the events are queued to this thread and reach on_win_event only
  // while messages are pumped, hence the pumping before heard is read.
  const HWINEVENTHOOK hook =
      SetWinEventHook(EVENT_OBJECT_FOCUS, EVENT_OBJECT_FOCUS, nullptr, &on_win_event,
                      GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
  ASSERT_NE(hook, nullptr);
  const Acc browse = root_.children()[1].children()[0].children()[2];  // the rename tab's
  ASSERT_EQ(browse.name(), "Browse");
  const Acc start = find(root_, ROLE_SYSTEM_PUSHBUTTON, "Start Rename");
  // Puts the focus in a known place, then throws away the events this caused, so that only the two
  // moves below are counted.
  tcl("focus -force .");
  pump_for(100ms);
  heard.clear();
  // The first move comes through IAccessible and the second from Tk itself; both must be
  // announced.
  ASSERT_EQ(browse->accSelect(SELFLAG_TAKEFOCUS, Acc::self()), S_OK);
  EXPECT_TRUE(pump_until([&] { return has(browse, STATE_SYSTEM_FOCUSED); }));
  tcl({"focus", form_.rename_tab + ".execute"});
  EXPECT_TRUE(pump_until([&] { return has(start, STATE_SYSTEM_FOCUSED); }));
  EXPECT_FALSE(has(browse, STATE_SYSTEM_FOCUSED));
  // The focused state can show before its event has been delivered, so the events are waited for
  // separately. The exact count after it catches a move announced twice.
  EXPECT_TRUE(pump_until([&] { return heard.size() >= 2; }, 5s));
  // Each event names its object by a negative child id that the client area resolves.
  ASSERT_EQ(heard.size(), 2u);
  std::vector<std::string> names;
  for (LONG id : heard) {
    VARIANT child;
    child.vt = VT_I4;
    child.lVal = id;
    BSTR name = nullptr;
    EXPECT_EQ(root_->get_accName(child, &name), S_OK);
    std::string text;
    // Each UTF-16 unit is cut to one char, enough for the ASCII names expected here.
    for (UINT i = 0; name != nullptr && i < SysStringLen(name); ++i)
      text += static_cast<char>(name[i]);
    names.push_back(text);
    SysFreeString(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Browse", "Start Rename"}));
  VARIANT focus;
  VariantInit(&focus);
  // The focus is on a control below the client area, so the root answers with an object, not with
  // a child id.
  ASSERT_EQ(root_->get_accFocus(&focus), S_OK);
  ASSERT_EQ(focus.vt, VT_DISPATCH);
  IAccessible* focused = nullptr;
  focus.pdispVal->QueryInterface(__uuidof(IAccessible), reinterpret_cast<void**>(&focused));
  VariantClear(&focus);
  EXPECT_EQ(Acc(focused).name(), "Start Rename");
  UnhookWinEvent(hook);
  heard_focus = nullptr;
}

// A child id of the client area as a node: its role and name.
std::pair<LONG, std::string> named(const Acc& root, LONG id) {
  VARIANT child;
  child.vt = VT_I4;
  child.lVal = id;
  VARIANT role;
  VariantInit(&role);
  root->get_accRole(child, &role);
  BSTR name = nullptr;
  root->get_accName(child, &name);
  std::string text;
  for (UINT i = 0; name != nullptr && i < SysStringLen(name); ++i) {
    text += static_cast<char>(name[i]);
  }
  SysFreeString(name);
  return {role.vt == VT_I4 ? role.lVal : -1, text};
}

TEST_F(MsaaTest, EachReportIsRaisedAsAnAlert) {
  ASSERT_TRUE(root_);
  std::vector<LONG> heard;
  heard_alerts = &heard;
  const HWINEVENTHOOK hook =
      SetWinEventHook(EVENT_SYSTEM_ALERT, EVENT_SYSTEM_ALERT, nullptr, &on_alert,
                      GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
  ASSERT_NE(hook, nullptr);
  make_file("photos/a.jpg", "");
  make_file("photos/b.jpg", "");
  set(form_.rename_path, path("photos"));
  set(form_.replacement, "Trip");
  ASSERT_TRUE(act(find(root_, ROLE_SYSTEM_PUSHBUTTON, "Start Rename")));
  EXPECT_TRUE(pump_until([&] { return heard.size() >= 2; }));
  pump_for(200ms);  // a third alert would be a report told twice
  UnhookWinEvent(hook);
  heard_alerts = nullptr;
  // Each alert names an object of the alert role whose name is the report, in order.
  std::vector<std::pair<LONG, std::string>> alerts;
  for (LONG id : heard) alerts.push_back(named(root_, id));
  EXPECT_EQ(alerts, (std::vector<std::pair<LONG, std::string>>{
                        {ROLE_SYSTEM_ALERT, "Starting bulk rename operation..."},
                        {ROLE_SYSTEM_ALERT, "Successfully renamed 2 files"}}));
  // Only the last report's alert stays in the tree, after the pane.
  const std::vector<Acc> top = root_.children();
  ASSERT_GE(top.size(), 2u);
  EXPECT_EQ(top.back().role(), ROLE_SYSTEM_ALERT);
  EXPECT_EQ(top.back().name(), "Successfully renamed 2 files");
  EXPECT_EQ(top[top.size() - 2].role(), ROLE_SYSTEM_TEXT);
  int alerts_in_tree = 0;
  for (const Acc& a : top) alerts_in_tree += a.role() == ROLE_SYSTEM_ALERT ? 1 : 0;
  EXPECT_EQ(alerts_in_tree, 1);
}

TEST_F(MsaaTest, PaneAndScrollBarAreNamedAndHelpLinesDescribe) {
  ASSERT_TRUE(root_);
  const Acc pane = find(root_, ROLE_SYSTEM_TEXT, "Results");
  ASSERT_TRUE(pane);
  EXPECT_NE(pane.description().find("Control-Tab"), std::string::npos) << pane.description();
  const Acc scroll = find(root_, ROLE_SYSTEM_SCROLLBAR, "Results");
  ASSERT_TRUE(scroll);
  EXPECT_FALSE(has(scroll, STATE_SYSTEM_FOCUSABLE));  // no stop of the Tab key
  EXPECT_EQ(scroll.value(), "0");
  // A report in a pane longer than its view scrolls it to the end.
  tcl({results_text(), "insert", "end", std::string(200, '\n')});
  set(form_.organize_path, path("missing"));
  press(form_.organize_tab, "Organize Files");
  EXPECT_TRUE(pump_until([&] { return scroll.value() == "100"; })) << scroll.value();

  // The help line under the single text field describes it, and follows the pattern.
  const Acc single = find(root_, ROLE_SYSTEM_TEXT, "Replacement Text:");
  ASSERT_TRUE(single);
  EXPECT_EQ(single.description(), "");
  ASSERT_TRUE(act(find(root_, ROLE_SYSTEM_RADIOBUTTON, "Add Date Suffix")));
  EXPECT_TRUE(pump_until([&] {
    return single.description() == "Leave blank for date only (filename_YYYY-MM-DD.ext)";
  })) << single.description();
  EXPECT_EQ(single.name(), "Optional Suffix Text:");
  EXPECT_EQ(find(root_, ROLE_SYSTEM_PUSHBUTTON, "Organize Files").description(),
            "Files will be organized into folders: images, documents, videos, audio, archives, "
            "others");
  EXPECT_EQ(find(root_, ROLE_SYSTEM_PUSHBUTTON, "Start Rename").description(), "");
}

// Windows shows its own message box and folder chooser, which speak by themselves: no Tk
// window takes their place, and nothing joins the tree.
TEST_F(MsaaTest, TheDialogsAreTheSystemsOwn) {
  ASSERT_TRUE(root_);
  struct Case {
    const char* label;
    const char* command;  // kept aside by the fixture, put back here
    const char* button;
    const char* title;  // "": the system's own
  };
  const Case cases[] = {
      {"error box", "tk_messageBox", "Start Rename", "Error"},
      {"folder chooser", "tk_chooseDirectory", "Browse", ""},
  };
  const std::size_t before = root_.children().size();
  set(form_.rename_path, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tcl({"rename", c.command, ""});
    tcl({"rename", std::string("::test::real_") + (c.command + 3), c.command});
    ASSERT_TRUE(act(
        find(find(root_, ROLE_SYSTEM_PAGETAB, "Bulk Rename"), ROLE_SYSTEM_PUSHBUTTON, c.button)));
    // The dialog runs its own loop inside the next pump; a timer inside that loop finds it
    // and closes it (Cancel, or the box's OK).
    static SystemDialog seen;
    static std::string tk_dialogs;
    static std::function<std::string()> read_tk_dialogs;
    seen = {};
    tk_dialogs = "unread";
    read_tk_dialogs = [this] {
      return tcl("llength [lsearch -all -inline [winfo children .] .__tk*]");
    };
    const UINT_PTR timer = SetTimer(nullptr, 0, 100, [](HWND, UINT, UINT_PTR, DWORD) {
      if (seen.window != nullptr) return;
      EnumWindows(&find_system_dialog, reinterpret_cast<LPARAM>(&seen));
      if (seen.window == nullptr) return;
      tk_dialogs = read_tk_dialogs();
      PostMessageW(seen.window, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_TRUE(pump_until([&] { return seen.window != nullptr; }, 10s));
    pump_for(300ms);
    KillTimer(nullptr, timer);
    if (*c.title != 0) {
      EXPECT_EQ(seen.title, c.title);
    }
    EXPECT_EQ(tk_dialogs, "0");                  // while it showed
    EXPECT_EQ(root_.children().size(), before);  // no dialog joined the tree
    EXPECT_EQ(get(form_.rename_path), "");       // nothing chosen
  }
  EXPECT_EQ(pane(), "");
}

}  // namespace
}  // namespace quorvel::app::testing

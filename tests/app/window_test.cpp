// The window as it opens, the results pane, and how the two tabs' forms answer the user.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/app/window_fixture.h"

namespace quorvel::app::testing {
namespace {

// Where a widget is found, what its options read and how it is packed.
struct WidgetCase {
  const char* locate;  // Tcl giving the widget's path; %T stands for the tab
  // Compared as the exact strings cget returns, so "100" and "#e67e22" must be spelled as Tk gives
  // them back.
  Strings options;     // option, value, ...
  // A padding of two numbers gives the sides separately: "0 10" for -pady is nothing above and 10
  // below, "5 0" for -padx is 5 on the left only.
  Strings packing;     // pack info key, value, ...
};

class LayoutTest : public WindowTest {
 protected:
  // Lets the interpreter split the list, so an element in braces comes back without them and may
  // contain blanks. A malformed list makes llength fail with ""; that counts as 0 elements here,
  // since std::stoi would throw on it.
  Strings words(const std::string& list) {
    Strings out;
    const std::string n = tcl({"llength", list});
    for (int i = 0; i < std::stoi(n.empty() ? "0" : n); ++i)
      out.push_back(tcl({"lindex", list, std::to_string(i)}));
    return out;
  }
  // std::stoi throws on the "" that a failed script gives, so a Tcl error ends the test here
  // instead of passing on as some number.
  int number(const std::string& script) { return std::stoi(tcl(script)); }
  // Pixels from "winfo": "x" and "y" count from the parent's corner, "rooty" from the top of the
  // screen.
  int geometry(const std::string& what, const std::string& w) {
    return std::stoi(tcl({"winfo", what, w}));
  }

  // The ASSERT inside leaves only this function: after a widget that cannot be found the remaining
  // cases are skipped, but the calling test goes on.
  void expect_widgets(const std::string& tab, const std::vector<WidgetCase>& cases) {
    for (const WidgetCase& c : cases) {
      // Works on a copy, as the case tables are shared constants. The loop ends because a widget
      // path put in place of %T does not contain %T itself.
      std::string locate = c.locate;
      for (std::size_t at; (at = locate.find("%T")) != std::string::npos;)
        locate.replace(at, 2, tab);
      SCOPED_TRACE(locate);
      // "string cat" hands back the path that the bracketed lookup yields; evaluated bare, the
      // path would be run as a command. A plain path, as the results pane test passes, goes
      // through unchanged.
      const std::string w = tcl("string cat " + locate);
      ASSERT_FALSE(w.empty());
      // Steps over pairs, so an empty list checks nothing. {"-height", "100"} makes one round:
      // cget -height must read 100.
      for (std::size_t i = 0; i + 1 < c.options.size(); i += 2)
        EXPECT_EQ(tcl({w, "cget", c.options[i]}), c.options[i + 1]) << c.options[i];
      for (std::size_t i = 0; i + 1 < c.packing.size(); i += 2)
        EXPECT_EQ(pack_option(w, c.packing[i]), c.packing[i + 1]) << "pack " << c.packing[i];
    }
  }

  // Found by place rather than by text: the first widget packed in the main window. The stacking
  // test pins that order down.
  std::string header() { return tcl("lindex [pack slaves .] 0"); }
  std::string notebook() { return tcl("::test::only [::test::of_class . TNotebook] notebook"); }
  std::string pane_frame() { return tcl({"winfo", "parent", results_text()}); }
};

TEST_F(LayoutTest, OpensTitledAtItsSizeWithBulkRenameSelectedAndAnEmptyPane) {
  EXPECT_EQ(tcl("wm title ."), "Quorvel");
  EXPECT_EQ(tcl("wm state ."), "normal");
  EXPECT_EQ(tcl("winfo ismapped ."), "1");
  EXPECT_EQ(geometry("width", "."), 900);
  EXPECT_GE(geometry("height", "."), 750);  // taller when the content asks for it, see below
  EXPECT_EQ(tcl(". cget -background"), "#f0f0f0");
  // "select" without a tab asks for the current one and changes nothing.
  EXPECT_EQ(tcl({notebook(), "select"}), form_.rename_tab);
  EXPECT_EQ(words(tcl({notebook(), "tabs"})), (Strings{form_.rename_tab, form_.organize_tab}));
  EXPECT_EQ(tcl({"winfo", "class", form_.rename_tab}), "TFrame");
  EXPECT_EQ(tcl({"winfo", "class", form_.organize_tab}), "TFrame");
  EXPECT_EQ(pane(), "");
  // Two flags, for width and height: the user may change both.
  EXPECT_EQ(tcl({"wm", "resizable", "."}), "1 1");
}

TEST_F(LayoutTest, HeaderBandNotebookAndPaneStackWithOnlyTheNotebookExpanding) {
  const Strings stacked = words(tcl("pack slaves ."));
  ASSERT_EQ(stacked, (Strings{header(), notebook(), pane_frame()}));
  // "winfo children" also lists widgets that exist but are not packed, so equality rules out
  // hidden ones and extra toplevels.
  EXPECT_EQ(words(tcl("winfo children .")), stacked) << "nothing else lives in the main window";

  // The tab is empty because these lookups contain no %T.
  expect_widgets(
      "", {
              {"[lindex [pack slaves .] 0]",
               {"-background", "#e67e22", "-height", "100"},
               {"-side", "top", "-fill", "x", "-expand", "0", "-padx", "0", "-pady", "0"}},
              {"[lindex [pack slaves .] 1]",
               {},
               {"-side", "top", "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "10"}},
              {"[lindex [pack slaves .] 2]",
               {},
               {"-side", "top", "-fill", "x", "-expand", "0", "-padx", "10", "-pady", "0 10"}},
          });
  EXPECT_EQ(tcl({"winfo", "class", header()}), "Frame");
  // Without propagation the frame keeps its own -height of 100; with it, the frame would shrink or
  // grow to fit the title label.
  EXPECT_EQ(tcl({"pack", "propagate", header()}), "0");

  // The header's only content is the title.
  const std::string title = widget("Label", "Quorvel");
  EXPECT_EQ(words(tcl({"winfo", "children", header()})), Strings{title});
  expect_widgets("", {{"[::test::one . Label Quorvel]",
                       {"-font", "Arial 24 bold", "-foreground", "white", "-background", "#e67e22"},
                       {"-pady", "10", "-anchor", "center", "-fill", "none"}}});

  // The band is 100 pixels whatever the title asks for; margins of 10 around the notebook,
  // and the pane 10 in from the sides and the bottom.
  EXPECT_EQ(geometry("height", header()), 100);
  EXPECT_EQ(geometry("width", header()), 900);
  // The band's 100 pixels plus the notebook's upper margin of 10. The widths follow in the same
  // way: 900 less 10 on each side is 880.
  EXPECT_EQ(geometry("y", notebook()), 110);
  EXPECT_EQ(geometry("x", notebook()), 10);
  EXPECT_EQ(geometry("width", notebook()), 880);
  // The gap of 10 is the notebook's lower margin alone, since the pane is packed with 0 above and
  // 10 below.
  EXPECT_EQ(geometry("y", pane_frame()),
            geometry("y", notebook()) + geometry("height", notebook()) + 10);
  EXPECT_EQ(geometry("x", pane_frame()), 10);
  EXPECT_EQ(geometry("width", pane_frame()), 880);
  EXPECT_EQ(geometry("y", pane_frame()) + geometry("height", pane_frame()),
            geometry("height", ".") - 10);
}

// With the fonts the package brings, and every pattern selected in turn: the whole form in
// view, the pane's twelve lines in full, and the window no taller than that needs (but never
// below 750) nor than the screen.
TEST_F(LayoutTest, OpensTallEnoughForTheWholeFormAndTwelvePaneLinesWithEveryPattern) {
  // The expected heights come from font measures, so with another font the test is skipped rather
  // than failed.
  if (const std::string why = package_fonts_missing(); !why.empty()) GTEST_SKIP() << why;
  const std::string text = results_text();
  // Read once, before any pattern is chosen: the window has to open at its final height, and the
  // loop checks the pane's bottom edge against this same number.
  const int height = geometry("height", ".");
  const int screen = geometry("screenheight", ".");
  // The bottom of w, from the top of the tab that holds it.
  const auto bottom_in = [&](const std::string& w, const std::string& tab) {
    // Screen coordinates work however deeply w is nested. A button at 500 in a tab that starts at
    // 200, 40 high, ends at 500 - 200 + 40 = 340.
    return geometry("rooty", w) - geometry("rooty", tab) + geometry("height", w);
  };
  int needed = 0;
  for (const char* caption :
       {"Add Sequence", "Add Date Prefix", "Add Date Suffix", "Find & Replace"}) {
    SCOPED_TRACE(caption);
    tcl({widget("Radiobutton", caption), "invoke"});
    tcl("update");
    // Swapping the groups changes what the window asks for, so the largest request over the four
    // patterns is the one that counts.
    needed = std::max(needed, number("winfo reqheight ."));
    // A widget gets less than its requested height when the packer runs out of room, so equality
    // means that no line is cut off.
    EXPECT_EQ(geometry("height", text), number("winfo reqheight " + text)) << "12 lines in full";
    EXPECT_EQ(geometry("y", pane_frame()) + geometry("height", pane_frame()), height - 10);
    const std::string start = widget("Button", "Start Rename");
    EXPECT_LE(bottom_in(start, form_.rename_tab), geometry("height", form_.rename_tab));
  }
  // The notebook shows one tab at a time; the positions of the organize tab's widgets mean
  // something only once it is selected and laid out.
  tcl({notebook(), "select", form_.organize_tab});
  tcl("update");
  EXPECT_LE(bottom_in(widget("Button", "Organize Files"), form_.organize_tab),
            geometry("height", form_.organize_tab));
  // The request is raised to 750 first and then limited to the screen. A request of 700 gives 750;
  // one of 820 gives 820, or 800 on a screen 800 high.
  EXPECT_EQ(height, std::min(std::max(750, needed), screen));
  // If the form were not laid out when measured, needed would be small, the line above would
  // settle for 750, and the test would prove little.
  EXPECT_GE(needed, 600) << "the measure itself is off";
}

TEST_F(LayoutTest, ExtraHeightGoesToTheNotebookAndAShortWindowCutsThePaneFirst) {
  const std::string text = results_text();
  // Tall enough for everything: the pane shows its twelve lines in full. Windows (and Wine)
  // keep a window within the screen, so both heights must fit on it.
  const int tall = number("winfo reqheight .") + 20;
  const int taller = tall + 100;
  // "wm maxsize" returns width and height, so element 1 is the greatest height the window may
  // take.
  if (taller > number("lindex [wm maxsize .] 1")) {
    GTEST_SKIP() << "the screen is too short for a window " << taller << " pixels high";
  }
  // The trailing "update" lets the new size take effect and the children be laid out before
  // anything is measured.
  const auto size = [](int width, int height) {
    return "wm geometry . " + std::to_string(width) + "x" + std::to_string(height) + "; update";
  };
  tcl(size(900, tall));
  // Fatal, because each later comparison starts from this height being the real one.
  ASSERT_EQ(geometry("height", "."), tall);
  EXPECT_EQ(geometry("height", text), std::stoi(tcl({"winfo", "reqheight", text})));
  const int notebook_before = geometry("height", notebook());
  const int pane_before = geometry("height", pane_frame());

  tcl(size(900, taller));
  EXPECT_EQ(geometry("height", header()), 100);
  // The notebook is the only one of the three packed with -expand 1, so all 100 added pixels go to
  // it.
  EXPECT_EQ(geometry("height", notebook()), notebook_before + 100);
  EXPECT_EQ(geometry("height", pane_frame()), pane_before);
  EXPECT_EQ(geometry("y", pane_frame()) + geometry("height", pane_frame()), taller - 10);

  // Shorter than the three ask for together: the header and the notebook keep what they
  // ask, and the pane, packed last, gets what is left.
  tcl(size(900, 600));
  EXPECT_EQ(geometry("height", header()), 100);
  // The packer serves widgets in packing order, so the notebook still gets its full request here
  // and the shortage falls on the pane after it.
  EXPECT_EQ(geometry("height", notebook()), std::stoi(tcl({"winfo", "reqheight", notebook()})));
  EXPECT_LT(geometry("height", pane_frame()), pane_before);

  tcl(size(1200, tall));
  EXPECT_EQ(geometry("width", header()), 1200);
  // 1200 less the margins of 10 on both sides.
  EXPECT_EQ(geometry("width", notebook()), 1180);
  EXPECT_EQ(geometry("width", pane_frame()), 1180);
}

TEST_F(LayoutTest, ResultsPaneIsTwelveWrappedLinesWithAVerticalScrollbarThatFollowsIt) {
  const std::string text = results_text();
  const std::string frame = pane_frame();
  // "pack slaves" keeps the packing order, which is what the checks on parts[0] and parts[1] rest
  // on.
  const Strings parts = words(tcl({"pack", "slaves", frame}));
  ASSERT_EQ(parts.size(), 2u);
  const std::string& bar = parts[0];
  EXPECT_EQ(parts[1], text) << "the scrollbar is packed first, so it keeps its width";
  EXPECT_EQ(tcl({"winfo", "class", bar}), "Scrollbar");
  EXPECT_EQ(words(tcl({"winfo", "children", frame})).size(), 2u) << "no horizontal scrollbar";
  // Both paths are already known, so they are passed as plain lookups. The c_str() pointers stay
  // valid because text and bar outlive the call.
  expect_widgets(
      "",
      {
          {text.c_str(),
           {"-height", "12", "-wrap", "word", "-state", "normal"},
           {"-side", "left", "-fill", "both", "-expand", "1"}},
          {bar.c_str(), {"-orient", "vertical"}, {"-side", "right", "-fill", "y", "-expand", "0"}},
      });

  // The wiring both ways: the text drives the bar, and the bar scrolls the text.
  for (int i = 0; i < 40; ++i) app_->log_result("line " + std::to_string(i));
  // "yview" gives the visible part as two fractions, top and bottom; a bottom of 1.0 means the
  // last line is in view. Forty messages, each with its empty line, make 80 lines for a pane of
  // twelve.
  EXPECT_EQ(tcl({"lindex", tcl({text, "yview"}), "1"}), "1.0");
  EXPECT_EQ(tcl({bar, "get"}), tcl({text, "yview"}));
  // Calls the bar's command as Tk does when the slider is dragged: the command's own words, then
  // "moveto 0". The update lets the text redraw and report its new position back to the bar.
  tcl("eval [" + bar + " cget -command] moveto 0; update");
  EXPECT_EQ(tcl({"lindex", tcl({text, "yview"}), "0"}), "0.0");
  EXPECT_EQ(tcl({bar, "get"}), tcl({text, "yview"}));
}

TEST_F(LayoutTest, LogResultAppendsAnEmptyLineAfterEachMessageAndShowsTheEnd) {
  const std::string text = results_text();
  app_->log_result("first");
  app_->log_result("two\nlines");
  // Each message is followed by two newlines, one ending its line and one making the empty line;
  // the newline inside "two\nlines" stays single.
  EXPECT_EQ(pane(), "first\n\ntwo\nlines\n\n");

  // Text the user typed stays, and the next message follows it directly.
  tcl({text, "insert", "end", "typed by the user"});
  app_->log_result("next");
  // The typed text sits at the very end without a newline, and "next" is joined to it: appending
  // adds no line break in front.
  EXPECT_EQ(pane(),
            "first\n\ntwo\nlines\n\ntyped by the user"
            "next\n\n");

  // Scrolled back, the pane still jumps to the end for a new message.
  for (int i = 0; i < 30; ++i) app_->log_result("filler " + std::to_string(i));
  tcl({text, "yview", "moveto", "0"});
  app_->log_result("last");
  EXPECT_EQ(tcl({"lindex", tcl({text, "yview"}), "1"}), "1.0");

  // Pending work is done before log_result returns, so the text is drawn at once.
  tcl("set ::test::idle_ran 0; after idle {set ::test::idle_ran 1}");
  app_->log_result("drawn");
  // An "after idle" script runs only when idle work is processed. No event was pumped in between,
  // so a 1 means that log_result itself did that.
  EXPECT_EQ(get("::test::idle_ran"), "1");
}

TEST_F(LayoutTest, LongLinesWrapAtWordBoundaries) {
  std::string words_line;
  for (int i = 0; i < 60; ++i) words_line += "word" + std::to_string(i) + " ";
  app_->log_result(words_line);
  const std::string text = results_text();
  // The whole message is one logical line, 1.0 to 2.0; more than one display line in that range
  // shows that it was wrapped.
  EXPECT_GT(number(text + " count -displaylines 1.0 2.0"), 1);
  // Every display line but the last ends at a blank: no word is cut.
  const int lines = number(text + " count -displaylines 1.0 2.0");
  // Display line i starts where line i - 1 ended, so the character before its start must be the
  // blank after a word. Counting from 1 covers every break and leaves out the last line, which
  // ends with the message.
  for (int i = 1; i < lines; ++i) {
    const std::string end =
        tcl(text + " index {1.0 + " + std::to_string(i) + " displaylines display linestart}");
    EXPECT_EQ(tcl({text, "get", end + " - 1 chars"}), " ") << "display line " << i;
  }
}

// Paths are not fixed, so a frame is reached as the parent of a label or button whose text is
// known. The help label is looked up by its empty text, which holds only until a pattern is
// chosen, so this table fits the window as it opens. On the start button -pady appears twice: 10
// is the button's inner padding, 20 the packer's margin around it.
const std::vector<WidgetCase> kRenameTabWidgets = {
    {"[winfo parent [::test::one %T Label {Select Folder:}]]",
     {},
     {"-fill", "x", "-padx", "20", "-pady", "10", "-expand", "0"}},
    {"[::test::one %T Label {Select Folder:}]", {"-font", "Arial 12 bold"}, {"-anchor", "w"}},
    {"[winfo parent [::test::one %T Button Browse]]", {}, {"-fill", "x", "-pady", "5"}},
    {"[::test::only [::test::of_class [winfo parent [::test::one %T Button Browse]] Entry] e]",
     {"-font", "Arial 10"},
     {"-side", "left", "-fill", "x", "-expand", "1"}},
    {"[::test::one %T Button Browse]",
     {"-background", "#3498db", "-foreground", "white", "-activebackground", "#2980b9",
      "-activeforeground", "white", "-font", "Arial 10"},
     {"-side", "right", "-padx", "5 0"}},
    {"[winfo parent [::test::one %T Label {Rename Pattern:}]]",
     {},
     {"-fill", "x", "-padx", "20", "-pady", "10"}},
    {"[::test::one %T Label {Rename Pattern:}]", {"-font", "Arial 12 bold"}, {"-anchor", "w"}},
    {"[::test::one %T Radiobutton {Add Sequence}]",
     {"-value", "sequence", "-font", "Arial 10"},
     {"-anchor", "w"}},
    {"[::test::one %T Radiobutton {Add Date Prefix}]",
     {"-value", "date_prefix", "-font", "Arial 10"},
     {"-anchor", "w"}},
    {"[::test::one %T Radiobutton {Add Date Suffix}]",
     {"-value", "date_suffix", "-font", "Arial 10"},
     {"-anchor", "w"}},
    {"[::test::one %T Radiobutton {Find & Replace}]",
     {"-value", "replace", "-font", "Arial 10"},
     {"-anchor", "w"}},
    {"[winfo parent [::test::one %T Label {Replacement Text:}]]",
     {},
     {"-fill", "x", "-padx", "20", "-pady", "10"}},
    {"[::test::one %T Label {Replacement Text:}]", {"-font", "Arial 12 bold"}, {"-anchor", "w"}},
    {"[lindex [::test::of_class [winfo parent [::test::one %T Label {Replacement Text:}]] Entry] "
     "0]",
     {"-font", "Arial 10"},
     {"-fill", "x", "-pady", "2"}},
    {"[::test::one [winfo parent [::test::one %T Label {Replacement Text:}]] Label {}]",
     {"-font", "Arial 9", "-foreground", "#666"},
     {"-anchor", "w", "-pady", "2 0"}},
    {"[::test::one %T Label {Find Text:}]", {"-font", "Arial 12 bold"}, {"-anchor", "w"}},
    {"[lindex [::test::of_class [winfo parent [::test::one %T Label {Find Text:}]] Entry] 0]",
     {"-font", "Arial 10"},
     {"-fill", "x", "-pady", "2"}},
    {"[::test::one %T Label {Replace With:}]",
     {"-font", "Arial 12 bold"},
     {"-anchor", "w", "-pady", "10 0"}},
    {"[lindex [::test::of_class [winfo parent [::test::one %T Label {Find Text:}]] Entry] 1]",
     {"-font", "Arial 10"},
     {"-fill", "x", "-pady", "2"}},
    {"[::test::one %T Checkbutton {Include Subfolders}]",
     {"-font", "Arial 10"},
     {"-anchor", "w", "-padx", "20", "-pady", "0"}},
    {"[::test::one %T Button {Start Rename}]",
     {"-background", "#e67e22", "-foreground", "white", "-activebackground", "#d35400",
      "-activeforeground", "white", "-font", "Arial 12 bold", "-pady", "10"},
     {"-pady", "20", "-fill", "none", "-anchor", "center"}},
};

TEST_F(LayoutTest, RenameTabWidgets) {
  expect_widgets(form_.rename_tab, kRenameTabWidgets);
  // Radiobuttons exclude each other only through a shared variable; one linked elsewhere could
  // stay selected beside another.
  for (const char* caption :
       {"Add Sequence", "Add Date Prefix", "Add Date Suffix", "Find & Replace"})
    EXPECT_EQ(tcl({widget("Radiobutton", caption), "cget", "-variable"}), form_.pattern);
  EXPECT_EQ(get(form_.pattern), "sequence");
  EXPECT_EQ(get(form_.include_subfolders), "0");
  // Pointers avoid copying the names, and a failure prints the name of the variable that was not
  // empty.
  for (const std::string* var :
       {&form_.rename_path, &form_.replacement, &form_.find, &form_.replace})
    EXPECT_EQ(get(*var), "") << *var;
  // Distinct variables: no two fields share a value by accident.
  const Strings vars = {form_.rename_path,       form_.replacement,   form_.find,
                        form_.replace,           form_.organize_path, form_.pattern,
                        form_.include_subfolders};
  // Compares each pair once: 7 names make 21 pairs.
  for (std::size_t i = 0; i < vars.size(); ++i)
    for (std::size_t j = i + 1; j < vars.size(); ++j) EXPECT_NE(vars[i], vars[j]);
}

TEST_F(LayoutTest, OrganizeTabWidgets) {
  // The long label must match as a whole; the adjacent literals in its lookup join into one text
  // before Tcl sees it.
  expect_widgets(
      form_.organize_tab,
      {
          {"[winfo parent [::test::one %T Label {Select Folder:}]]",
           {},
           {"-fill", "x", "-padx", "20", "-pady", "20"}},
          {"[::test::one %T Label {Select Folder:}]", {"-font", "Arial 12 bold"}, {"-anchor", "w"}},
          {"[winfo parent [::test::one %T Button Browse]]", {}, {"-fill", "x", "-pady", "5"}},
          {"[::test::only [::test::of_class [winfo parent [::test::one %T Button Browse]] Entry] "
           "e]",
           {"-font", "Arial 10"},
           {"-side", "left", "-fill", "x", "-expand", "1"}},
          {"[::test::one %T Button Browse]",
           {"-background", "#3498db", "-foreground", "white", "-activebackground", "#2980b9",
            "-activeforeground", "white", "-font", "Arial 10"},
           {"-side", "right", "-padx", "5 0"}},
          {"[::test::one %T Label {Files will be organized into folders: images, documents, "
           "videos, "
           "audio, archives, others}]",
           {"-font", "Arial 10", "-foreground", "#666", "-wraplength", "600"},
           {"-pady", "10", "-anchor", "center"}},
          {"[::test::one %T Button {Organize Files}]",
           {"-background", "#e67e22", "-foreground", "white", "-activebackground", "#d35400",
            "-activeforeground", "white", "-font", "Arial 12 bold", "-pady", "10"},
           {"-pady", "20", "-fill", "none"}},
      });
  const std::string tab = form_.organize_tab;
  // Fixes the tab's full content from top to bottom. The depth-first list puts the label inside
  // the folder group ahead of the description, so "end" picks the description.
  EXPECT_EQ(words(tcl({"pack", "slaves", tab})),
            (Strings{tcl({"winfo", "parent", widget("Label", "Select Folder:", tab)}),
                     tcl("lindex [::test::of_class " + tab + " Label] end"),
                     widget("Button", "Organize Files", tab)}));
}

// The rename tab's groups from top to bottom, by role.
class PatternTest : public LayoutTest {
 protected:
  // Translates each packed widget's path into a role, so the order compares with short lists. A
  // widget with no known role keeps its path, which makes the comparison fail and shows which one
  // it was.
  Strings stacked() {
    Strings out;
    const std::string tab = form_.rename_tab;
    // Searched below the tab, because the organize tab has a label with the same text and a search
    // of the whole window would find two.
    const std::string folder = tcl({"winfo", "parent", widget("Label", "Select Folder:", tab)});
    const std::string pattern = tcl({"winfo", "parent", widget("Label", "Rename Pattern:", tab)});
    const std::string check = widget("Checkbutton", "Include Subfolders", tab);
    const std::string start = widget("Button", "Start Rename", tab);
    for (const std::string& w : words(tcl({"pack", "slaves", tab}))) {
      out.push_back(w == folder                     ? "folder"
                    : w == pattern                  ? "pattern"
                    : w == form_.single_text_group  ? "single"
                    : w == form_.find_replace_group ? "find/replace"
                    : w == check                    ? "subfolders"
                    : w == start                    ? "start"
                                                    : w);
    }
    return out;
  }
  // Taken by position, as the text is the very thing that changes. The group's path was stored in
  // SetUp while its caption still read "Replacement Text:"; that lookup no longer works after a
  // choice.
  std::string caption() {
    return tcl("[lindex [::test::of_class " + form_.single_text_group + " Label] 0] cget -text");
  }
  std::string help() {
    return tcl("[lindex [::test::of_class " + form_.single_text_group + " Label] 1] cget -text");
  }
};

// The two orders differ only in the third place, so a group packed again at the bottom of the tab
// would not match.
const Strings kWithSingle = {"folder", "pattern", "single", "subfolders", "start"};
const Strings kWithFindReplace = {"folder", "pattern", "find/replace", "subfolders", "start"};
constexpr const char* kSequenceHelp =
    "Files will be named: BaseName_001.ext, BaseName_002.ext, etc.";
constexpr const char* kPrefixHelp = "Leave blank for date only (YYYY-MM-DD_filename.ext)";
constexpr const char* kSuffixHelp = "Leave blank for date only (filename_YYYY-MM-DD.ext)";

TEST_F(PatternTest, GroupsSwapInPlaceAndCaptionsFollowTheSelection) {
  // At start the caption is the neutral one, although "sequence" is selected.
  EXPECT_EQ(stacked(), kWithSingle);
  EXPECT_EQ(caption(), "Replacement Text:");
  EXPECT_EQ(help(), "");
  // "winfo manager" gives "" for a widget that no geometry manager handles: the group exists but
  // is not packed.
  EXPECT_EQ(tcl({"winfo", "manager", form_.find_replace_group}), "");

  struct Step {
    const char* choose;
    Strings stacked;
    const char* caption;
    const char* help;
  };
  // The steps run on one window, so each starts from the state the previous one left. Choosing
  // "Find & Replace" twice checks that a repeat neither packs a group again nor disturbs the
  // order; the caption read meanwhile belongs to the hidden group and keeps its last text.
  const Step steps[] = {
      {"Add Sequence", kWithSingle, "Base Name:", kSequenceHelp},
      {"Find & Replace", kWithFindReplace, "Base Name:", kSequenceHelp},  // left as they were
      {"Find & Replace", kWithFindReplace, "Base Name:", kSequenceHelp},
      {"Add Date Prefix", kWithSingle, "Optional Prefix Text:", kPrefixHelp},
      {"Add Date Suffix", kWithSingle, "Optional Suffix Text:", kSuffixHelp},
      {"Find & Replace", kWithFindReplace, "Optional Suffix Text:", kSuffixHelp},
      {"Add Sequence", kWithSingle, "Base Name:", kSequenceHelp},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.choose);
    tcl({widget("Radiobutton", step.choose), "invoke"});
    tcl("update");
    EXPECT_EQ(stacked(), step.stacked);
    EXPECT_EQ(caption(), step.caption);
    EXPECT_EQ(help(), step.help);
    // Exactly one of the two groups is packed at each step, and pack_option would fail on the
    // other.
    const std::string& shown =
        step.stacked == kWithSingle ? form_.single_text_group : form_.find_replace_group;
    // A widget taken out of the packer loses its options, so they are checked after every step: a
    // repack that omitted them would fall back to the defaults.
    EXPECT_EQ(pack_option(shown, "-fill"), "x");
    EXPECT_EQ(pack_option(shown, "-padx"), "20");
    EXPECT_EQ(pack_option(shown, "-pady"), "10");
    // Being packed is not yet being on screen; the update above gives Tk the chance to map the
    // group.
    EXPECT_EQ(tcl({"winfo", "ismapped", shown}), "1");
  }
}

TEST_F(PatternTest, SettingThePatternVariableDirectlyIsFollowedToo) {
  set(form_.pattern, "replace");
  // Writing the variable runs no radiobutton command, so the form must respond to the write
  // itself. No events are pumped either: the swap has to be complete when "set" returns.
  EXPECT_EQ(stacked(), kWithFindReplace);
  set(form_.pattern, "date_suffix");
  EXPECT_EQ(stacked(), kWithSingle);
  EXPECT_EQ(caption(), "Optional Suffix Text:");
}

TEST_F(PatternTest, HiddenFieldsKeepTheirTexts) {
  set(form_.replacement, "Holiday");
  tcl({widget("Radiobutton", "Add Date Prefix"), "invoke"});
  // The sequence and both date patterns share this one field, so a new caption must not clear what
  // was typed under the old one.
  EXPECT_EQ(get(form_.replacement), "Holiday");
  EXPECT_EQ(caption(), "Optional Prefix Text:");

  tcl({widget("Radiobutton", "Find & Replace"), "invoke"});
  set(form_.find, "IMG");
  set(form_.replace, "Photo");
  tcl({widget("Radiobutton", "Add Sequence"), "invoke"});
  tcl({widget("Radiobutton", "Find & Replace"), "invoke"});
  // By now the find/replace group has been hidden and shown again; its texts live in the variables
  // and survive that.
  EXPECT_EQ(get(form_.find), "IMG");
  EXPECT_EQ(get(form_.replace), "Photo");
  EXPECT_EQ(get(form_.replacement), "Holiday");
}

TEST_F(LayoutTest, BrowseFillsOnlyItsOwnTabsFieldAndCancelKeepsTheText) {
  struct Case {
    bool rename_tab;
    const char* before;
    const char* answer;  // what the chooser returns; empty when cancelled
    const char* after;
  };
  // An empty answer is a cancelled dialog and must leave the field as it was. The third path mixes
  // blanks, braces, brackets, a dollar sign and a backslash, and must arrive character for
  // character, without being split or substituted on the way through Tcl.
  const Case cases[] = {
      {true, "", "/home/user/Photos", "/home/user/Photos"},
      {true, "typed by hand", "", "typed by hand"},
      {true, "old/path", "/srv/a b/{odd} [name] $x\\", "/srv/a b/{odd} [name] $x\\"},
      {false, "", "/home/user/Downloads", "/home/user/Downloads"},
      {false, "typed by hand", "", "typed by hand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The other tab's field gets a marker text before the press; if Browse were linked to the
    // wrong variable, the marker would be overwritten.
    const std::string& own = c.rename_tab ? form_.rename_path : form_.organize_path;
    const std::string& other = c.rename_tab ? form_.organize_path : form_.rename_path;
    set(own, c.before);
    set(other, "untouched");
    set("::test::chosen", c.answer);
    set("::test::chooser_calls", "");
    // The replaced chooser answers at once, so the field is already filled when the press returns
    // and no events need pumping.
    press(c.rename_tab ? form_.rename_tab : form_.organize_tab, "Browse");
    EXPECT_EQ(get(own), c.after);
    EXPECT_EQ(get(other), "untouched");
    // Each call appends its argument list as one element, so a single call without arguments reads
    // "{}". Two such calls would read "{} {}", and a call with options would show them inside the
    // braces.
    EXPECT_EQ(get("::test::chooser_calls"), "{}") << "one call, with none of its options set";
  }
}

}  // namespace
}  // namespace quorvel::app::testing

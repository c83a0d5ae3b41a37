#include "app/quorvel_app.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/report.h"
#include "engine/naming.h"

namespace quorvel::app {
namespace {

// Widgets the code works on after building them, and the Tk variables of the form.
constexpr std::string_view kResultsText = ".results.text";
constexpr std::string_view kReplacementFrame = ".notebook.rename.replacement";
constexpr std::string_view kReplacementLabel = ".notebook.rename.replacement.caption";
constexpr std::string_view kReplacementHelp = ".notebook.rename.replacement.help";
constexpr std::string_view kFindReplaceFrame = ".notebook.rename.find_replace";
constexpr std::string_view kSubfoldersCheck = ".notebook.rename.subfolders";

constexpr std::string_view kRenamePathVar = "::quorvel::rename_path_var";
constexpr std::string_view kPatternVar = "::quorvel::pattern_var";
constexpr std::string_view kReplacementVar = "::quorvel::replacement_var";
constexpr std::string_view kFindVar = "::quorvel::find_var";
constexpr std::string_view kReplaceVar = "::quorvel::replace_var";
constexpr std::string_view kIncludeSubfoldersVar = "::quorvel::include_subfolders_var";
constexpr std::string_view kOrganizePathVar = "::quorvel::organize_path_var";

constexpr std::string_view kRenameStart = "Starting bulk rename operation...";
constexpr std::string_view kOrganizeStart = "Starting file organization...";
constexpr std::string_view kPatternChoices = "::quorvel::pattern_choices";

// The folder row both tabs share: a caption, then the entry and its Browse button. Under the
// mouse pointer the buttons here and below take a darker shade of their colour, white text
// kept: Tk's own grey with black text would read as disabled.
constexpr std::string_view kFolderGroupProc = R"tcl(
  namespace eval ::quorvel {}
  proc ::quorvel::folder_group {w pady var browse} {
    frame $w
    pack $w -fill x -padx 20 -pady $pady
    label $w.caption -text "Select Folder:" -font {Arial 12 bold}
    pack $w.caption -anchor w
    frame $w.path
    pack $w.path -fill x -pady 5
    entry $w.path.entry -textvariable $var -font {Arial 10}
    pack $w.path.entry -side left -fill x -expand 1
    button $w.path.browse -text Browse -command $browse -font {Arial 10} \
        -background #3498db -foreground white -activebackground #2980b9 -activeforeground white
    pack $w.path.browse -side right -padx {5 0}
  }
)tcl";

constexpr std::string_view kMainWindow = R"tcl(
  wm title . Quorvel
  wm geometry . 900x750
  . configure -background #f0f0f0
)tcl";

constexpr std::string_view kHeaderAndNotebook = R"tcl(
  frame .header -background #e67e22 -height 100
  pack .header -fill x
  pack propagate .header 0
  label .header.title -text Quorvel -font {Arial 24 bold} -foreground white -background #e67e22
  pack .header.title -pady 10
  ttk::notebook .notebook
  pack .notebook -fill both -expand 1 -padx 10 -pady 10
)tcl";

// The scrollbar is packed first so that it keeps its width when the window gets narrow. It is
// no stop of the Tab key, as a text view's scroll bar is in other toolkits: the keys that
// move in the pane scroll it.
constexpr std::string_view kResultsPane = R"tcl(
  frame .results
  scrollbar .results.scroll -orient vertical -command {.results.text yview} -takefocus 0
  pack .results.scroll -side right -fill y
  text .results.text -height 12 -wrap word -yscrollcommand {.results.scroll set}
  pack .results.text -side left -fill both -expand 1
  pack .results -fill x -padx 10 -pady {0 10}
)tcl";

// The find/replace group is built but not packed: on_pattern_change swaps it in. The trace is
// set after pattern_var has its first value, so building the tab does not call the handler.
constexpr std::string_view kRenameTab = R"tcl(
  apply {{} {
    set t .notebook.rename
    ttk::frame $t
    .notebook add $t -text "Bulk Rename"
    ::quorvel::folder_group $t.folder 10 ::quorvel::rename_path_var ::quorvel::browse_rename_folder

    frame $t.pattern
    pack $t.pattern -fill x -padx 20 -pady 10
    label $t.pattern.caption -text "Rename Pattern:" -font {Arial 12 bold}
    pack $t.pattern.caption -anchor w
    # Caption and pattern identifier of each choice; the first, Add Sequence, is selected.
    set ::quorvel::pattern_var [lindex $::quorvel::pattern_choices 1]
    foreach {caption value} $::quorvel::pattern_choices {
      radiobutton $t.pattern.$value -text $caption -variable ::quorvel::pattern_var \
          -value $value -font {Arial 10} -command ::quorvel::on_pattern_change
      pack $t.pattern.$value -anchor w
    }

    set ::quorvel::replacement_var ""
    frame $t.replacement
    pack $t.replacement -fill x -padx 20 -pady 10
    label $t.replacement.caption -text "Replacement Text:" -font {Arial 12 bold}
    pack $t.replacement.caption -anchor w
    entry $t.replacement.entry -textvariable ::quorvel::replacement_var -font {Arial 10}
    pack $t.replacement.entry -fill x -pady 2
    label $t.replacement.help -text "" -font {Arial 9} -foreground #666
    pack $t.replacement.help -anchor w -pady {2 0}

    set ::quorvel::find_var ""
    set ::quorvel::replace_var ""
    frame $t.find_replace
    label $t.find_replace.find_caption -text "Find Text:" -font {Arial 12 bold}
    pack $t.find_replace.find_caption -anchor w
    entry $t.find_replace.find -textvariable ::quorvel::find_var -font {Arial 10}
    pack $t.find_replace.find -fill x -pady 2
    label $t.find_replace.replace_caption -text "Replace With:" -font {Arial 12 bold}
    pack $t.find_replace.replace_caption -anchor w -pady {10 0}
    entry $t.find_replace.replace -textvariable ::quorvel::replace_var -font {Arial 10}
    pack $t.find_replace.replace -fill x -pady 2

    trace add variable ::quorvel::pattern_var write ::quorvel::on_pattern_change

    set ::quorvel::include_subfolders_var 0
    checkbutton $t.subfolders -text "Include Subfolders" \
        -variable ::quorvel::include_subfolders_var -font {Arial 10}
    pack $t.subfolders -anchor w -padx 20

    button $t.execute -text "Start Rename" -command ::quorvel::execute_rename \
        -background #e67e22 -foreground white -activebackground #d35400 -activeforeground white \
        -font {Arial 12 bold} -pady 10
    pack $t.execute -pady 20
  }}
)tcl";

constexpr std::string_view kOrganizeTab = R"tcl(
  apply {{} {
    set t .notebook.organize
    ttk::frame $t
    .notebook add $t -text "Organize Files"
    set ::quorvel::organize_path_var ""
    ::quorvel::folder_group $t.folder 20 ::quorvel::organize_path_var \
        ::quorvel::browse_organize_folder

    label $t.info -text \
        "Files will be organized into folders: images, documents, videos, audio, archives, others" \
        -font {Arial 10} -foreground #666 -wraplength 600
    pack $t.info -pady 10

    button $t.execute -text "Organize Files" -command ::quorvel::execute_organize \
        -background #e67e22 -foreground white -activebackground #d35400 -activeforeground white \
        -font {Arial 12 bold} -pady 10
    pack $t.execute -pady 20
  }}
)tcl";

// The window opens at 900x750 when the whole form, with either group of the rename tab shown,
// and the results pane's twelve lines fit in it; otherwise as tall as they need, yet never
// taller than the screen. Measured with the fonts in use, before the window first shows.
constexpr std::string_view kFitHeight = R"tcl(
  apply {{} {
    set t .notebook.rename
    wm withdraw .
    update idletasks
    set needed [winfo reqheight .]
    pack forget $t.replacement
    pack $t.find_replace -fill x -padx 20 -pady 10 -before $t.subfolders
    update idletasks
    set needed [expr {max($needed, [winfo reqheight .])}]
    pack forget $t.find_replace
    pack $t.replacement -fill x -padx 20 -pady 10 -before $t.subfolders
    wm geometry . 900x[expr {min(max(750, $needed), [lindex [wm maxsize .] 1])}]
    wm deiconify .
  }}
)tcl";

// The rename tab's pattern choices, in the order they stand, and the caption and help line of
// the single text field under each; "Find & Replace" shows the find/replace group instead.
struct PatternChoice {
  Pattern pattern;
  std::string_view caption;
  std::string_view label;
  std::string_view help;
};

constexpr PatternChoice kChoices[] = {
    {Pattern::Sequence, "Add Sequence",
     "Base Name:", "Files will be named: BaseName_001.ext, BaseName_002.ext, etc."},
    {Pattern::DatePrefix, "Add Date Prefix",
     "Optional Prefix Text:", "Leave blank for date only (YYYY-MM-DD_filename.ext)"},
    {Pattern::DateSuffix, "Add Date Suffix",
     "Optional Suffix Text:", "Leave blank for date only (filename_YYYY-MM-DD.ext)"},
    {Pattern::Replace, "Find & Replace", {}, {}},
};

// What assistive technology needs beyond what the widgets say: each entry is named by the
// caption above it (the single text field's caption follows the pattern), the help line
// under a field and the organize tab's information line describe the control they explain,
// the pattern choices are one group asked by "Rename Pattern:", and the results pane and its
// scroll bar, which show no caption, get a name.
accessibility::Labels accessibility_labels() {
  const std::string rename = ".notebook.rename";
  accessibility::Labels labels;
  labels.captions = {{rename + ".folder.path.entry", rename + ".folder.caption"},
                     {rename + ".replacement.entry", std::string(kReplacementLabel)},
                     {rename + ".find_replace.find", rename + ".find_replace.find_caption"},
                     {rename + ".find_replace.replace", rename + ".find_replace.replace_caption"},
                     {".notebook.organize.folder.path.entry", ".notebook.organize.folder.caption"}};
  labels.help_lines = {{rename + ".replacement.entry", std::string(kReplacementHelp)},
                       {".notebook.organize.execute", ".notebook.organize.info"}};
  accessibility::Labels::Group patterns{rename + ".pattern.caption", {}};
  for (const PatternChoice& choice : kChoices) {
    patterns.members.push_back(rename + ".pattern." + std::string(pattern_id(choice.pattern)));
  }
  labels.groups = {patterns};
  labels.names = {{std::string(kResultsText), "Results"}, {".results.scroll", "Results"}};
  // The pane is editable, so Tab types there as in any text area, and a reader must say how
  // to leave it.
  labels.descriptions = {
      {std::string(kResultsText), "Tab types a tab; Control-Tab moves to the next control"}};
  return labels;
}

}  // namespace

QuorvelApp::QuorvelApp(Tcl_Interp* root)
    : file_manager_(std::make_shared<FileManager>()),
      bridge_(
          root, [this](const std::string& text) { log_result(text); }, [this] { runs_.stop(); }),
      runs_([poster = bridge_.poster()](std::string text) { poster.post(std::move(text)); }) {
  bridge_.add_command("::quorvel::browse_rename_folder", [this] { browse_rename_folder(); });
  // The write trace passes three arguments, the radiobuttons none.
  bridge_.add_command(
      "::quorvel::on_pattern_change", [this] { on_pattern_change(); },
      /*any_args=*/true);
  bridge_.add_command("::quorvel::browse_organize_folder", [this] { browse_organize_folder(); });
  bridge_.add_command("::quorvel::execute_rename", [this] { execute_rename(); });
  bridge_.add_command("::quorvel::execute_organize", [this] { execute_organize(); });
  bridge_.eval(kMainWindow);
  setup_ui();
  bridge_.eval(kFitHeight);
  accessibility_ = accessibility::start(bridge_, accessibility_labels());
}

QuorvelApp::~QuorvelApp() {
  accessibility_.reset();
  bridge_.close();  // what the run under way posts from now on is dropped
  runs_.close();
}

void QuorvelApp::setup_ui() {
  bridge_.eval(kFolderGroupProc);
  bridge_.eval(kHeaderAndNotebook);
  create_rename_tab();
  create_organize_tab();
  bridge_.eval(kResultsPane);
}

void QuorvelApp::create_rename_tab() {
  std::vector<std::string_view> choices;
  for (const PatternChoice& choice : kChoices) {
    choices.push_back(choice.caption);
    choices.push_back(pattern_id(choice.pattern));
  }
  bridge_.set_list(kPatternChoices, choices);
  bridge_.eval(kRenameTab);
}

void QuorvelApp::create_organize_tab() { bridge_.eval(kOrganizeTab); }

void QuorvelApp::log_result(const std::string& message) {
  bridge_.call({kResultsText, "insert", "end", message + "\n\n"});
  if (accessibility_) accessibility_->announce(spoken_report(message));  // with the next refresh
  bridge_.call({kResultsText, "see", "end"});
  bridge_.call({"update"});
}

void QuorvelApp::browse_rename_folder() {
  const std::string chosen = bridge_.call({"tk_chooseDirectory"});
  if (!chosen.empty()) bridge_.set_var(kRenamePathVar, chosen);
}

void QuorvelApp::browse_organize_folder() {
  const std::string chosen = bridge_.call({"tk_chooseDirectory"});
  if (!chosen.empty()) bridge_.set_var(kOrganizePathVar, chosen);
}

void QuorvelApp::on_pattern_change() {
  const std::optional<Pattern> pattern = find_pattern(bridge_.get_var(kPatternVar));
  const bool replace = pattern == Pattern::Replace;
  const std::string_view shown = replace ? kFindReplaceFrame : kReplacementFrame;
  const std::string_view hidden = replace ? kReplacementFrame : kFindReplaceFrame;
  bridge_.call({"pack", "forget", hidden});
  // A group already shown stays where it is; a hidden one goes back in its place, directly
  // above the checkbutton.
  if (bridge_.call({"winfo", "manager", shown}).empty()) {
    bridge_.call(
        {"pack", shown, "-fill", "x", "-padx", "20", "-pady", "10", "-before", kSubfoldersCheck});
  }
  if (replace) return;
  for (const PatternChoice& choice : kChoices) {
    if (choice.pattern != pattern) continue;
    bridge_.call({kReplacementLabel, "configure", "-text", choice.label});
    bridge_.call({kReplacementHelp, "configure", "-text", choice.help});
  }
}

void QuorvelApp::show_folder_missing() {
  bridge_.call({"tk_messageBox", "-icon", "error", "-type", "ok", "-title", "Error", "-message",
                "Please select a folder first!"});
}

void QuorvelApp::execute_rename() {
  std::string folder = bridge_.get_var(kRenamePathVar);
  if (folder.empty()) return show_folder_missing();
  // Read once, here: edits made while the run works do not reach it.
  RenameValues values{
      std::move(folder), bridge_.get_var(kPatternVar), {}, bridge_.get_bool(kIncludeSubfoldersVar)};
  values.replacement = find_pattern(values.pattern) == Pattern::Replace
                           ? bridge_.get_var(kFindVar) + "->" + bridge_.get_var(kReplaceVar)
                           : bridge_.get_var(kReplacementVar);
  runs_.start(kRenameStart,
              [engine = file_manager_, values = std::move(values)](std::stop_token stop) {
                return run_rename(*engine, values, std::move(stop));
              });
}

void QuorvelApp::execute_organize() {
  std::string folder = bridge_.get_var(kOrganizePathVar);
  if (folder.empty()) return show_folder_missing();
  runs_.start(kOrganizeStart,
              [engine = file_manager_, folder = std::move(folder)](std::stop_token stop) {
                return run_organize(*engine, folder, std::move(stop));
              });
}

}  // namespace quorvel::app

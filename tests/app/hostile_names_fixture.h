#pragma once

// The window on names that would do harm if Tcl ever parsed them, as texts given to the pane
// and as real files under the runs of the buttons.

#include <gtest/gtest.h>
#include <tcl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/window_fixture.h"

namespace quorvel::app::testing {

// A file of the runs, and the name as its report entry shows in the pane.
struct Name {
  std::string name;
  const char* category;
  bool taken;  // its target exists beforehand, so the report names it
  std::string in_pane;
};

inline std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

class HostileNamesTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_FALSE(HasFailure());
    // Records every error Tcl reports in the background: a script error in an event handler,
    // or a C++ exception the bridge turned into one while it showed a posted text.
    tcl(R"tcl(
      namespace eval ::hostile { variable errors {} }
      proc ::hostile::record {message options} {
        lappend ::hostile::errors [list $message [dict get $options -errorinfo]]
      }
      interp bgerror {} ::hostile::record
    )tcl");
    tcl("after 0 {error probe}");
    ASSERT_TRUE(pump_until([&] { return tcl("llength $::hostile::errors") == "1"; }))
        << "the background error handler records nothing";
    set("::hostile::errors", "");
  }

  std::string background_errors() { return get("::hostile::errors"); }

  // Renames, then organizes, a folder of files with these names, from the buttons, and checks
  // every file, every entry of the reports and that nothing ran.
  void runs_over(const std::vector<Name>& files);

  // What the pane shows, character for character, as UTF-8.
  std::string shown() {
    Tcl_Interp* interp = tk_->get();
    const std::string script = "encoding convertto utf-8 [" + results_text() + " get 1.0 end-1c]";
    if (Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL) != TCL_OK) {
      ADD_FAILURE() << Tcl_GetStringResult(interp);
      return "";
    }
    int length = 0;
    const unsigned char* bytes = Tcl_GetByteArrayFromObj(Tcl_GetObjResult(interp), &length);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }

  void clear_pane() { tcl({results_text(), "delete", "1.0", "end"}); }

  // Every entry called PWNED below the test's folder and in the working directory.
  Strings pwned() {
    Strings found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root()))
      if (e.path().filename() == "PWNED") found.push_back(e.path().string());
    const std::string here = (std::filesystem::current_path() / "PWNED").string();
    if (std::filesystem::exists(here) && std::find(found.begin(), found.end(), here) == found.end())
      found.push_back(here);
    return found;
  }

  // Waits for the report line of a run, then checks the whole pane: the start line, then
  // first_line with one bullet for each of entries, in any order.
  void expect_run_pane(const std::string& start, const std::string& first_line,
                       const Strings& entries) {
    ASSERT_TRUE(pump_until([&] { return shown().find(first_line) != std::string::npos; }))
        << "no report; pane: " << shown();
    pump_for(100ms);
    const std::string all = shown();
    const std::string head =
        start + "\n\n" + first_line + "\nErrors (" + std::to_string(entries.size()) + "):\n";
    EXPECT_EQ(all.substr(0, head.size()), head);
    std::size_t length = head.size() + 2;  // and "\n\n" after the last bullet
    for (const std::string& entry : entries) {
      const std::string bullet = "  \u2022 " + entry + "\n";
      EXPECT_EQ(count_of(all, bullet), 1u) << entry << "\npane: " << all;
      length += bullet.size();
    }
    EXPECT_EQ(all.size(), length) << all;
  }
};

inline void HostileNamesTest::runs_over(const std::vector<Name>& files) {
  const std::string prefix = today() + "_[exec touch PWNED]_";
  Strings renamed_after, rename_entries, organized_after, organize_entries;
  Strings categories;
  int renamed = 0, moved = 0;
  for (const Name& n : files) {
    make_file("ren/" + n.name, n.name);
    make_file("org/" + n.name, n.name);
    if (std::find(categories.begin(), categories.end(), n.category) == categories.end()) {
      categories.push_back(n.category);
      organized_after.push_back(std::string(n.category) + "/");
    }
    organized_after.push_back(std::string(n.category) + "/" + n.name);
    if (n.taken) {
      make_dir("ren/" + prefix + n.name);  // a folder under the new name: the file stays
      renamed_after.push_back(n.name);
      renamed_after.push_back(prefix + n.name);
      rename_entries.push_back("Target exists: " + prefix + n.in_pane);
      make_file("org/" + std::string(n.category) + "/" + n.name, "first");
      organized_after.push_back(n.name);
      organize_entries.push_back("Target exists: " + std::string(n.category) + "/" + n.in_pane);
    } else {
      renamed_after.push_back(prefix + n.name);
      ++renamed;
      ++moved;
    }
  }
  std::sort(renamed_after.begin(), renamed_after.end());
  std::sort(organized_after.begin(), organized_after.end());

  set(form_.rename_path, path("ren"));
  tcl({widget("Radiobutton", "Add Date Prefix"), "invoke"});
  set(form_.replacement, "[exec touch PWNED]");
  press(form_.rename_tab, "Start Rename");
  expect_run_pane(kRenameStart, "Successfully renamed " + std::to_string(renamed) + " files",
                  rename_entries);
  EXPECT_EQ(names("ren"), renamed_after);
  for (const Name& n : files) {
    const std::string now = n.taken ? n.name : prefix + n.name;
    EXPECT_EQ(read("ren/" + now), n.name) << "content of " << now;
  }

  clear_pane();
  set(form_.organize_path, path("org"));
  press(form_.organize_tab, "Organize Files");
  expect_run_pane(kOrganizeStart, "Successfully organized " + std::to_string(moved) + " files",
                  organize_entries);
  EXPECT_EQ(tree("org"), organized_after);
  for (const Name& n : files) {
    EXPECT_EQ(read("org/" + std::string(n.category) + "/" + n.name), n.taken ? "first" : n.name);
    if (n.taken) {
      EXPECT_EQ(read("org/" + n.name), n.name);
    }
  }

  EXPECT_EQ(pwned(), Strings{});
  EXPECT_EQ(background_errors(), "");
}

}  // namespace quorvel::app::testing

// Pressing the start buttons: the runs on real folders, their reports in the pane, the
// refused second press, and closing the window while a run works.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "tests/app/run_fixture.h"
#include "tests/support/host.h"

namespace quorvel::app::testing {
namespace {

// Runs one folder twice, without and with subfolders, and checks the pane, the files, the log and
// the form after each run.
TEST_F(RunTest, RenameRunRenamesLogsAndReportsLeavingTheFormAsItWas) {
  struct Case {
    bool include_subfolders;
    Strings after;
    int count;
  };
  const std::string d = today();
  // Without subfolders "sub/c.png" keeps its name and the count is 2; with them it is renamed
  // inside its own folder and the count is 3.
  const Case cases[] = {
      {false, {d + "_a.jpg", d + "_b.txt", "sub/", "sub/c.png"}, 2},
      {true, {d + "_a.jpg", d + "_b.txt", "sub/", "sub/" + d + "_c.png"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include_subfolders);
    // The window lives on from case to case, so the folder, the log and the pane are emptied here:
    // the checks below compare the whole pane and count all log lines.
    std::filesystem::remove_all(path("in"));
    std::filesystem::remove(path("operations.log"));
    tcl({results_text(), "delete", "1.0", "end"});
    make_file("in/a.jpg");
    make_file("in/b.txt");
    make_file("in/sub/c.png");
    set(form_.rename_path, path("in"));
    choose("Add Date Prefix");
    set(form_.include_subfolders, c.include_subfolders ? "1" : "0");

    start_rename();
    const std::string report = "Successfully renamed " + std::to_string(c.count) + " files";
    pane_once_it_holds(report);
    // Start line and report are each followed by an empty line, and nothing else may be in the
    // pane.
    EXPECT_EQ(pane(), std::string(kRenameStart) + "\n\n" + report + "\n\n");
    EXPECT_EQ(tree("in"), c.after);
    // One log line per renamed file, so the log's length must equal the count in the report.
    EXPECT_EQ(log_messages().size(), static_cast<std::size_t>(c.count));
    EXPECT_EQ(log_messages()[0].rfind("Renamed: ", 0), 0u);

    // A run must not clear or reset the fields it was started from.
    EXPECT_EQ(get(form_.rename_path), path("in"));
    EXPECT_EQ(get(form_.pattern), "date_prefix");
    EXPECT_EQ(get(form_.include_subfolders), c.include_subfolders ? "1" : "0");
  }
}

// The folder as the chooser gives it (Tcl's form of the path), with letters beyond ASCII and
// beyond the ANSI code page: both runs work on exactly that folder.
TEST_F(RunTest, AFolderChosenWithAccentsAndCJKReachesTheEngineExactly) {
  const std::string folder = "Fotos \u00D1and\u00FA \u7167\u7247";
  make_file(folder + "/a.jpg");
  make_file(folder + "/b.txt");
  set("::test::chosen", tcl({"file", "normalize", path(folder)}));
  // Pressing Browse, rather than setting the field, takes the path through the chooser's answer
  // and the field before the engine gets it.
  tcl({widget("Button", "Browse", form_.rename_tab), "invoke"});
  choose("Add Date Prefix");
  start_rename();
  pane_once_it_holds("Successfully renamed");
  EXPECT_EQ(pane(), std::string(kRenameStart) + "\n\nSuccessfully renamed 2 files\n\n");
  EXPECT_EQ(names(folder), (Strings{today() + "_a.jpg", today() + "_b.txt"}));

  tcl({results_text(), "delete", "1.0", "end"});
  // The organize run works on what the rename left behind, so the names expected below carry
  // today's prefix inside their category folders.
  tcl({widget("Button", "Browse", form_.organize_tab), "invoke"});
  start_organize();
  pane_once_it_holds("Successfully organized");
  EXPECT_EQ(pane(), std::string(kOrganizeStart) + "\n\nSuccessfully organized 2 files\n\n");
  EXPECT_EQ(tree(folder), (Strings{"documents/", "documents/" + today() + "_b.txt", "images/",
                                   "images/" + today() + "_a.jpg"}));
}

// One file for each of three outcomes: an image, a document, and an extension that falls to
// "others/".
TEST_F(RunTest, OrganizeRunMovesLogsAndReports) {
  make_file("in/a.jpg");
  make_file("in/b.pdf");
  make_file("in/c.xyz");
  set(form_.organize_path, path("in"));
  start_organize();
  pane_once_it_holds("Successfully organized");
  EXPECT_EQ(pane(), std::string(kOrganizeStart) + "\n\nSuccessfully organized 3 files\n\n");
  EXPECT_EQ(tree("in"), (Strings{"documents/", "documents/b.pdf", "images/", "images/a.jpg",
                                 "others/", "others/c.xyz"}));
  // Sorted, because the order in which the files are moved follows the folder listing, which the
  // test does not control.
  EXPECT_EQ(sorted(log_messages()),
            (Strings{"Moved: a.jpg -> images/", "Moved: b.pdf -> documents/",
                     "Moved: c.xyz -> others/"}));
  EXPECT_EQ(get(form_.organize_path), path("in"));
}

TEST_F(RunTest, ReportsShowTheCountAndAtMostFiveEntries) {
  struct Case {
    bool rename;
    int taken;  // files whose target is taken: one entry each
    int free;   // files that are renamed or moved
  };
  // Five and six taken targets lie on either side of the limit; seven with three free files has
  // both a shortened list and a count above zero.
  const Case cases[] = {{true, 0, 1}, {true, 5, 0},  {true, 6, 0},
                        {true, 7, 3}, {false, 0, 2}, {false, 6, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.rename ? "rename" : "organize") << " " << c.taken);
    std::filesystem::remove_all(path("in"));
    tcl({results_text(), "delete", "1.0", "end"});
    Strings entries;
    for (int i = 1; i <= c.taken; ++i) {
      const std::string n = std::to_string(i);
      // The file that holds the target's name must not add to the count or the entries itself:
      // "b1.txt" has no "a" to replace, and "images/p1.jpg" is already in its category folder.
      if (c.rename) {  // find "a", replace with "b": a1.txt would become b1.txt, which exists
        make_file("in/a" + n + ".txt");
        make_file("in/b" + n + ".txt");
        entries.push_back("Target exists: b" + n + ".txt");
      } else {
        make_file("in/p" + n + ".jpg");
        make_file("in/images/p" + n + ".jpg");
        entries.push_back("Target exists: images/p" + n + ".jpg");
      }
    }
    for (int i = 1; i <= c.free; ++i)
      make_file("in/" + std::string(c.rename ? "aFree" : "q") + std::to_string(i) + ".jpg");

    if (c.rename) {
      set(form_.rename_path, path("in"));
      choose("Find & Replace");
      set(form_.find, "a");
      set(form_.replace, "b");
      start_rename();
      // Which five entries are shown depends on the listing order, so the report is checked by its
      // form and not against a fixed text.
      expect_report(kRenameStart, "Successfully renamed " + std::to_string(c.free) + " files",
                    entries);
    } else {
      set(form_.organize_path, path("in"));
      start_organize();
      expect_report(kOrganizeStart, "Successfully organized " + std::to_string(c.free) + " files",
                    entries);
    }
  }
}

// With the fonts the package brings and the tallest form (Find & Replace), a report of the
// longest kind and its start line are all in view at once: the first report line is not
// scrolled away.
TEST_F(RunTest, ALongestReportShowsWholeWithItsStartLine) {
  // Line heights follow from the fonts, so without the package's own the measurement would say
  // nothing about the layout.
  if (const std::string why = package_fonts_missing(); !why.empty()) GTEST_SKIP() << why;
  for (int i = 1; i <= 7; ++i) {
    make_file("in/a" + std::to_string(i) + ".txt");
    make_file("in/b" + std::to_string(i) + ".txt");
  }
  set(form_.rename_path, path("in"));
  choose("Find & Replace");
  set(form_.find, "a");
  set(form_.replace, "b");
  start_rename();
  const std::string all = pane_once_it_holds("  ... and 2 more errors");
  // The start line, an empty line, the first report line, "Errors (7):", five bullets and the
  // closing line make ten; the two line ends after the report add two empty pieces, hence twelve.
  ASSERT_EQ(split_lines(all).size(), 12u) << all;
  const std::string text = results_text();
  const int height = std::stoi(tcl({"winfo", "height", text}));
  // Tk counts text lines from 1 and the vector from 0, hence the "line - 1" in the trace.
  for (int line = 1; line <= 12; ++line) {
    SCOPED_TRACE(split_lines(all)[line - 1]);
    // Tk gives an empty result for a line that is not displayed, otherwise x, y, width, height and
    // baseline; indexes 1 and 3 are therefore the top and the height.
    const std::string box = tcl({text, "dlineinfo", std::to_string(line) + ".0"});
    ASSERT_FALSE(box.empty()) << "line " << line << " is out of view";
    const int top = std::stoi(tcl({"lindex", box, "1"}));
    const int tall = std::stoi(tcl({"lindex", box, "3"}));
    // A line that is partly in view also has a box, so its bottom edge must be compared with the
    // height of the pane.
    EXPECT_LE(top + tall, height) << "line " << line << " is cut off";
  }
}

// The rename stands although its log line could not be written: the file counts as renamed and
// also has an entry.
TEST_F(RunTest, EntriesForALogThatFailedAfterARenameShowLikeAnyOther) {
  make_file("in/a.txt");
  make_dir("operations.log");  // the log cannot take a line
  set(form_.rename_path, path("in"));
  choose("Add Date Prefix");
  start_rename();
  const std::string all = pane_once_it_holds("Errors (1):");
  const std::string head =
      std::string(kRenameStart) +
      "\n\nSuccessfully renamed 1 files\nErrors (1):\n  \u2022 Log failed after "
      "renaming a.txt -> " +
      today() + "_a.txt: ";
  // The comparison stops before the reason, whose wording is not fixed here.
  EXPECT_EQ(all.substr(0, head.size()), head);
  // One line end closes the bullet and two more separate the report from what follows, which makes
  // three.
  EXPECT_EQ(all.substr(all.size() - 3), "\n\n\n") << "five or fewer entries end in a line end";
  // The first line end after the head must be the first of those three; an earlier one would mean
  // that the reason runs over several lines.
  EXPECT_EQ(all.find('\n', head.size()), all.size() - 3) << "one bullet line";
}

TEST_F(RunTest, FailureTheEngineLetsThroughShowsAsErrorLineAndTheWindowCarriesOn) {
  make_dir("operations.log");  // so the "ERROR:" line of an outer failure cannot be written
  std::string reason;
  // Calls the engine directly on the same folder to learn the text it throws, so the pane can be
  // compared with it word for word. It throws because the folder is missing and the log cannot
  // take the line about that; with a writable log the same folder gives an ordinary report entry.
  try {
    FileManager().organize_files(path("missing"));
  } catch (const LogError& e) {
    reason = e.what();
  }
  ASSERT_FALSE(reason.empty()) << "the engine no longer throws here; find another way";

  set(form_.organize_path, path("missing"));
  start_organize();
  expect_pane(std::string(kOrganizeStart) + "\n\nError: " + reason + "\n\n");

  // With the directory out of the way the log can be written again, so the second run shows that a
  // failed one does not keep the window from starting another.
  std::filesystem::remove(path("operations.log"));
  make_file("in/a.jpg");
  set(form_.organize_path, path("in"));
  start_organize();
  // The pane was not emptied in between, so the first run's error must still stand above the
  // second run's texts.
  expect_pane(std::string(kOrganizeStart) + "\n\nError: " + reason + "\n\n" + kOrganizeStart +
              "\n\nSuccessfully organized 1 files\n\n");
}

// The two fields reach the engine as one text, find + "->" + replace, while the date and sequence
// patterns must ignore them.
TEST_F(RunTest, FindAndReplaceTextsReachTheEngineJoinedUnchanged) {
  struct Case {
    const char* pattern;  // radiobutton caption
    const char* find;
    const char* replace;
    const char* single;  // left in the single text field
    Strings before;
    Strings after;  // "{date}" stands for today
  };
  // In the second case "a->b" and "c" join to "a->b->c". Cut at the first "->", that means find
  // "a" and put "b->c", so "xa.txt" becomes "xb->c.txt". With both fields empty there is nothing
  // to find, and "Trip" in the single field must not step in.
  const Case cases[] = {
      {"Find & Replace",
       "IMG",
       "Photo",
       "ignored",
       {"IMG_1.jpg", "x.jpg"},
       {"Photo_1.jpg", "x.jpg"}},
      {"Find & Replace", "a->b", "c", "", {"xa.txt"}, {"xb->c.txt"}},  // cut at the first "->"
      {"Find & Replace", "", "", "Trip", {"a.txt"}, {"a.txt"}},        // "->" alone
      {"Add Date Prefix", "a", "z", "", {"a.txt"}, {"{date}_a.txt"}},
      {"Add Sequence", "a", "z", "Trip", {"a.txt"}, {"Trip_001.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pattern << " " << c.find << " " << c.replace);
    std::filesystem::remove_all(path("in"));
    tcl({results_text(), "delete", "1.0", "end"});
    for (const std::string& name : c.before) make_file("in/" + name);
    set(form_.rename_path, path("in"));
    choose(c.pattern);
    set(form_.find, c.find);
    set(form_.replace, c.replace);
    set(form_.replacement, c.single);
    start_rename();
    const std::string all = pane_once_it_holds("Successfully renamed");
    Strings after;
    for (std::string name : c.after) {
      // "{date}" is six characters long, so substr(6) keeps the rest: "{date}_a.txt" gives today's
      // date followed by "_a.txt".
      if (name.rfind("{date}", 0) == 0) name = today() + name.substr(6);
      after.push_back(name);
    }
    // Decided by the names themselves: a case whose new names the system can hold must rename, and
    // the others must leave the folder as it was.
    const bool holds = std::all_of(after.begin(), after.end(), quorvel::testing::system_holds_name);
    if (holds) {
      EXPECT_EQ(names("in"), sorted(after));
    } else {  // Windows refuses the new name, and the entry names it
      EXPECT_EQ(names("in"), sorted(c.before));
      for (const std::string& name : after) EXPECT_NE(all.find(name), std::string::npos) << all;
    }
  }
}

// An empty field is stopped at the form: one box, no start line and no log, so no run was begun.
TEST_F(RunTest, EmptyFolderFieldShowsTheErrorBoxAndNothingElse) {
  for (const bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "rename" : "organize");
    set("::test::boxes", "");
    if (rename) {
      start_rename();
    } else {
      start_organize();
    }
    // Gives a run started by mistake the time to write to the pane or the log before both are
    // checked.
    pump_for(200ms);
    ASSERT_EQ(tcl("llength $::test::boxes"), "1");
    const std::string box = tcl("lindex $::test::boxes 0");
    EXPECT_EQ(tcl({"dict", "get", box, "-icon"}), "error");
    EXPECT_EQ(tcl({"dict", "get", box, "-type"}), "ok");
    EXPECT_EQ(tcl({"dict", "get", box, "-title"}), "Error");
    EXPECT_EQ(tcl({"dict", "get", box, "-message"}), "Please select a folder first!");
    // The four options read above are the whole call, so an added option fails here.
    EXPECT_EQ(tcl({"dict", "size", box}), "4");
    EXPECT_EQ(pane(), "");
    EXPECT_FALSE(exists("operations.log"));
  }
}

// Three spaces are not an empty field and go to the engine as they are. For such a folder a rename
// reports zero files without an error, while organizing adds an entry with the system's reason.
TEST_F(RunTest, BlankOrMissingFolderIsNotRefusedTheEngineSaysWhatItMakesOfIt) {
  for (const char* folder : {"   ", "no such folder"}) {
    SCOPED_TRACE(folder);
    tcl({results_text(), "delete", "1.0", "end"});
    set(form_.rename_path, folder);
    start_rename();
    expect_pane(std::string(kRenameStart) + "\n\nSuccessfully renamed 0 files\n\n");

    tcl({results_text(), "delete", "1.0", "end"});
    set(form_.organize_path, folder);
    start_organize();
    // Three line ends again: one closes the bullet, two follow the report.
    expect_pane(std::string(kOrganizeStart) +
                "\n\nSuccessfully organized 0 files\nErrors (1):\n  \u2022 Operation failed: " +
                quorvel::testing::reason_for(quorvel::testing::kNoSuchFolder, folder) + "\n\n\n");
  }
  // Checked after both folders and both buttons: none of the four presses may have opened a box.
  EXPECT_EQ(get("::test::boxes"), "");
}

TEST_F(RunTest, TextsOfRunsInTurnKeepTheirOrder) {
  make_file("in/a.jpg");
  set(form_.rename_path, path("in"));
  set(form_.organize_path, path("in"));
  choose("Add Date Suffix");
  start_rename();
  // The first report must be in before the next press, because a press during a run is refused.
  pane_once_it_holds("Successfully renamed");
  start_organize();  // accepted: the first run's report is in
  pane_once_it_holds("Successfully organized");
  EXPECT_EQ(pane(), std::string(kRenameStart) + "\n\nSuccessfully renamed 1 files\n\n" +
                        kOrganizeStart + "\n\nSuccessfully organized 1 files\n\n");
  // The second run sees the result of the first: "a.jpg" gets its suffix before the extension,
  // then moves to "images/".
  EXPECT_EQ(tree("in"), (Strings{"images/", "images/a_" + today() + ".jpg"}));
}

TEST_F(RunTest, PressWhileARunIsUnderWayIsRefusedAndTheRunCarriesOn) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) make_file(std::string("in/") + name);
  LogGate& gate = gate_log();  // the run stalls at its first log line
  set(form_.rename_path, path("in"));
  set(form_.organize_path, path("in"));
  choose("Add Date Prefix");
  start_rename();
  // One prefixed file means that the run has renamed it and now waits for the log, so both presses
  // below surely fall inside the run.
  ASSERT_TRUE(pump_until([&] { return prefixed("in") == 1; }));

  start_rename();  // a double click
  start_organize();
  // Each refused press adds its own message and no start line.
  const std::string refused =
      std::string(kRenameStart) + "\n\n" + kRefused + "\n\n" + kRefused + "\n\n";
  expect_pane(refused);
  // The buttons stay enabled during a run; it is the message that refuses the press, not a
  // disabled button.
  EXPECT_EQ(tcl({widget("Button", "Start Rename"), "cget", "-state"}), "normal");
  EXPECT_EQ(tcl({widget("Button", "Organize Files"), "cget", "-state"}), "normal");

  gate.release();
  pane_once_it_holds("Successfully renamed");
  pump_for(300ms);  // a queued second run would show by now
  // The report comes after both refusals, since the run could not finish before the gate was
  // released.
  EXPECT_EQ(pane(), refused + "Successfully renamed 3 files\n\n");
  EXPECT_EQ(prefixed("in"), 3);
  EXPECT_EQ(names("in"), (Strings{today() + "_a.txt", today() + "_b.txt", today() + "_c.txt"}))
      << "one prefix each, none stacked, nothing organized";
  // Three lines for three files: the refused presses left no trace in the log either.
  EXPECT_EQ(gate.lines().size(), 3u);
}

// The gate is locked before the press, so the run cannot finish until the release, and everything
// in between happens while it is under way.
TEST_F(RunTest, WindowAnswersWhileARunWorksAndEditsDoNotReachIt) {
  for (const char* name : {"a1.txt", "a2.txt", "a3.txt"}) make_file(std::string("in/") + name);
  LogGate& gate = gate_log();
  set(form_.rename_path, path("in"));
  choose("Find & Replace");
  set(form_.find, "a");
  set(form_.replace, "b");

  const auto pressed = std::chrono::steady_clock::now();
  start_rename();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1s) << "the press waited for the engine";
  // The start line must appear while the engine is still held up, not together with the report.
  ASSERT_TRUE(pump_until([&] { return pane() == std::string(kRenameStart) + "\n\n"; }));

  // The engine is stalled inside the run; the window still switches tabs and runs timers.
  const std::string notebook = tcl("::test::only [::test::of_class . TNotebook] notebook");
  tcl({notebook, "select", form_.organize_tab});
  tcl("update");
  // Being mapped shows that the other tab was really laid out, not merely selected.
  EXPECT_EQ(tcl({"winfo", "ismapped", widget("Button", "Organize Files")}), "1");
  // The timer can fire only if the event loop turns, so vwait would hang here if the run blocked
  // it.
  tcl("set ::test::tick 0; after 20 {set ::test::tick 1}; vwait ::test::tick");
  EXPECT_EQ(get("::test::tick"), "1");

  set(form_.find, "zzz");
  set(form_.replace, "y");
  set(form_.rename_path, path("elsewhere"));
  // This and the edits around it change every value the run was started with; a run that read the
  // form again would rename differently or look in another folder.
  choose("Add Sequence");
  set(form_.replacement, "Edited");
  gate.release();
  pane_once_it_holds("Successfully renamed");
  EXPECT_EQ(pane(), std::string(kRenameStart) + "\n\nSuccessfully renamed 3 files\n\n");
  // All three names come from the "a" and "b" present at the press, also for the files handled
  // after the edits.
  EXPECT_EQ(names("in"), (Strings{"b1.txt", "b2.txt", "b3.txt"}));
}

// The run has renamed one file of twenty and waits for that file's log line when the window goes.
TEST_F(ClosingTest, ClosingTheWindowStopsTheRunAfterItsFileInProgressAndShowsNoReport) {
  LogGate& gate = stall_a_run();
  // The window must be destroyed before the gate opens; the other way round the run could go on to
  // further files before the close reaches it.
  tcl("destroy .");
  gate.release();
  ASSERT_TRUE(pump_until([&] { return gate.lines().size() == 1; }));
  pump_for(300ms);  // the run ends and posts its report into the void
  // Still one after the wait: the run finished its file with the log line and did not begin the
  // next.
  EXPECT_EQ(prefixed("in"), 1);
  // A rename replaces a name and adds none, so the folder must still hold twenty.
  EXPECT_EQ(names("in").size(), 20u);
  ASSERT_EQ(gate.lines().size(), 1u) << "the log line in progress is written whole";
  EXPECT_NE(gate.lines()[0].find(": Renamed: f"), std::string::npos) << gate.lines()[0];
  EXPECT_EQ(get("::test::bgerrors"), "") << "a text reached the destroyed pane";
}

TEST_F(ClosingTest, EndingTheProgramMidRunWaitsOnlyForTheFileInProgress) {
  LogGate& gate = stall_a_run();
  tcl("destroy .");  // the user closes the window; the event loop returns, the app goes
  // destroy_app() holds this thread until the run has ended, and the run waits for the gate, so
  // the release has to come from another thread.
  std::thread opener([&gate] {
    std::this_thread::sleep_for(300ms);
    gate.release();
  });
  const auto took = destroy_app();
  opener.join();
  // The thread starts its 300 ms before destroy_app() is called, so the measured time can fall a
  // little short of that; 250 ms leaves room for it.
  EXPECT_GE(took, 250ms) << "ended before the file in progress was done";
  // The upper limit is the 300 ms the gate stays shut plus one second for the file in progress;
  // working through the other nineteen files is not part of it.
  EXPECT_LT(took, 300ms + 1s);
  EXPECT_EQ(prefixed("in"), 1);
  EXPECT_TRUE(gate.wait_for_lines(1, 1s));
  EXPECT_EQ(gate.lines().size(), 1u);
}

}  // namespace
}  // namespace quorvel::app::testing

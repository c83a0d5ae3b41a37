// The work names as the next run finds them, made by hand where a killed run could leave them:
// which names a file gets back (old names of any length the name can hold), which entries the
// cleanup keeps (a put-aside link that is the only one of its kind, anything under a copy
// temporary's name that is not a regular file); and the put-aside's last ways, driven by the
// driver's gate: the bare work name on a volume with short names, and a name given back only
// where it is free.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "engine/platform/path_rules.h"
#include "engine/platform/platform.h"
#include "tests/reliability/harness.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

using Names = std::vector<std::string>;

class WorkNamePins : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_dir("folder");
  }
  // The name a file is put aside under, of the form the engine gives it, with the six fresh
  // characters "Kd83Qz".
  static std::string aside(const std::string& old_name, const std::string& new_name = "") {
    std::string name =
        std::string(platform::kAsidePrefix) + "Kd83Qz-" + std::to_string(old_name.size()) + "-";
    if (!new_name.empty()) name += std::to_string(new_name.size()) + "-";
    return name + old_name + new_name;
  }
  Names work_names() const {
    Names found;
    for (const std::string& n : names("folder")) {
      if (platform::is_work_name(n)) found.push_back(n);
    }
    return found;
  }
  // Each entry of rel, sorted: "NAME -> TEXT" for a symbolic link, "NAME = BYTES" for a file.
  Names described(const std::string& rel) const {
    Names out;
    for (const std::string& n : names(rel)) {
      const std::string at = rel + "/" + n;
      if (fs::is_symlink(path(at))) {
        out.push_back(n + " -> " + fs::read_symlink(path(at)).string());
      } else {
        out.push_back(n + " = " + read(at));
      }
    }
    return out;
  }
};

// A name of any length a volume can hold: "n", then "x" up to length, then ".txt".
std::string name_of_length(std::size_t length) {
  return "n" + std::string(length - 5, 'x') + ".txt";
}

// A file left under its work name alone gets its old name back, whatever the number of digits
// of that name's length, with or without the new name it was on its way to.
TEST_F(WorkNamePins, AFileAloneUnderItsWorkNameGetsItsOldNameBackWhateverItsLength) {
  for (const std::size_t length : {5u, 9u, 10u, 99u, 100u, 101u, 150u, 200u}) {
    for (const bool with_new_name : {false, true}) {
      SCOPED_TRACE("old name of " + std::to_string(length) + " bytes" +
                   (with_new_name ? ", new name recorded" : ""));
      const std::string old_name = name_of_length(length);
      ASSERT_EQ(old_name.size(), length);
      const std::string work = aside(old_name, with_new_name ? "renamed.txt" : "");
      ASSERT_LE(work.size(), 255u);
      make_file("folder/" + work, "the user's bytes");
      EXPECT_EQ(platform::clean_work_names(path("folder")).given_back, 1);
      EXPECT_EQ(names("folder"), Names{old_name});
      if (exists("folder/" + old_name)) {
        EXPECT_EQ(read("folder/" + old_name), "the user's bytes");
      }
      fs::remove_all(path("folder"));
      make_dir("folder");
    }
  }
}

// The next organize run over such a folder gives the file its old name of 120 bytes back and
// sorts it with the rest.
TEST_F(WorkNamePins, AnOrganizeRunSortsAFileLeftUnderAWorkNameWithALongOldName) {
  const std::string old_name = name_of_length(120);
  make_file("folder/" + aside(old_name), "the user's bytes");
  make_file("folder/short.txt", "another file");
  const OrganizeResult r = FileManager().organize_files(path("folder"));
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.moved, 2);
  EXPECT_EQ(names("folder"), Names{"documents"});
  EXPECT_EQ(names("folder/documents"), (Names{old_name, "short.txt"}));
  EXPECT_EQ(read("folder/documents/" + old_name), "the user's bytes");
}

// A put-aside symbolic link is the only link of its target text: another link under its old or
// new name, even one whose target text is as long, does not make it a second name of that
// one. It gets a name back where one is free, and stays aside where none is; only a link with
// its very text lets the cleanup remove it.
TEST_F(WorkNamePins, APutAsideLinkIsKeptUnlessALinkWithItsTextStandsUnderItsNames) {
  const std::string old_only = aside("a.link"), both = aside("a.link", "b.link");
  struct Case {
    const char* label;
    std::string work;  // the put-aside link's name; it leads to "target-one"
    Names entries;     // what else stands there: "NAME -> TEXT" or "NAME = BYTES"
    int given_back;
    Names after;  // the folder afterwards, in the same form
  };
  const Case kCases[] = {
      {"a link of as long a text under the old name",
       old_only,
       {"a.link -> target-two"},
       0,
       {old_only + " -> target-one", "a.link -> target-two"}},
      {"a link of as long a text under the new name",
       both,
       {"b.link -> target-two"},
       1,
       {"a.link -> target-one", "b.link -> target-two"}},
      {"links of as long a text under both names",
       both,
       {"a.link -> target-two", "b.link -> target-two"},
       0,
       {both + " -> target-one", "a.link -> target-two", "b.link -> target-two"}},
      {"a file that holds the text under the old name",
       old_only,
       {"a.link = target-one"},
       0,
       {old_only + " -> target-one", "a.link = target-one"}},
      {"a link with the same text under the old name",
       old_only,
       {"a.link -> target-one"},
       0,
       {"a.link -> target-one"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    make_symlink("target-one", "folder/" + c.work);
    for (const std::string& e : c.entries) {
      const std::size_t arrow = e.find(" -> ");
      if (arrow != std::string::npos) {
        make_symlink(e.substr(arrow + 4), "folder/" + e.substr(0, arrow));
      } else {
        const std::size_t eq = e.find(" = ");
        make_file("folder/" + e.substr(0, eq), e.substr(eq + 3));
      }
    }
    EXPECT_EQ(platform::clean_work_names(path("folder")).given_back, c.given_back);
    EXPECT_EQ(described("folder"), c.after);
    fs::remove_all(path("folder"));
    make_dir("folder");
  }
}

// Under a copy temporary's exact name only a regular file is removed: a symbolic link (to a
// file or to nothing), a folder or a fifo of that name is some other program's, and stays.
TEST_F(WorkNamePins, OnlyARegularFileIsRemovedUnderACopyTemporarysName) {
  const std::string temp = std::string(platform::kCopyPrefix) + "Kd83Qz";
  make_file("target", "the user's bytes");
  struct Case {
    const char* label;
    bool removed;
  };
  const Case kCases[] = {
      {"regular file", true}, {"link to a file", false}, {"dangling link", false},
      {"folder", false},      {"fifo", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string at = path("folder/" + temp);
    const std::string kind = c.label;
    if (kind == "regular file") make_file("folder/" + temp, "an unfinished copy");
    if (kind == "link to a file") fs::create_symlink(path("target"), at);
    if (kind == "dangling link") fs::create_symlink(path("nothing"), at);
    if (kind == "folder") make_dir("folder/" + temp);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    }
    (void)platform::clean_work_names(path("folder"));
    EXPECT_EQ(exists("folder/" + temp), !c.removed);
    EXPECT_EQ(read("target"), "the user's bytes");
    fs::remove_all(path("folder"));
    make_dir("folder");
  }
}

// On a volume without the no-replace rename whose names are short, every work name that
// records a name is too long: after the put-aside's second "name too long" (both names, then
// the old name alone), it takes the bare work name, and the rename is made.
TEST_F(WorkNamePins, OnAVolumeWithShortNamesThePutAsideEndsOnTheBareWorkName) {
  make_file("folder/a1.txt", "the user's bytes");
  std::vector<std::string> args = {"--no-noreplace", "--trace=" + path("trace")};
  for (const char* call : {"rename", "renameat", "link", "linkat"}) {
    args.push_back(std::string("--at=") + call +
                   ":*/.quorvel-remove-[!-][!-][!-][!-][!-][!-]-*:fail:ENAMETOOLONG");
  }
  args.insert(args.end(), {"rename", "folder", "replace", "a->b"});
  const ChildRun run = run_driver(args, root());
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const DriverRecord r = parse_record(run.output);
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(names("folder"), Names{"b1.txt"});
  EXPECT_EQ(read("folder/b1.txt"), "the user's bytes");
  // The put-aside's three names, the last the bare one, from which the file took its new name.
  Names renames;
  for (const std::string& line : file_lines(path("trace"))) {
    if (line.starts_with("rename ") || line.starts_with("renameat "))
      renames.push_back(line.substr(line.rfind('/') + 1));
  }
  ASSERT_EQ(renames.size(), 3u) << run.output;
  EXPECT_TRUE(renames[0].ends_with("-6-6-a1.txtb1.txt")) << renames[0];
  EXPECT_TRUE(renames[1].ends_with("-6-a1.txt")) << renames[1];
  EXPECT_TRUE(platform::is_work_name(renames[2]));
  EXPECT_EQ(renames[2].size(), platform::kAsidePrefix.size() + platform::kWorkSuffixSize);
}

// A rename by hard link whose link fails, while another program has put a file under the
// source's name: the put-aside file does not take that name back over the newcomer. It stays
// under its work name, and the entry says where.
TEST_F(WorkNamePins, AFileGivenBackNeverReplacesANewcomerUnderItsName) {
  make_file("folder/a1.txt", "the user's bytes");
  const ChildRun run =
      run_driver({"--no-noreplace", "--at=link:*/folder/b1.txt:newcomer:folder/a1.txt",
                  "--at=link:*/folder/b1.txt:fail:EACCES",
                  "--at=linkat:*/folder/b1.txt:newcomer:folder/a1.txt",
                  "--at=linkat:*/folder/b1.txt:fail:EACCES", "rename", "folder", "replace", "a->b"},
                 root());
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const DriverRecord r = parse_record(run.output);
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(read("folder/a1.txt"), "newcomer");
  const Names left = work_names();
  ASSERT_EQ(left.size(), 1u) << run.output;
  EXPECT_EQ(read("folder/" + left.front()), "the user's bytes");
  EXPECT_EQ(r.errors, Names{"Failed to rename a1.txt: [Errno 13] Permission denied: "
                            "'folder/a1.txt' -> 'folder/b1.txt' (making a hard link); the file "
                            "stays at 'folder/" +
                            left.front() +
                            "' because its name could not be given back: [Errno 17] File "
                            "exists: 'folder/" +
                            left.front() + "' -> 'folder/a1.txt'"});
}

}  // namespace
}  // namespace quorvel::reliability

// The platform calls whose exact behaviour the engine's promises rest on.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "engine/platform/platform.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;
using testing::SysFailure;

// Calls the platform layer directly on real files and checks both the returned error and what is
// on disk afterwards. Each rename case builds a subfolder named by its label, renames a.txt in it
// and lists the names that remain. In both tests an empty optional means success, and a failure is
// checked twice, by its kind and by its exact text.
class PlatformTest : public testing::TempDirTest {};

TEST_F(PlatformTest, RenameNeverReplaces) {
  const struct {
    const char* label;
    // A name ending in "/" is made as a folder, any other as a file holding its own name. The
    // listing drops the slash, so "b.txt/" is "b.txt" in after.
    Strings before;
    const char* to;
    const SysFailure* error;
    Strings after;
  } kCases[] = {
      {"plain", {"a.txt"}, "b.txt", nullptr, {"b.txt"}},
      {"exists", {"a.txt", "b.txt"}, "b.txt", &testing::kNameTaken, {"a.txt", "b.txt"}},
      {"missing", {}, "b.txt", &testing::kNoSuchFile, {}},
      {"folder there", {"a.txt", "b.txt/"}, "b.txt", &testing::kNameTaken, {"a.txt", "b.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    make_dir(c.label);
    for (const std::string& f : c.before) {
      if (f.ends_with("/"))
        make_dir(std::string(c.label) + "/" + f);
      else
        make_file(std::string(c.label) + "/" + f, f);
    }
    const std::string from = path(std::string(c.label) + "/a.txt");
    const std::string to = path(std::string(c.label) + "/" + c.to);
    const std::optional<Error> e = platform::rename_no_replace(from, to);
    if (c.error == nullptr) {
      EXPECT_FALSE(e.has_value()) << e->message;
    } else {
      // A rename that wrongly succeeds leaves e empty, so the message is read only after a test of
      // e.
      EXPECT_TRUE(testing::is_failure(e, *c.error)) << (e ? e->message : "no failure");
      EXPECT_EQ(e ? e->message : "", testing::reason_for(*c.error, from, to));
    }
    EXPECT_EQ(names(c.label), c.after);
  }
}

TEST_F(PlatformTest, CreateDirectoriesAcceptsOnlyFolders) {
  make_dir("real");
  make_file("file");
  // None of the three levels exists yet, so one call must make the parents too.
  EXPECT_FALSE(platform::create_directories(path("new/deeper/deepest")).has_value());
  EXPECT_TRUE(fs::is_directory(testing::fs_path(path("new/deeper/deepest"))));
  EXPECT_FALSE(platform::create_directories(path("real")).has_value());
  const std::optional<Error> file = platform::create_directories(path("file"));
  EXPECT_TRUE(testing::is_failure(file, testing::kNameTaken));
  EXPECT_EQ(file ? file->message : "", testing::reason_for(testing::kNameTaken, path("file")));
}

}  // namespace
}  // namespace quorvel

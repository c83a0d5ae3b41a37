// The duplicate finder on Linux: linked folders, a file that may not be read, and its line on
// every kind of standard output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "tests/engine/duplicates_fixture.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using testing::Pairs;

class DuplicatesPosixTest : public testing::DuplicatesFixture {};

TEST_F(DuplicatesPosixTest, DotNamesAreNeverExaminedAndLinkedFoldersAreWalked) {
  make_file("t/a", "same");
  make_file("t/.hidden", "same");
  make_file("t/.cache/x", "same");
  make_file("data/inner", "other");
  make_symlink(path("data"), "t/link1");
  make_symlink(path("data"), "t/link2");
  Pairs p = pairs_of(fm.find_duplicates(path("t")));
  ASSERT_EQ(p.size(), 1u);  // the same file met under its second path
  EXPECT_NE(p[0].first, p[0].second);
  EXPECT_TRUE(p[0].first.ends_with("/inner") && p[0].second.ends_with("/inner"));
}

TEST_F(DuplicatesPosixTest, UnreadableFileEndsTheWalkAndSaysWhy) {
  make_file("t/a", "same");
  make_file("t/d/b", "same");
  make_file("t/d/d/locked", "secret");
  make_file("t/d/d/d/c", "same");
  testing::open_to_all(root());
  ::chmod(path("t/d/d/locked").c_str(), 0);
  testing::OrdinaryUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  ::testing::internal::CaptureStdout();
  DuplicateResult r = fm.find_duplicates(path("t"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string reason = "[Errno 13] Permission denied: '" + path("t/d/d/locked") + "'";
  EXPECT_EQ(out, "Error finding duplicates: " + reason + "\n");
  EXPECT_EQ(r.error, reason);
  EXPECT_EQ(pairs_of(r), (Pairs{{"t/a", "t/d/b"}}));  // t/d/d/d/c was not examined
}

// Where the finder's line goes: standard output is a file, a socket or a terminal that the
// test reads from its other end.
class StandardOutput {
 public:
  enum Kind : std::uint8_t { AppendedFile, Socket, Terminal };
  StandardOutput(Kind kind, const std::string& file) : kind_(kind), file_(file) {
    int out = -1;
    if (kind == AppendedFile) {
      out = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    } else if (kind == Socket) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        out = pair[0];
        reader_ = pair[1];
      }
    } else {
      reader_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (reader_ >= 0 && ::grantpt(reader_) == 0 && ::unlockpt(reader_) == 0) {
        out = ::open(::ptsname(reader_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios raw;  // the bytes as written, no line end made "\r\n"
        if (out >= 0 && ::tcgetattr(out, &raw) == 0) {
          ::cfmakeraw(&raw);
          ::tcsetattr(out, TCSANOW, &raw);
        }
      }
    }
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ok_ = out >= 0 && saved_ >= 0 && ::dup2(out, STDOUT_FILENO) == STDOUT_FILENO;
    if (out >= 0) ::close(out);
  }
  ~StandardOutput() {
    restore();
    if (reader_ >= 0) ::close(reader_);
  }
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  bool ok() const { return ok_; }

  // Puts the test's own standard output back and returns what arrived.
  std::string take() {
    restore();
    if (kind_ == AppendedFile) {
      std::string all;
      if (std::FILE* in = std::fopen(file_.c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) all.append(buf, n);
        std::fclose(in);
      }
      return all;
    }
    std::string all;
    ::fcntl(reader_, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(reader_, buf, sizeof buf)) > 0;) {
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  Kind kind_;
  std::string file_;
  int reader_ = -1;
  int saved_ = -1;
  bool ok_ = false;
};

// The line is written where the output stands: after what a file opened for appending holds,
// never over it, so two failing runs leave two lines; on a socket and a terminal, whole.
TEST_F(DuplicatesPosixTest, TheLineIsAddedToEveryKindOfStandardOutput) {
  make_file("t/a", "same");
  const struct {
    const char* label;
    StandardOutput::Kind kind;
    const char* before;
  } kOutputs[] = {
      {"a file opened for appending", StandardOutput::AppendedFile, "an earlier line\n"},
      {"a socket", StandardOutput::Socket, ""},
      {"a terminal", StandardOutput::Terminal, ""},
  };
  bool no_terminal = false;
  for (const auto& c : kOutputs) {
    SCOPED_TRACE(c.label);
    make_file("out.txt", c.before);
    std::string reason;
    std::string arrived;
    {
      testing::Md5Withheld withheld;
      ASSERT_TRUE(withheld.ok());
      StandardOutput out(c.kind, path("out.txt"));
      if (!out.ok() && c.kind == StandardOutput::Terminal) {
        no_terminal = true;  // no pseudo-terminal to be had here
        continue;
      }
      ASSERT_TRUE(out.ok());
      for (int call = 0; call < 2; ++call)
        reason = fm.find_duplicates(path("t")).error.value_or("");
      arrived = out.take();
    }
    ASSERT_FALSE(reason.empty());
    const std::string line = "Error finding duplicates: " + reason + "\n";
    EXPECT_EQ(arrived, c.before + line + line);
  }
  if (no_terminal) GTEST_SKIP() << "no pseudo-terminal could be opened for the terminal's case";
}

}  // namespace
}  // namespace quorvel

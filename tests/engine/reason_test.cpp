// How paths and names are shown in reasons, entries and log lines.

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "engine/platform/platform.h"
#include "engine/reason.h"
#include "tests/reliability/readback.h"

namespace quorvel {
namespace {

TEST(QuotePath, QuotesAndEscapes) {
  const struct {
    std::string path;
    std::string quoted;
  } kCases[] = {
      {"Photos/a.jpg", "'Photos/a.jpg'"},
      {"it's", "\"it's\""},  // a single quote alone: double quotes
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},  // both: single quotes, the single one escaped
      {"C:\\dir\\a", "'C:\\\\dir\\\\a'"},      // backslashes doubled
      {"a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"\x1b[31m\x7f", "'\\x1b[31m\\x7f'"},
      {"caf\u00e9 \u65e5\u672c", "'caf\u00e9 \u65e5\u672c'"},  // printable text stays
      {"\u0085\u00a0\u2028\u200b", "'\\x85\\xa0\\u2028\\u200b'"},
      {"\U000f0000", "'\\U000f0000'"},         // private use
      {"bad\xff\xc3", "'bad\\udcff\\udcc3'"},  // not UTF-8: each byte as a lone surrogate
      // An encoded surrogate is not UTF-8; a Windows name may hold one, and shows it so.
      {"\xed\xa0\x80",
       platform::kNamesHoldLoneSurrogates ? "'\\ud800'" : "'\\udced\\udca0\\udc80'"},
      {"a\xed\xbf\xbf"
       "b",
       platform::kNamesHoldLoneSurrogates ? "'a\\udfffb'" : "'a\\udced\\udcbf\\udcbfb'"},
      {"", "''"},
  };
  for (const auto& c : kCases) EXPECT_EQ(quote_path(c.path), c.quoted) << c.path;
}

TEST(EscapeName, OnlyWhatBreaksALine) {
  EXPECT_EQ(escape_name("a\nb.txt"), "a\\nb.txt");
  EXPECT_EQ(escape_name("tab\there"), "tab\\there");
  EXPECT_EQ(escape_name("sep\u2028\u0085"), "sep\\u2028\\x85");
  EXPECT_EQ(escape_name("it's \\ \"ok\" \u00a0"), "it's \\ \"ok\" \u00a0");
  EXPECT_EQ(escape_name("raw\xff"), "raw\xff");  // left for the log's own UTF-8 check
}

// The names of a log line: unchanged unless they hold a backslash or a character that breaks a
// line; every one of them distinct from every other, and read back to the name.
TEST(LogName, EveryNameReadsBackAndNoTwoLookAlike) {
  const struct {
    std::string name;
    std::string logged;
  } kCases[] = {
      {"IMG_4411.jpg", "IMG_4411.jpg"},
      {"it's \"ok\" \u00a0caf\u00e9.txt", "it's \"ok\" \u00a0caf\u00e9.txt"},
      {"a\nb.txt", "a\\nb.txt"},        // a line feed
      {"a\\nb.txt", "a\\\\nb.txt"},     // a backslash before an n
      {"a\\\nb.txt", "a\\\\\\nb.txt"},  // a backslash, then a line feed
      {"tab\there", "tab\\there"},
      {"cr\rhere", "cr\\rhere"},
      {"back\\slash", "back\\\\slash"},
      {"trailing\\", "trailing\\\\"},
      {"\\x07", "\\\\x07"},  // the text of an escape, not the bell
      {"\x07", "\\x07"},     // the bell
      {"sep\u2028\u0085", "sep\\u2028\\x85"},
      {"all\n\t\\\\n\r\\.txt", "all\\n\\t\\\\\\\\n\\r\\\\.txt"},
  };
  std::set<std::string> seen;
  for (const auto& c : kCases) {
    const std::string logged = log_name(c.name);
    EXPECT_EQ(logged, c.logged) << c.name;
    EXPECT_EQ(reliability::unescape_log_name(logged), c.name) << logged;
    EXPECT_TRUE(seen.insert(logged).second) << "two names log as " << logged;
    // The entries of a report keep their form: only line breaks escaped.
    if (c.name.find('\\') == std::string::npos) {
      EXPECT_EQ(escape_name(c.name), logged);
    }
  }
}

TEST(ErrnoReason, PlatformForm) {
  EXPECT_EQ(platform::errno_reason(ENOENT, "Photos/a.jpg", "Photos/Trip_001.jpg"),
            "[Errno 2] No such file or directory: 'Photos/a.jpg' -> 'Photos/Trip_001.jpg'");
  EXPECT_EQ(platform::errno_reason(EACCES, "operations.log"),
            "[Errno 13] Permission denied: 'operations.log'");
  EXPECT_EQ(platform::errno_reason(EEXIST, "x/it's"), "[Errno 17] File exists: \"x/it's\"");
}

}  // namespace
}  // namespace quorvel

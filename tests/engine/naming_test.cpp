// The rename patterns, the stem/extension split and the category of a name.

#include <gtest/gtest.h>

#include <string>

#include "engine/naming.h"

namespace quorvel {
namespace {

// Runs tables of worked names through the split, rename, trimming and category rules and compares
// the exact text that comes back. The tests work on strings alone and create no files. Each table
// loop uses EXPECT, which lets it go on after a failure, so one run shows every broken row
// together with its inputs. The date is passed in as text, which keeps the expected names the same
// on any day.
TEST(SplitName, StemAndExtension) {
  const struct {
    const char* name;
    const char* stem;
    const char* ext;
  } kCases[] = {
      {"report.final.pdf", "report.final", ".pdf"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {"photo.JPG", "photo", ".JPG"},
      {"README", "README", ""},
      {".profile", ".profile", ""},
      {"..notes.txt", "..notes", ".txt"},
      {"name.", "name", "."},
      {"a..b", "a.", ".b"},
      {"...", "...", ""},
      {"", "", ""},
  };
  // The last dot splits the name, unless there are only dots in front of it: "a..b" gives "a." and
  // ".b", while ".profile" and "..." are all stem. A dot at the end is an extension by itself, so
  // "name." gives "name" and ".".
  for (const auto& c : kCases) {
    const StemAndExtension split = split_name(c.name);
    EXPECT_EQ(split.stem, c.stem) << c.name;
    EXPECT_EQ(split.ext, c.ext) << c.name;
  }
}

struct PatternCase {
  const char* file_name;
  const char* pattern;
  // Its meaning goes with the pattern: the new stem for "sequence", an optional middle part for
  // the two date patterns, and "find->new" for "replace".
  std::string replacement;
  // Padded to three digits but not cut to them: 12 gives "012" and 123456 stays whole. It shows up
  // in the "sequence" rows alone.
  long long number;
  std::string expected;
};

// "replace" works on the whole name, extension included, while the other patterns keep the
// extension apart. Its text is cut at the first "->" and both sides are trimmed, so " ->_" has an
// empty find text. Matches are taken from the left without overlap: "aaa.txt" with "aa->b" gives
// "ba.txt". A missing arrow or an unknown pattern gives the name back unchanged.
const PatternCase kPatternCases[] = {
    {"IMG_4411.jpg", "sequence", "Trip", 1, "Trip_001.jpg"},
    {"notes", "sequence", "Trip", 12, "Trip_012"},
    {"a.txt", "sequence", "", 1000, "_1000.txt"},
    {"archive.tar.gz", "sequence", "Backup", 3, "Backup_003.gz"},
    {".profile", "sequence", "x", 1, "x_001"},
    {"a.txt", "sequence", "B", 123456, "B_123456.txt"},
    {"report.pdf", "date_prefix", "", 1, "2025-03-07_report.pdf"},
    {"report.pdf", "date_prefix", "final", 1, "2025-03-07_final_report.pdf"},
    {"report.pdf", "date_prefix", "  ", 1, "2025-03-07_  _report.pdf"},
    {"report.pdf", "date_suffix", "", 1, "report_2025-03-07.pdf"},
    {"report.pdf", "date_suffix", "rev2", 1, "report_rev2_2025-03-07.pdf"},
    {"archive.tar.gz", "date_suffix", "", 1, "archive.tar_2025-03-07.gz"},
    {"name.", "date_suffix", "", 1, "name_2025-03-07."},
    {".profile", "date_prefix", "", 1, "2025-03-07_.profile"},
    {"photo.jpg", "replace", "jpg->png", 1, "photo.png"},
    {"jpg_photo.jpg", "replace", "  jpg  ->  png ", 1, "png_photo.png"},
    {"aaa.txt", "replace", "aa->b", 1, "ba.txt"},
    {"Photo.JPG", "replace", "jpg->png", 1, "Photo.JPG"},
    {"abc.txt", "replace", "->X", 1, "XaXbXcX.XtXxXtX"},
    {"abc.txt", "replace", "->", 1, "abc.txt"},
    {"x y.txt", "replace", " ->_", 1, "_x_ _y_._t_x_t_"},
    {"memo.txt", "replace", "memo->final->copy", 1, "final->copy.txt"},
    {"report.pdf", "replace", "report.pdf->", 1, ""},
    {"report.pdf", "replace", "report", 1, "report.pdf"},
    {"report.pdf", "Sequence", "Trip", 1, "report.pdf"},
    {"report.pdf", "", "Trip", 1, "report.pdf"},
    // Whitespace beyond ASCII is trimmed too: a no-break space and an ideographic space.
    {"a b.txt", "replace", "\u00a0 ->\u3000_", 1, "_a_ _b_._t_x_t_"},
    {"ab.txt", "replace", "b\u00a0->\u00a0c", 1, "ac.txt"},
    // An empty find text goes between characters, not between the bytes of one.
    {"\u00e9.t", "replace", "->-", 1, "-\u00e9-.-t-"},
    {"photo.jpg", "replace", "photo->", 1, ".jpg"},
};

TEST(ApplyNamingPattern, WorkedExamples) {
  for (const PatternCase& c : kPatternCases) {
    EXPECT_EQ(apply_naming_pattern(c.file_name, c.pattern, c.replacement, c.number, "2025-03-07"),
              c.expected)
        << c.file_name << " / " << c.pattern << " / '" << c.replacement << "'";
  }
}

TEST(ApplyNamingPattern, PatternsGoByTheirExactIdentifiers) {
  for (const PatternId& p : kPatternIds) {
    EXPECT_EQ(find_pattern(p.id), p.pattern) << p.id;
    EXPECT_EQ(pattern_id(p.pattern), p.id);
  }
  for (const char* other : {"Sequence", "replace ", "", "date"}) {
    EXPECT_EQ(find_pattern(other), std::nullopt) << other;
  }
  // Without a pattern the name stays as it is, even when the replacement reads like a valid
  // "replace" text.
  EXPECT_EQ(apply_naming_pattern("a.txt", std::nullopt, "x->y", 1, "2025-03-07"), "a.txt");
}

TEST(StripWhitespace, KeepsInnerAndInvalidBytes) {
  EXPECT_EQ(strip_whitespace(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(strip_whitespace("\u2028x\u2029"), "x");
  EXPECT_EQ(strip_whitespace("\xff "), "\xff");  // not UTF-8: kept, never read past
  // The blank goes from the front, while the stray continuation byte counts as content.
  EXPECT_EQ(strip_whitespace(" \x80"), "\x80");
  EXPECT_EQ(strip_whitespace("   "), "");
}

TEST(CategoryOf, ByLastExtension) {
  const struct {
    std::string name;
    const char* category;
  } kCases[] = {
      {"photo.JPG", "images"},
      {"report.Docx", "documents"},
      {"archive.tar.gz", "archives"},
      {"backup.tgz", "others"},
      {"README", "others"},
      {".bashrc", "others"},
      {".hidden.png", "images"},
      {"..png", "images"},
      {"notes.", "others"},
      {"a.b.", "others"},
      {"clip.mp4 ", "others"},
      {"movie.m\u212av", "videos"},  // KELVIN SIGN for k
      {"song.FLAC", "audio"},
      {"x.jpeg", "images"},
      {"x.svg", "images"},
      {"x.7Z", "archives"},
      {"x.wmv", "videos"},
      {"x.aac", "audio"},
      {"x.rtf", "documents"},
      {"x.jpegg", "others"},
      {"dir.png/file", "others"},
      {"/tmp/x/a.PDF", "documents"},
      {"x.\u00e9", "others"},
      {"", "others"},
  };
  // The dot may stand second here, unlike in split_name: "..png" is an image, yet ".bashrc" has no
  // extension. Case is ignored, a trailing blank is not, and a dot in a folder's name does not
  // count, so "dir.png/file" falls to "others".
  for (const auto& c : kCases) {
    EXPECT_EQ(category_of(c.name), c.category) << c.name;
  }
}

}  // namespace
}  // namespace quorvel

// The new name of every rename pattern, checked against the rules of each pattern.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "engine/naming.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using quorvel::fuzz::ref_chars;
using quorvel::fuzz::ref_split;
using quorvel::fuzz::ref_strip;

// Scans left to right without overlap and never looks again at text it has put in: "aaa" with "aa"
// replaced by "b" gives "ba".
std::string ref_replace(const std::string& text, const std::string& find, const std::string& with) {
  std::string out;
  // An empty find matches before the first character and after each one, so "ab" with "-" gives
  // "-a-b-". Going by ref_chars keeps a multi-byte character whole.
  if (find.empty()) {
    if (with.empty()) return text;
    out = with;
    for (std::string_view ch : ref_chars(text)) out.append(ch).append(with);
    return out;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, find.size(), find) == 0) {
      out += with;
      i += find.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kPatterns[] = {"sequence", "date_prefix", "date_suffix", "replace"};
  // A choice of 4 draws the pattern from the input, which may still spell a known one, so the
  // branches below test the text and not the choice.
  const unsigned choice = in.ConsumeIntegralInRange<unsigned>(0, 4);
  const long long number = in.ConsumeIntegralInRange<long long>(1, 2147483647);
  const std::string replacement = in.ConsumeRandomLengthString(64);
  const std::string pattern = choice < 4 ? kPatterns[choice] : in.ConsumeRandomLengthString(16);
  // Takes all that is left, so it has to come after every other draw.
  const std::string name = in.ConsumeRemainingBytesAsString();
  const std::string date = "2025-03-07";

  const std::string got = quorvel::apply_naming_pattern(name, pattern, replacement, number, date);
  const quorvel::fuzz::RefSplit split = ref_split(name);
  // The underscore comes with the text, so an empty replacement leaves no doubled one in the date
  // patterns. "sequence" keeps its underscore regardless: number 7 and "a.txt" give "_007.txt".
  const std::string extra = replacement.empty() ? "" : replacement + "_";

  if (pattern == "sequence") {
    std::string digits = std::to_string(number);
    // The size test also keeps the unsigned subtraction from wrapping; 1234 stays as it is.
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    QUORVEL_REQUIRE(got == replacement + "_" + digits + split.ext);
    QUORVEL_REQUIRE(got.size() >= split.ext.size() &&
                    got.compare(got.size() - split.ext.size(), split.ext.size(), split.ext) == 0);
  } else if (pattern == "date_prefix") {
    QUORVEL_REQUIRE(got == date + "_" + extra + name);
  } else if (pattern == "date_suffix") {
    QUORVEL_REQUIRE(got == split.stem + "_" + extra + date + split.ext);
  } else if (pattern == "replace") {
    // The first arrow divides the text: "a->b->c" replaces "a" with "b->c".
    const std::size_t arrow = replacement.find("->");
    if (arrow == std::string::npos) {
      QUORVEL_REQUIRE(got == name);
    } else {
      const std::string find = ref_strip(replacement.substr(0, arrow));
      const std::string with = ref_strip(replacement.substr(arrow + 2));
      QUORVEL_REQUIRE(got == ref_replace(name, find, with));
    }
  } else {
    QUORVEL_REQUIRE(got == name);
  }

  // The strip itself: only white space goes, and only from the ends.
  const std::string_view stripped = quorvel::strip_whitespace(replacement);
  QUORVEL_REQUIRE(std::string(stripped) == ref_strip(replacement));
  return 0;
}

// Names that Linux holds and Windows cannot, or cannot log in its ANSI code page: a
// backslash, quotes, control characters, a character beyond the code page, and bytes that
// are not UTF-8.

#include <gtest/gtest.h>

#include <vector>

#include "tests/app/hostile_names_fixture.h"

namespace quorvel::app::testing {
namespace {

// Line breaks and tabs show escaped by the engine, and each byte of a name that is not UTF-8
// as the character of that number (U+0000 to U+00FF), which is how Tcl takes bytes it cannot
// decode.
const std::vector<Name> kLinuxNames = {
    {"trailing\\", "others", false, "trailing\\"},
    {"it's \"quoted\".txt", "documents", false, "it's \"quoted\".txt"},
    {"\xF0\x9F\x98\x80 smile.png", "images", false, "\xF0\x9F\x98\x80 smile.png"},
    {"line\nbreak\ttab.txt", "documents", true, "line\\nbreak\\ttab.txt"},
    {"\xFF\xFE.png", "images", true, "\u00FF\u00FE.png"},
    {"latin1 caf\xE9.txt", "documents", true, "latin1 caf\u00E9.txt"},
    {"cut \xE2\x82.jpg", "images", true, "cut \u00E2\u0082.jpg"},
};

TEST_F(HostileNamesTest, RunsOverNamesOnlyLinuxHolds) { runs_over(kLinuxNames); }

}  // namespace
}  // namespace quorvel::app::testing

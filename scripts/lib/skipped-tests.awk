# Prints "NAME: REASON", one line each, for every test that skipped itself, read from a CTest
# log (build/Testing/Temporary/LastTest.log) or from a GoogleTest program's own output:
#
#   awk -f scripts/lib/skipped-tests.awk build/Testing/Temporary/LastTest.log
#
# In a CTest log a test goes by its CTest name; a GoogleTest skip is the message after
# "FILE:LINE: Skipped", a CMake script's the text after "QUORVEL_SKIP: ".
function report(name, why) {
  gsub(/[ \t]+$/, "", why)
  print name ": " (why == "" ? "(no reason given)" : why)
}
/^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); ctest = $0; gtest = ""; next }
/^\[ RUN      \] / { gtest = substr($0, 14); skipping = 0; why = ""; next }
/: Skipped$/ && gtest != "" { skipping = 1; next }
/^\[  SKIPPED \] / && skipping { report(ctest != "" ? ctest : gtest, why); skipping = 0; next }
skipping { why = why (why == "" ? "" : " ") $0; next }
/QUORVEL_SKIP: / { sub(/.*QUORVEL_SKIP: /, ""); report(ctest, $0) }

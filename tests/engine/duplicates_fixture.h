#pragma once

// The fixture of the duplicate finder's tests on every platform.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/file_manager.h"
#include "tests/support/temp_dir.h"

namespace quorvel::testing {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class DuplicatesFixture : public TempDirTest {
 protected:
  // The records as (original, duplicate) relative to root(), with each size checked.
  Pairs pairs_of(const DuplicateResult& r) {
    Pairs out;
    for (const DuplicateRecord& d : r.duplicates) {
      EXPECT_EQ(d.size, read(d.duplicate.substr(root().size() + 1)).size()) << d.duplicate;
      out.emplace_back(d.original.substr(root().size() + 1), d.duplicate.substr(root().size() + 1));
    }
    return out;
  }
  FileManager fm;
};

}  // namespace quorvel::testing

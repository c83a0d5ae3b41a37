#pragma once

// The fixture of the duplicate finder's tests on every platform.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/file_manager.h"
#include "tests/support/temp_dir.h"

namespace quorvel::testing {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// For its lifetime OpenSSL offers this process only FIPS algorithms, and it has no FIPS
// provider: MD5 cannot be had, as on a system configured so.
class Md5Withheld {
 public:
  Md5Withheld() { ok_ = EVP_set_default_properties(nullptr, "fips=yes") == 1; }
  ~Md5Withheld() { EVP_set_default_properties(nullptr, ""); }
  Md5Withheld(const Md5Withheld&) = delete;
  Md5Withheld& operator=(const Md5Withheld&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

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

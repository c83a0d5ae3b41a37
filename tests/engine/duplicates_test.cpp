// The duplicate finder and the file digest.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "engine/hashing.h"
#include "tests/engine/duplicates_fixture.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using testing::Pairs;

// The pairs with each "/" made the platform's separator.
Pairs native(Pairs pairs) {
  // Bound by reference, so the by-value parameter is changed in place and the caller's list is
  // not.
  for (auto& [original, duplicate] : pairs) {
    original = testing::native(original);
    duplicate = testing::native(duplicate);
  }
  return pairs;
}

class DuplicatesTest : public testing::DuplicatesFixture {};

// Each file one level deeper than the one before, so the walk meets them in this order.
TEST_F(DuplicatesTest, LaterFilesPairWithTheFirstOfTheirContent) {
  make_file("t/a1.txt", "alpha");
  make_file("t/d/b1.bin", "beta!");
  make_file("t/d/d/a2.jpg", "alpha");
  make_file("t/d/d/d/b2", "beta!");
  make_file("t/d/d/d/d/a3.txt", "alpha");
  make_file("t/d/d/d/d/d/unique", "gamma");
  ::testing::internal::CaptureStdout();
  // The walk meets alpha, beta!, alpha, beta!, alpha, gamma; the third, fourth and fifth files
  // each repeat an earlier content.
  DuplicateResult r = fm.find_duplicates(path("t"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(r.error.has_value());
  // Records come in the order the later files are met, and a3 pairs with a1, not with the nearer
  // a2.
  EXPECT_EQ(pairs_of(r), native({{"t/a1.txt", "t/d/d/a2.jpg"},
                                 {"t/d/b1.bin", "t/d/d/d/b2"},
                                 {"t/a1.txt", "t/d/d/d/d/a3.txt"}}));
}

TEST_F(DuplicatesTest, EmptyFilesAreAllEqual) {
  make_file("t/e1");
  make_file("t/d/e2");
  make_file("t/d/d/e3");
  DuplicateResult r = fm.find_duplicates(path("t"));
  // Three equal files give two records, both naming e1 as the original.
  EXPECT_EQ(pairs_of(r), native({{"t/e1", "t/d/e2"}, {"t/e1", "t/d/d/e3"}}));
  for (const auto& d : r.duplicates) EXPECT_EQ(d.size, 0u);
}

TEST_F(DuplicatesTest, NoDuplicatesOrNoFolderGivesNothingAndSaysNothing) {
  // Same length, different content: equal size alone must not make a pair.
  make_file("t/a", "1");
  make_file("t/b", "2");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(fm.find_duplicates(path("t")).duplicates.empty());
  // A folder that does not exist counts as an empty result, not as an error.
  DuplicateResult missing = fm.find_duplicates(path("missing"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(missing.duplicates.empty());
  EXPECT_FALSE(missing.error.has_value());
}

// Without MD5 the finder says why, in OpenSSL's own words, and leaves OpenSSL's error queue
// empty: the caller's next OpenSSL call must not find this failure waiting as its own.
TEST_F(DuplicatesTest, WithoutMd5TheReasonComesBackAndOpenSslsErrorQueueIsLeftEmpty) {
  // Equal contents, which would make a pair if MD5 could be had; the empty list below therefore
  // shows that none was made.
  make_file("t/a", "same");
  make_file("t/b", "same");
  testing::Md5Withheld withheld;
  ASSERT_TRUE(withheld.ok());
  // Empties the queue first, so whatever the peek below finds was left by find_duplicates.
  ERR_clear_error();
  ::testing::internal::CaptureStdout();
  DuplicateResult r = fm.find_duplicates(path("t"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's error queue was left with the failure";
  ASSERT_TRUE(r.error.has_value());
  // With position 0, rfind matches only at the start, so this is a prefix test; the rest of
  // OpenSSL's text is left open.
  EXPECT_EQ(r.error->rfind("MD5 is not available from OpenSSL: error:", 0), 0u) << *r.error;
  EXPECT_EQ(out, "Error finding duplicates: " + *r.error + "\n");
  EXPECT_TRUE(r.duplicates.empty());
}

// The reference for contents without a well-known digest: hashes the whole string in one OpenSSL
// call, without going through FileHasher.
std::string md5_once(const std::string& data) {
  unsigned char out[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // High four bits first: a byte 0xd4 becomes "d4".
  for (unsigned i = 0; i < n; ++i) hex += {kHex[out[i] >> 4], kHex[out[i] & 15]};
  return hex;
}

TEST_F(DuplicatesTest, FileHashIsTheMd5OfTheRawBytes) {
  make_file("empty");
  make_file("abc", "abc");
  std::string big;
  // 12305 bytes, 17 more than three blocks of 4096, so reading in such blocks ends with a short
  // one. Multiplying by 7 runs through all 256 byte values, among them zero, CR and LF, which a
  // text-mode read could alter.
  for (int i = 0; i < 3 * 4096 + 17; ++i) big.push_back(static_cast<char>(i * 7));
  make_file("big", big);
  Result<FileHasher> made = FileHasher::create();
  ASSERT_TRUE(made) << made.error().message;
  // One hasher serves all the files below, so a digest must not carry anything over from the file
  // before it.
  FileHasher& hasher = *made;
  const auto hex_of = [&hasher](const std::string& file) {
    Result<Md5Digest> digest = hasher.digest(file);
    // An error becomes text too, so an unexpected failure shows its reason in the mismatch and the
    // missing file can be checked the same way.
    return digest ? to_hex(*digest) : "error: " + digest.error().message;
  };
  EXPECT_EQ(hex_of(path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex_of(path("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex_of(path("big")), md5_once(big));
  EXPECT_EQ(hex_of(path("missing")),
            "error: " + testing::reason_for(testing::kOpenNoSuchFile, path("missing")));
}

}  // namespace
}  // namespace quorvel

// The stem/extension split of a file name.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/naming.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const quorvel::StemAndExtension got = quorvel::split_name(name);

  // The two parts are the name, cut once.
  QUORVEL_REQUIRE(got.stem.data() == name.data());
  QUORVEL_REQUIRE(got.stem.size() + got.ext.size() == name.size());
  QUORVEL_REQUIRE(got.ext.empty() || got.ext.data() == name.data() + got.stem.size());
  // An extension is one dot and what follows it, with no other dot.
  QUORVEL_REQUIRE(got.ext.empty() ||
                  (got.ext.front() == '.' && got.ext.find('.', 1) == std::string_view::npos));
  // A stem is never only dots when there is an extension: leading dots belong to the stem.
  QUORVEL_REQUIRE(got.ext.empty() || got.stem.find_first_not_of('.') != std::string_view::npos);

  const quorvel::fuzz::RefSplit ref = quorvel::fuzz::ref_split(name);
  QUORVEL_REQUIRE(got.stem == ref.stem && got.ext == ref.ext);
  return 0;
}

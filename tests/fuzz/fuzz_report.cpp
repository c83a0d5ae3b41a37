// The report a run shows: the first line, and at most five entries of the record.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/report.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string first = in.ConsumeRandomLengthString(64);
  std::vector<std::string> errors(in.ConsumeIntegralInRange<std::size_t>(0, 40));
  for (std::string& e : errors) e = in.ConsumeRandomLengthString(48);

  const std::string report = quorvel::app::build_report(first, errors);
  if (errors.empty()) {
    QUORVEL_REQUIRE(report == first);
    return 0;
  }
  // Walk the report piece by piece; every piece must be where it belongs.
  std::size_t at = 0;
  const auto take = [&](const std::string& piece) {
    QUORVEL_REQUIRE(report.compare(at, piece.size(), piece) == 0);
    at += piece.size();
  };
  take(first);
  take("\nErrors (" + std::to_string(errors.size()) + "):\n");
  const std::size_t shown = errors.size() < 5 ? errors.size() : 5;
  for (std::size_t i = 0; i < shown; ++i) take("  \u2022 " + errors[i] + "\n");
  if (errors.size() > 5) take("  ... and " + std::to_string(errors.size() - 5) + " more errors");
  QUORVEL_REQUIRE(at == report.size());
  return 0;
}

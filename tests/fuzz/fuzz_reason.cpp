// The quoting of paths inside reasons, and names inside messages and log lines: always one
// line; a quoted path, and a name in a log line, read back to the exact bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/reason.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/reliability/readback.h"

namespace {

// Characters that would end or break a line of the log: the C0 controls, DEL, the C1
// controls, and the line and paragraph separators.
bool breaks_line(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string quoted = quorvel::quote_path(text);
  // One line of printable UTF-8, in the quote the text calls for.
  for (unsigned char c : quoted) QUORVEL_REQUIRE(c >= 0x20 && c != 0x7F);
  QUORVEL_REQUIRE(quorvel::fuzz::ref_valid_utf8(quoted));
  const bool single = text.find('\'') != std::string_view::npos;
  const bool dbl = text.find('"') != std::string_view::npos;
  QUORVEL_REQUIRE(quoted.front() == (single && !dbl ? '"' : '\''));
  std::size_t pos = 0;
  const std::optional<std::string> back = quorvel::reliability::unquote(quoted, pos);
  QUORVEL_REQUIRE(back.has_value());
  QUORVEL_REQUIRE(*back == text);
  QUORVEL_REQUIRE(pos == quoted.size());

  const std::string shown = quorvel::escape_name(text);
  bool had_breaks = false;
  for (std::size_t i = 0; i < shown.size();) {
    const quorvel::fuzz::RefChar c = quorvel::fuzz::ref_char(shown, i);
    QUORVEL_REQUIRE(!c.valid || !breaks_line(c.code_point));
    i += c.length;
  }
  for (std::size_t i = 0; i < text.size();) {
    const quorvel::fuzz::RefChar c = quorvel::fuzz::ref_char(text, i);
    had_breaks = had_breaks || (c.valid && breaks_line(c.code_point));
    i += c.length;
  }
  // A name that breaks no line is shown as it is.
  if (!had_breaks) QUORVEL_REQUIRE(shown == text);

  // In the log every name reads back, backslashes and all, and two names never look alike
  // there; without a backslash it stands as in any other message.
  const std::string logged = quorvel::log_name(text);
  QUORVEL_REQUIRE(quorvel::reliability::unescape_log_name(logged) == text);
  const bool backslash = text.find('\\') != std::string_view::npos;
  if (!backslash) QUORVEL_REQUIRE(logged == shown);
  for (std::size_t i = 0; i < logged.size();) {
    const quorvel::fuzz::RefChar c = quorvel::fuzz::ref_char(logged, i);
    QUORVEL_REQUIRE(!c.valid || !breaks_line(c.code_point));
    i += c.length;
  }
  return 0;
}

/*
 * Packs a rename or move into a file name and unpacks it again. record_of compares the two paths
 * and fills an AsideRecord, aside_name writes that record behind a prefix and suffix, and
 * parse_aside_name takes the text apart from the front. Writer and parser share one layout, so a
 * change to the order of fields or separators must be made in both. Nothing here touches the disk
 * or keeps state.
 */
#include "engine/platform/work_names.h"

namespace quorvel::platform {
namespace {

// A name that a record may hold: a plain entry of a folder.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (is_separator(c) || c == '\0') return false;
  }
  return true;
}

// Reads a length field at the start of text: 1 to 999, no leading zero. Removes it from text.
std::optional<std::size_t> take_length(std::string_view& text) {
  std::size_t value = 0, digits = 0;
  // Stops after a fourth digit, so a long run of digits cannot overflow value, and "1000" is
  // refused below instead of being read as 100.
  while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<std::size_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits > 3 || text.front() == '0') return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

}  // namespace

std::string aside_name(std::string_view suffix, const AsideRecord& record, AsideLevel level) {
  std::string name = std::string(kAsidePrefix).append(suffix);
  const std::string old_length = std::to_string(record.old_name.size());
  if (level == AsideLevel::Full && record.knows_destination()) {
    const bool moved = !record.subfolder.empty();
    const std::string_view second = moved ? record.subfolder : record.new_name;
    std::string full = name;
    full.append("-").append(old_length).append("-").append(std::to_string(second.size()));
    // The separator tells the parser what the second name is: a.jpg moved into images ends in
    // "-5-6+a.jpgimages".
    full.append(moved ? "+" : "-").append(record.old_name).append(second);
    if (full.size() <= kAsideNameMax) return full;
  }
  if (level != AsideLevel::Bare && !record.old_name.empty()) {
    std::string short_form = name;
    short_form.append("-").append(old_length).append("-").append(record.old_name);
    if (short_form.size() <= kAsideNameMax) return short_form;
  }
  return name;
}

std::optional<AsideRecord> parse_aside_name(std::string_view name) {
  if (!name.starts_with(kAsidePrefix)) return std::nullopt;
  name.remove_prefix(kAsidePrefix.size());
  if (!is_work_suffix(name.substr(0, kWorkSuffixSize))) return std::nullopt;
  name.remove_prefix(kWorkSuffixSize);
  if (name.empty()) return AsideRecord{};
  if (name.front() != '-') return std::nullopt;
  name.remove_prefix(1);
  const std::optional<std::size_t> old_length = take_length(name);
  if (!old_length || name.empty() || name.front() != '-') return std::nullopt;
  name.remove_prefix(1);
  AsideRecord record;
  // The old name alone fills the rest exactly; else a second length and its separator follow.
  if (name.size() == *old_length) {
    record.old_name = std::string(name);
  } else {
    // Two names with their second length and separator always outgrow old_length, so the size test
    // above cannot confuse the forms: after "-5-", "5-a.jpgb.jpg" has 12 bytes, not 5.
    const std::optional<std::size_t> second_length = take_length(name);
    if (!second_length || name.empty() || (name.front() != '-' && name.front() != '+')) {
      return std::nullopt;
    }
    const bool moved = name.front() == '+';
    name.remove_prefix(1);
    // The names stand unseparated and may hold '-' or digits themselves, so only the lengths can
    // split them; the exact sum also keeps both substr calls in range.
    if (name.size() != *old_length + *second_length) return std::nullopt;
    record.old_name = std::string(name.substr(0, *old_length));
    (moved ? record.subfolder : record.new_name) = std::string(name.substr(*old_length));
    if (!is_plain_name(moved ? record.subfolder : record.new_name)) return std::nullopt;
  }
  if (!is_plain_name(record.old_name)) return std::nullopt;
  return record;
}

AsideRecord record_of(std::string_view from, std::string_view to) {
  const std::string_view old_name = last_component(from);
  const std::string_view folder = from.substr(0, from.size() - old_name.size());
  AsideRecord record{std::string(old_name), {}, {}};
  if (!to.starts_with(folder)) return record;
  std::string_view below = to.substr(folder.size());
  const std::string_view new_name = last_component(below);
  if (new_name.size() == below.size()) {
    record.new_name = std::string(new_name);
  } else if (new_name == old_name) {
    // Here below is longer than new_name, so the subtraction cannot wrap: "images/a.jpg" gives 12
    // - 5 - 1 = 6 bytes, "images". A deeper "x/y" fails is_plain_name, which leaves the old name
    // alone.
    const std::string_view subfolder = below.substr(0, below.size() - new_name.size() - 1);
    if (is_plain_name(subfolder)) record.subfolder = std::string(subfolder);
  }
  return record;
}

}  // namespace quorvel::platform

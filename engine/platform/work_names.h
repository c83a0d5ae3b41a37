#pragma once

// The name under which a file is put aside on its way somewhere, and what such a name records:
// where the file came from and where it was going, so that a later run that finds it (the run
// that made it having been killed, or the power cut) can tell whether the file already stands
// at its destination and finish the change, or give the file its name back. Pure text rules,
// the same on every system.
//
// A put-aside name is kAsidePrefix, six letters or digits, then one of
//   (nothing)                    the name records nothing (it would have been too long);
//   -L-OLD                       the old name alone, L bytes: where it was going is unknown;
//   -L-M-OLDNEW                  renamed within its folder, from OLD (L bytes) to NEW (M bytes);
//   -L-K+OLDSUB                  moved under its own name OLD (L bytes) into the subfolder SUB
//                                (K bytes) of its folder.
// Lengths are decimal, from 1 to 999, without leading zeros, and the names fill the rest of the
// name exactly. No name fits two of the forms, so a name whose fields do not add up is of none,
// and is never read as one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/platform/path_rules.h"

namespace quorvel::platform {

struct AsideRecord {
  std::string old_name;   // empty: the name records nothing
  std::string new_name;   // renamed within its folder to this name
  std::string subfolder;  // or moved into this subfolder, under old_name

  bool knows_destination() const { return !new_name.empty() || !subfolder.empty(); }
  // The destination below the folder, "/" between subfolder and name: "b.jpg", "images/a.jpg".
  std::string destination() const {
    return subfolder.empty() ? new_name : subfolder + "/" + old_name;
  }
};

// How much of the record a put-aside name holds: all of it, the old name alone, or nothing.
// A volume whose names are short takes a lower level.
enum class AsideLevel : int { Full = 0, OldName = 1, Bare = 2 };

// The longest name that a put-aside name may be; a record that does not fit takes the next
// lower level.
inline constexpr std::size_t kAsideNameMax = 255;

// The put-aside name of record with the fresh six characters suffix, at level (or lower, where
// the record does not fit in kAsideNameMax bytes).
std::string aside_name(std::string_view suffix, const AsideRecord& record, AsideLevel level);

// What a name of aside_name's form records; nothing when it is not exactly of that form.
std::optional<AsideRecord> parse_aside_name(std::string_view name);

// The record of a file that goes from its folder's entry from_name to the path to, as seen
// from the folder of from (which ends in a separator or is as a caller gave it): a new name
// in the same folder, or the same name in a subfolder of it; the old name alone otherwise.
AsideRecord record_of(std::string_view from, std::string_view to);

}  // namespace quorvel::platform

#pragma once

// How paths and names are shown inside reasons, error entries and log lines: always on one
// line, and quoted paths read back to the exact bytes they stand for.

#include <string>
#include <string_view>

namespace quorvel {

// A path in quotes, as the platform quotes text: single quotes, or double quotes when the text
// holds a single quote and no double quote; backslashes and the chosen quote escaped, control
// and invisible separator characters shown as \n, \t, \r, \xNN, \uNNNN, and bytes that are not
// UTF-8 as \udcNN. Where names may hold lone surrogates (Windows), one in its three-byte form is
// shown as the surrogate itself, \ud800 to \udfff.
std::string quote_path(std::string_view path);

// A name as it stands inside a message: unchanged, except that control characters and line or
// paragraph separators are shown escaped as quote_path shows them, so the message stays one line.
// Bytes that are not UTF-8 are kept as they are.
std::string escape_name(std::string_view name);

// A name as it stands in a line of the operation log: as escape_name shows it, and each
// backslash of the name doubled, so that every escape in the line is one that escape_name wrote
// and the line reads back to the exact name: \\ is a backslash, \n, \r and \t are a line feed,
// a carriage return and a tab, \xNN, \uNNNN and \UNNNNNNNN the character of that number.
// A name without a backslash or a character that escape_name escapes is left as it is.
std::string log_name(std::string_view name);

}  // namespace quorvel

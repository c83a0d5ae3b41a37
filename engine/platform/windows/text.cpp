// Text between the engine and the system: UTF-8 and UTF-16 without loss either way (a lone
// surrogate keeps its three-byte form), the system's messages and the reasons made of them, and
// text for text files in the active code page, where a character it lacks fails the append.

#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/platform/platform.h"
#include "engine/platform/windows/windows_internal.h"
#include "engine/reason.h"
#include "engine/utf8.h"

namespace quorvel::platform {

// --- UTF-8 and UTF-16 -------------------------------------------------------------------------

namespace {

// Writes cp in the shortest form its value allows, one to four bytes. A surrogate is not turned
// away: the three-byte branch takes it like its neighbours, so that 0xD800 becomes ED A0 80, the
// form decode_wtf8 reads back. The caller keeps cp at or below 0x10FFFF.
void push_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Four bits, then six and six: U+20AC gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // Three bits, then three times six: U+1F600 gives F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The character that begins at text[pos]: a UTF-8 character, or a lone surrogate in its
// three-byte form. Nothing for a byte that begins neither.
struct WideChar {
  // May lie in 0xD800 to 0xDFFF, which encode_text has to look for itself.
  char32_t code_point;
  // Counted in bytes of the UTF-8 text, not in UTF-16 units; the loops step by it.
  std::size_t length;
};
std::optional<WideChar> decode_wtf8(std::string_view text, std::size_t pos) {
  const utf8::Char c = utf8::decode(text, pos);
  if (c.valid) return WideChar{c.code_point, c.length};
  // Asked only after the strict decoder has refused the byte, so ordinary text never takes this
  // way.
  if (const std::optional<char32_t> surrogate = utf8::encoded_surrogate(text, pos)) {
    return WideChar{*surrogate, 3};
  }
  return std::nullopt;
}

}  // namespace

// Has no failing case: a surrogate pair is joined into one character, and a half without its
// partner goes to push_utf8 as it stands. Empty text gives an empty string.
std::string from_wide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char16_t>(text[i]);
    // A high half at the very end has no unit after it to look at, and is written alone.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
      const char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        // The low half is used up here; without this step it would be written a second time, as a
        // lone surrogate.
        ++i;
      }
    }
    push_utf8(out, cp);
  }
  return out;
}

// Gives nothing at the first byte that decode_wtf8 cannot read, never a partly converted text.
// Empty text succeeds with an empty string, so a caller must test the optional and not the length.
std::optional<std::wstring> to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<WideChar> c = decode_wtf8(text, i);
    if (!c) return std::nullopt;
    i += c->length;
    if (c->code_point >= 0x10000) {
      const char32_t v = c->code_point - 0x10000;
      // The reverse of the sum in from_wide: for U+1F600 v is 0xF600, whose upper ten bits give
      // D83D and lower ten DE00.
      out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c->code_point));
    }
  }
  return out;
}

// --- Messages and reasons ---------------------------------------------------------------------

namespace {

bool ends_message(wchar_t c) {
  // Full stops (also the ideographic and the full-width one), blanks and line ends.
  return c == L'.' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == 0x3002 ||
         c == 0xFF0E;
}

// The system's text for code, without its closing stop and line end, so that windows_reason can
// put a colon right after it. A code for which the system has no text is given as a hexadecimal
// number instead.
std::string windows_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to memory of its own in buffer, hence the
  // cast of its address and the LocalFree below. IGNORE_INSERTS leaves marks such as %1 in the
  // text as they are, since no arguments are passed for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) {
    char text[48];
    std::snprintf(text, sizeof text, "Windows error 0x%lX", static_cast<unsigned long>(code));
    return text;
  }
  std::wstring_view text(buffer, n);
  while (!text.empty() && ends_message(text.back())) text.remove_suffix(1);
  // Copied out before LocalFree, as the view points into the system's buffer.
  std::string out = from_wide(text);
  ::LocalFree(buffer);
  return out;
}

}  // namespace

std::string crt_message(int err) {
  // The C runtime's table of texts: never written, so reading it from any thread is safe.
  std::string text = std::strerror(err);
  while (!text.empty() && std::strchr(". \r\n", text.back()) != nullptr) text.pop_back();
  return text;
}

// The number is kept beside the text: callers such as is_exhaustion decide by the code, while the
// words depend on the system's language.
Error win_error(DWORD code, std::string_view path) {
  return Error::from_windows(static_cast<int>(code), windows_reason(static_cast<int>(code), path));
}
Error win_error(DWORD code, std::string_view from, std::string_view to) {
  return Error::from_windows(static_cast<int>(code),
                             windows_reason(static_cast<int>(code), from, to));
}
Error crt_error(int err, std::string_view path) {
  return Error::from_errno(err, errno_reason(err, path));
}

// Folds the many system codes into the few errno values of the C runtime, so several causes share
// one answer: a sharing violation and a denied access both become EACCES. It cannot be turned back
// into the code it came from.
int crt_errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_FAIL_I24:
    case ERROR_DRIVE_LOCKED:
    case ERROR_SEEK_ON_DEVICE:
    case ERROR_NOT_LOCKED:
    case ERROR_LOCK_FAILED: return EACCES;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_TARGET_HANDLE:
    case ERROR_DIRECT_ACCESS_HANDLE: return EBADF;
    case ERROR_ARENA_TRASHED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_INVALID_BLOCK:
    case ERROR_NOT_ENOUGH_QUOTA: return ENOMEM;
    case ERROR_BAD_ENVIRONMENT: return E2BIG;
    case ERROR_BAD_FORMAT: return ENOEXEC;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_NO_PROC_SLOTS:
    case ERROR_MAX_THRDS_REACHED:
    case ERROR_NESTING_NOT_ALLOWED: return EAGAIN;
    case ERROR_BROKEN_PIPE: return EPIPE;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_WAIT_NO_CHILDREN:
    case ERROR_CHILD_NOT_COMPLETE: return ECHILD;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    default:
      // The ranges the table gives whole: the write-protect and drive faults, and the failures
      // to load a program.
      if (code >= ERROR_WRITE_PROTECT && code <= ERROR_SHARING_BUFFER_EXCEEDED) return EACCES;
      if (code >= ERROR_INVALID_STARTING_CODESEG && code <= ERROR_INFLOOP_IN_RELOC_CHAIN)
        return ENOEXEC;
      // Whatever is named nowhere above ends here, ERROR_INVALID_PARAMETER among it, and also 0.
      return EINVAL;
  }
}

// The kind is looked at before the number, because the two number spaces overlap: 4 is
// ERROR_TOO_MANY_OPEN_FILES as a Windows code, but EINTR as an errno.
bool is_exhaustion(const Error& e) {
  if (e.kind == ErrorKind::Windows) {
    return e.code == ERROR_NOT_ENOUGH_MEMORY || e.code == ERROR_OUTOFMEMORY ||
           e.code == ERROR_TOO_MANY_OPEN_FILES;
  }
  return e.is_errno(EMFILE) || e.is_errno(ENOMEM);
}

// For ENOENT the text begins "[Errno 2] No such file or directory: ", and the quoted path follows.
std::string errno_reason(int err, std::string_view path) {
  return "[Errno " + std::to_string(err) + "] " + crt_message(err) + ": " + quote_path(path);
}

std::string errno_reason(int err, std::string_view from, std::string_view to) {
  return "[Errno " + std::to_string(err) + "] " + crt_message(err) + ": " + quote_path(from) +
         " -> " + quote_path(to);
}

std::string windows_reason(int code, std::string_view path) {
  return "[WinError " + std::to_string(code) + "] " + windows_message(static_cast<DWORD>(code)) +
         ": " + quote_path(path);
}

std::string windows_reason(int code, std::string_view from, std::string_view to) {
  return "[WinError " + std::to_string(code) + "] " + windows_message(static_cast<DWORD>(code)) +
         ": " + quote_path(from) + " -> " + quote_path(to);
}

// --- Text files -------------------------------------------------------------------------------

namespace {

// At least four digits, more where needed: U+00E9, U+1F600.
Error cannot_represent(UINT code_page, char32_t cp) {
  char text[112];
  std::snprintf(text, sizeof text,
                "The text holds a character that code page %u cannot represent: U+%04X",
                static_cast<unsigned>(code_page), static_cast<unsigned>(cp));
  return Error::own(text);
}

}  // namespace

// Appends text to out in the active code page, whole or not at all: on each failure out holds just
// what it held before.
std::optional<Error> encode_text(std::string_view text, std::string& out) {
  // Bytes that are no character at all come first, with the reason Linux gives them too; a
  // lone surrogate is a character that no code page represents.
  for (std::size_t i = 0; i < text.size();) {
    // The position reported is a byte offset from zero: "abc" followed by 0xFF is refused at
    // position 3.
    const std::optional<WideChar> c = decode_wtf8(text, i);
    if (!c) {
      char reason[96];
      std::snprintf(reason, sizeof reason,
                    "The text is not valid UTF-8: byte 0x%02x at position %zu",
                    static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
      return Error::own(reason);
    }
    i += c->length;
  }
  const UINT code_page = ::GetACP();
  // Cannot be empty here: the loop above has read every character with the same decoder that
  // to_wide uses.
  const std::wstring wide = *to_wide(text);
  // The bytes are already in the wanted encoding and only surrogates must be kept out. The general
  // way below is closed to this code page, for which WideCharToMultiByte refuses the used_default
  // argument.
  if (code_page == CP_UTF8) {
    for (std::size_t i = 0; i < text.size();) {
      const WideChar c = *decode_wtf8(text, i);
      if (c.code_point >= 0xD800 && c.code_point <= 0xDFFF)
        return cannot_represent(code_page, c.code_point);
      i += c.length;
    }
    out.append(text);
    return std::nullopt;
  }
  // WideCharToMultiByte treats a length of zero as an error, so empty text has to succeed before
  // it.
  if (wide.empty()) return std::nullopt;
  // No best fit: a character the code page lacks is never written as a look-alike ("a" for
  // "ā"), it makes the append fail.
  BOOL used_default = FALSE;
  const int wide_size = static_cast<int>(wide.size());
  // The first call has no buffer and only measures, but it already tells whether a character had
  // to be replaced.
  const int size = ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size,
                                         nullptr, 0, nullptr, &used_default);
  if (size > 0 && !used_default) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(size));
    if (::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size,
                              out.data() + at, size, nullptr, &used_default) == size &&
        !used_default) {
      return std::nullopt;
    }
    // Takes off the room added for the conversion that failed.
    out.resize(at);
  }
  // Name the first character that the code page cannot take.
  for (std::size_t i = 0; i < text.size();) {
    const WideChar c = *decode_wtf8(text, i);
    // One whole character at a time: beyond U+FFFF this is both halves of the pair, as a half
    // alone would always be refused.
    const std::wstring one = *to_wide(text.substr(i, c.length));
    // May still be TRUE from the call on the whole text.
    used_default = FALSE;
    const int n =
        ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, one.data(),
                              static_cast<int>(one.size()), nullptr, 0, nullptr, &used_default);
    if (n == 0 || used_default) return cannot_represent(code_page, c.code_point);
    i += c.length;
  }
  // Reached when every character converts alone although the whole text did not.
  return Error::own("The text cannot be written in code page " + std::to_string(code_page));
}

}  // namespace quorvel::platform

// The no-replace rename on Windows: through a handle of its own that shares deletion with
// nobody, onto a name that the system's rename itself refuses when taken, on every volume. A
// volume has no facts to learn for it, so VolumeMemo holds nothing here.

#include <windows.h>
// After windows.h, which it needs.
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/platform.h"
#include "engine/platform/windows/windows_internal.h"
#include "engine/reason.h"

namespace quorvel::platform {

bool rename_through(HANDLE h, const std::wstring& to) {
  const std::size_t bytes = to.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());  // zeroed: no replace
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, to.c_str(), bytes + sizeof(wchar_t));
  return ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) !=
         0;
}

namespace {

// The last component of the name that the file behind h bears now, as the volume keeps it: the
// normalized name, the volume's own spelling of each component. Where that is not to be had
// (Wine, some network volumes), the name the file system reports for the handle.
std::optional<std::wstring> own_name(HANDLE h) {
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  const DWORD size = static_cast<DWORD>(buffer.size());
  if (!::GetFileInformationByHandleEx(h, FileNormalizedNameInfo, buffer.data(), size) &&
      !::GetFileInformationByHandleEx(h, FileNameInfo, buffer.data(), size)) {
    return std::nullopt;
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
  std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  if (const std::size_t at = name.find_last_of(L"\\/"); at != std::wstring_view::npos)
    name.remove_prefix(at + 1);
  return std::wstring(name);
}

// True when to already stands for the file behind h (of identity id) and is not a change of
// the case of its name: the file bears that name already, or another link of it does. A
// rename would change nothing, and the system would still answer success.
bool already_named(HANDLE h, const FileId& id, const std::wstring& to) {
  if (id_at(to) != id) return false;
  std::wstring_view wanted(to);
  if (const std::size_t at = wanted.find_last_of(L"\\/:"); at != std::wstring_view::npos)
    wanted.remove_prefix(at + 1);
  const std::optional<std::wstring> name = own_name(h);
  if (!name) return true;  // no telling whether it is a change of case: nothing is claimed
  const bool same_but_case =
      ::CompareStringOrdinal(name->data(), static_cast<int>(name->size()), wanted.data(),
                             static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL;
  return !same_but_case || *name == wanted;
}

// ntdll's directory query, which the SDK's headers leave to the driver kit: it lists the entries
// of a folder that match a name, each under the name the volume keeps and with its id.
using QueryDirectoryFile = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID,
                                            ULONG, FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING,
                                            BOOLEAN);

// True when the folder that holds wpath has an entry that bears exactly wpath's last name and
// is the file whose index is index.
bool folder_entry_is(const std::wstring& wpath, std::wstring_view name, std::uint64_t index) {
  static const auto query = reinterpret_cast<QueryDirectoryFile>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryDirectoryFile")));
  const std::size_t cut = wpath.find_last_of(L'\\');
  if (query == nullptr || cut == std::wstring::npos || name.size() > 0x7FFF) return false;
  const std::wstring folder = wpath.substr(0, cut + 1);
  const UniqueHandle dir(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return false;
  std::wstring mask(name);
  UNICODE_STRING mask_text{static_cast<USHORT>(mask.size() * sizeof(wchar_t)),
                           static_cast<USHORT>(mask.size() * sizeof(wchar_t)), mask.data()};
  alignas(LONGLONG) unsigned char buffer[16384];
  for (BOOLEAN restart = TRUE;; restart = FALSE) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = query(dir.get(), nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                              FileIdBothDirectoryInformation, FALSE, &mask_text, restart);
    if (st < 0 || io.Information == 0) return false;  // no more entries, or no answer
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(buffer + at);
      const std::wstring_view entry_name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (entry_name == name) return static_cast<std::uint64_t>(entry->FileId.QuadPart) == index;
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

std::wstring_view without_trailing_dots_and_blanks(std::wstring_view name) {
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.remove_suffix(1);
  return name;
}

}  // namespace

std::optional<Error> not_the_listed_file(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info,
                                         const std::wstring& wpath, std::string_view path) {
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error::own(quote_path(path) +
                      " is a folder, not the file that was listed; nothing was done");
  }
  const std::optional<std::wstring> own = own_name(h);
  if (!own) return win_error(::GetLastError(), path);
  std::wstring_view listed(wpath);
  listed.remove_prefix(listed.find_last_of(L'\\') + 1);
  if (*own == listed) return std::nullopt;
  // Some systems (Wine among them) report the name of a file without the dots and blanks at its
  // end, which it does have. Then the folder itself tells which entry bears the listed name.
  if (*own == without_trailing_dots_and_blanks(listed) && *own != listed &&
      folder_entry_is(wpath, listed, id_of(info).index)) {
    return std::nullopt;
  }
  return Error::own(quote_path(path) + " opened " + quote_path(from_wide(*own)) +
                    ", another entry than the one listed; nothing was done");
}

namespace {

// How long a rename or a removal waits for a handle that stands in its way (open_exclusive):
// another run of this program holds one only for the few calls of a rename or a removal, a
// program that keeps the file open holds it for longer than this.
constexpr DWORD kSharingWaitMs = 1000;

}  // namespace

UniqueHandle open_exclusive(const std::wstring& path, DWORD access) {
  DWORD waited = 0;
  for (DWORD pause = 1;; pause = pause < 32 ? pause * 2 : 32) {
    UniqueHandle h(::CreateFileW(
        path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h || ::GetLastError() != ERROR_SHARING_VIOLATION || waited >= kSharingWaitMs) return h;
    ::Sleep(pause);
    waited += pause;
  }
}

struct VolumeMemo::Known {};
VolumeMemo::VolumeMemo() : known_(std::make_unique<Known>()) {}
VolumeMemo::~VolumeMemo() = default;

bool exists(const std::string& path, bool follow_links, VolumeMemo* /*memo*/) {
  return exists(path, follow_links);
}

std::optional<Error> rename_no_replace(const std::string& from, const std::string& to,
                                       VolumeMemo* /*memo*/) {
  Result<std::wstring> wfrom = system_path(from);
  if (!wfrom) return wfrom.error();
  Result<std::wstring> wto = system_path(to);
  if (!wto) return wto.error();
  // Through a handle of this call's own that shares deletion with nobody: while it is open no
  // other run, nor any other program, can rename or delete the file, so it bears the name it
  // was opened by until this rename. A rename that another run made first is never taken for
  // this one's (the system's own rename opens a handle that shares deletion, and another run
  // could rename the file through its own handle in between; renamed onto the name it has by
  // then, the system answers success). The rename never copies, and a link is renamed as the
  // link.
  const UniqueHandle h = open_exclusive(*wfrom, DELETE | FILE_READ_ATTRIBUTES);
  if (!h) return win_error(::GetLastError(), from, to);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return win_error(::GetLastError(), from, to);
  if (already_named(h.get(), id_of(info), *wto)) return win_error(ERROR_ALREADY_EXISTS, from, to);
  if (std::optional<Error> other = not_the_listed_file(h.get(), info, *wfrom, from)) return other;
  if (!rename_through(h.get(), *wto)) return win_error(::GetLastError(), from, to);
  return std::nullopt;
}

}  // namespace quorvel::platform

// The no-replace rename on Windows: through a handle of its own that shares deletion with
// nobody, onto a name that the system's rename itself refuses when taken, on every volume. A
// volume has no facts to learn for it, so VolumeMemo holds nothing here.

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/platform.h"
#include "engine/platform/windows/windows_internal.h"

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

// The last component of the name that the file behind h bears now, as the volume keeps it.
std::optional<std::wstring> own_name(HANDLE h) {
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  if (!::GetFileInformationByHandleEx(h, FileNameInfo, buffer.data(),
                                      static_cast<DWORD>(buffer.size()))) {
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
  Result<std::wstring> wfrom = wide_path(from);
  if (!wfrom) return wfrom.error();
  Result<std::wstring> wto = wide_path(to);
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
  if (!rename_through(h.get(), *wto)) return win_error(::GetLastError(), from, to);
  return std::nullopt;
}

}  // namespace quorvel::platform

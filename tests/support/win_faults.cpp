/*
 * Produces real Windows fault conditions for tests through Win32 calls: a folder on a second
 * volume, a volume with no room left, a file held open by another process, and links. The classes
 * do their work in the constructor, leave the outcome in ok_ and why_, and undo it in the
 * destructor, so a test has to keep the object alive while it needs the fault. Failure texts
 * mostly come from last_error_text, which reads the thread's last error and so has to run before
 * another call replaces it. Paths arrive as UTF-8 and pass through wide before they reach the
 * system.
 */
#include "tests/support/win_faults.h"

#include <windows.h>
// After windows.h: the reparse record (REPARSE_DATA_BUFFER).
#include <ntdef.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "tests/support/host.h"

namespace quorvel::testing {
namespace {

std::wstring wide(const std::string& path) { return fs_path(path).native(); }

std::string last_error_text(const char* what) {
  // Read before system_message runs, since the calls made there may replace the thread's last
  // error.
  const DWORD err = ::GetLastError();
  return std::string(what) + ": [WinError " + std::to_string(err) + "] " + system_message(err);
}

// The volume serial number of the folder or file path, 0 when it cannot be read.
DWORD volume_of(const std::wstring& path) {
  // Access 0 is enough to query an entry and does not ask to read its data;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
  const HANDLE h =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  return ok ? info.dwVolumeSerialNumber : 0;
}

}  // namespace

std::string system_message(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 as they are, because no
  // arguments are passed for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (n == 0) return "<no message for " + std::to_string(code) + ">";
  std::wstring text(buffer, n);
  ::LocalFree(buffer);
  // Full stops in their ASCII, ideographic and full-width forms go along with the line end, so
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() &&
         std::wstring_view(L". \t\r\n\u3002\uFF0E").find(text.back()) != std::wstring_view::npos) {
    text.pop_back();
  }
  return utf8_of(std::filesystem::path(text));
}

std::string crt_message(int err) {
  std::string text = std::strerror(err);
  while (!text.empty() && std::strchr(". \r\n", text.back()) != nullptr) text.pop_back();
  return text;
}

OtherVolume::OtherVolume() {
  wchar_t value[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"QUORVEL_TEST_OTHER_VOLUME", value, MAX_PATH);
  // 0 means the variable is unset or empty. A result of MAX_PATH or more is the size that would
  // have been needed, and value then holds no usable path.
  if (n == 0 || n >= MAX_PATH) {
    why_ = std::string(kOtherVolumeVariable) +
           " names no folder on another volume (scripts/windows/run-tests.sh sets it to a drive "
           "on a tmpfs of its own)";
    return;
  }
  std::string base = utf8_of(std::filesystem::path(std::wstring(value, n)));
  // The separator matters for a bare drive: "Q:name" is relative to the current directory of Q:,
  // while "Q:\name" starts at its root.
  if (base.back() != '\\' && base.back() != '/') base.push_back('\\');
  // This folder exists just long enough to learn which volume temporary folders are on.
  const std::string temp = make_temp_folder();
  const DWORD temp_volume = volume_of(wide(temp));
  remove_temp_folder(temp);
  // CreateDirectoryW fails on an existing name, so the folder is new to this object. If process
  // 1234 finds quorvel-test-1234-0 taken, it tries quorvel-test-1234-1; an error other than an
  // existing name ends the search at once.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const std::string candidate = base + "quorvel-test-" + std::to_string(::GetCurrentProcessId()) +
                                  "-" + std::to_string(attempt);
    if (::CreateDirectoryW(wide(candidate).c_str(), nullptr)) {
      path_ = candidate;
    } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      why_ = last_error_text(("cannot make a folder in " + base).c_str());
      return;
    }
  }
  if (path_.empty()) {
    why_ = "no fresh folder name in " + base;
    return;
  }
  // path_ is already set here, so the destructor removes the folder even though ok_ stays false.
  if (volume_of(wide(path_)) == temp_volume) {
    why_ = base + " lies on the temporary folder's own volume";
    return;
  }
  ok_ = true;
}

OtherVolume::~OtherVolume() {
  if (!path_.empty()) remove_temp_folder(path_);
}

std::uint64_t OtherVolume::free_bytes() const {
  ULARGE_INTEGER free{};
  // The first result is what the calling user may still write, which a quota can make smaller than
  // the volume's free space.
  if (!::GetDiskFreeSpaceExW(wide(path_).c_str(), &free, nullptr, nullptr)) return 0;
  return free.QuadPart;
}

DiskFiller::DiskFiller(const std::string& folder, std::uint64_t free_bytes, std::uint64_t max_free)
    : path_(folder + "\\filler") {
  // Checked before anything is written, so a large disk is left alone.
  if (free_bytes > max_free) {
    why_ = "the volume has " + std::to_string(free_bytes >> 20) + " MB free; a test fills one " +
           "only when it has at most " + std::to_string(max_free >> 20) + " MB";
    return;
  }
  const HANDLE h =
      ::CreateFileW(wide(path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why_ = last_error_text("cannot make the filler file");
    return;
  }
  // Ever smaller writes, down to one byte, until not one more byte fits.
  const std::vector<char> block(1 << 20, 'f');
  DWORD chunk = static_cast<DWORD>(block.size());
  // A size is repeated while it fits and halved when it does not. With 1.5 MiB left, 1 MiB fits,
  // the next 1 MiB does not, 512 KiB does, and the size then shrinks to 1 byte; when that fails
  // too, 1 / 2 gives 0 and the loop ends. A short write counts as a full disk, while an error of
  // another kind leaves chunk above 0.
  while (chunk > 0) {
    DWORD written = 0;
    const BOOL wrote = ::WriteFile(h, block.data(), chunk, &written, nullptr);
    if (!wrote || written < chunk) {
      if (wrote || ::GetLastError() == ERROR_DISK_FULL ||
          ::GetLastError() == ERROR_HANDLE_DISK_FULL)
        chunk /= 2;
      else
        break;
    }
  }
  ok_ = chunk == 0;
  // Taken before the handle is closed, so that the last error is still the one from WriteFile.
  if (!ok_) why_ = last_error_text("the filler file could not be written to the end");
  ::CloseHandle(h);
}

// The constructor has closed its handle, so the file alone holds the space, and deleting it gives
// the room back.
DiskFiller::~DiskFiller() { ::DeleteFileW(wide(path_).c_str()); }

namespace {

// A file beside the test program.
}  // namespace

std::wstring beside_this_program(const std::wstring& name) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring here(self, n);
  // For "C:\t\a.exe" the last separator is at 4, so the first 5 characters, "C:\t\", are kept.
  // With no separator, npos + 1 wraps to 0 and name stands alone.
  return here.substr(0, here.find_last_of(L"\\/") + 1) + name;
}

int run_without_standard_streams(const std::string& program, const std::vector<std::string>& args,
                                 std::string& why) {
  const std::wstring exe = beside_this_program(wide(program));
  std::wstring command = L"\"" + exe + L"\"";
  for (const std::string& arg : args) command += L" \"" + wide(arg) + L"\"";
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;  // and every handle null
  PROCESS_INFORMATION proc{};
  // CreateProcessW may write into the command line, so it gets the string's own writable buffer.
  if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &start, &proc)) {
    why = last_error_text(("cannot start " + program).c_str());
    return -1;
  }
  ::CloseHandle(proc.hThread);
  int code = -1;
  DWORD exit_code = 0;
  // On a timeout the program is ended by force and code keeps its -1.
  if (::WaitForSingleObject(proc.hProcess, 60'000) != WAIT_OBJECT_0) {
    ::TerminateProcess(proc.hProcess, 1);
    why = program + " did not end within a minute";
  } else if (::GetExitCodeProcess(proc.hProcess, &exit_code)) {
    // Exit codes with the top bit set turn negative: a program that dies with 0xC0000005 gives
    // -1073741819.
    code = static_cast<int>(exit_code);
  }
  ::CloseHandle(proc.hProcess);
  return code;
}

HeldFile::HeldFile(const std::string& path, Sharing sharing) {
  const std::wstring helper = beside_this_program(L"quorvel_hold_file.exe");
  const wchar_t* mode = sharing == Sharing::None   ? L"none"
                        : sharing == Sharing::Read ? L"read"
                                                   : L"readwrite";
  std::wstring command = L"\"" + helper + L"\" \"" + wide(path) + L"\" " + mode;

  // Both ends of each pipe start out inheritable, and the flag is then cleared on the two ends
  // kept here. If the helper inherited to_child, its own copy would keep its input from ending
  // when the destructor closes this one.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE child_in = nullptr;
  HANDLE child_out = nullptr;
  HANDLE from_child = nullptr;
  HANDLE to_child = nullptr;
  if (!::CreatePipe(&child_in, &to_child, &inherit, 0) ||
      !::CreatePipe(&from_child, &child_out, &inherit, 0)) {
    why_ = last_error_text("CreatePipe");
    return;
  }
  ::SetHandleInformation(to_child, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(from_child, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = child_in;
  start.hStdOutput = child_out;
  start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION proc{};
  // Handle inheritance has to be on (TRUE) for the helper to receive its pipe ends.
  const BOOL started = ::CreateProcessW(helper.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &start, &proc);
  // The error is read before the handles are closed. Closing this process's child_out also lets
  // the read loop below end if the helper dies without finishing a line.
  if (!started) why_ = last_error_text("cannot start quorvel_hold_file.exe");
  ::CloseHandle(child_in);
  ::CloseHandle(child_out);
  to_child_ = to_child;
  if (!started) {
    ::CloseHandle(from_child);
    return;
  }
  ::CloseHandle(proc.hThread);
  process_ = proc.hProcess;
  // The helper says "held" once it holds the file, or why it could not.
  std::string said;
  char c;
  DWORD got = 0;
  // Blocks until the helper ends its line or its end of the pipe closes; "held\r\n" leaves "held"
  // in said.
  while (::ReadFile(from_child, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
    if (c != '\r') said.push_back(c);
  }
  ::CloseHandle(from_child);
  ok_ = said == "held";
  if (!ok_) why_ = "quorvel_hold_file.exe: " + said;
}

HeldFile::~HeldFile() {
  // Closing the pipe comes first because it is the signal to end; waiting first would run the full
  // ten seconds and then kill the helper.
  if (to_child_ != nullptr) ::CloseHandle(to_child_);
  if (process_ != nullptr) {
    if (::WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) ::TerminateProcess(process_, 1);
    ::CloseHandle(process_);
  }
}

unsigned long reparse_tag(const std::string& path) {
  WIN32_FIND_DATAW found;
  const HANDLE find = ::FindFirstFileW(wide(path).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  ::FindClose(find);
  // FindFirstFileW describes the entry itself rather than a link's target, and dwReserved0 holds a
  // tag only when the reparse attribute is set.
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? found.dwReserved0 : 0;
}

namespace {

bool make_junction(const std::string& target, const std::string& link, std::string& why) {
  wchar_t full[32768];
  // A junction stores an absolute path, so a relative target is resolved against the current
  // directory here.
  const DWORD n = ::GetFullPathNameW(wide(target).c_str(), 32768, full, nullptr);
  if (n == 0 || n >= 32768) {
    why = last_error_text("GetFullPathNameW");
    return false;
  }
  const std::wstring print(full, n);
  const std::wstring substitute = L"\\??\\" + print;
  if (!::CreateDirectoryW(wide(link).c_str(), nullptr)) {
    why = last_error_text("CreateDirectoryW");
    return false;
  }
  // The mount point's reparse record: its head, then the two names, each with its NUL.
  constexpr std::size_t kNames = offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer);
  // For the target C:\t the names have 8 and 4 characters, so with their NULs they take (8 + 1 + 4
  // + 1) * 2 = 28 bytes. The substitute name is 16 bytes long, the print name starts at 18 and is
  // 8 long. The zero-filled buffer supplies both NULs and the substitute name's offset of 0.
  const std::size_t names_size = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<char> data(kNames + names_size, '\0');
  auto& record = *reinterpret_cast<REPARSE_DATA_BUFFER*>(data.data());
  auto& mount_point = record.MountPointReparseBuffer;
  record.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  record.ReparseDataLength = static_cast<USHORT>(data.size() - REPARSE_DATA_BUFFER_HEADER_SIZE);
  mount_point.SubstituteNameLength = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  mount_point.PrintNameOffset = static_cast<USHORT>(mount_point.SubstituteNameLength + 2);
  mount_point.PrintNameLength = static_cast<USHORT>(print.size() * sizeof(wchar_t));
  std::memcpy(data.data() + kNames, substitute.data(), mount_point.SubstituteNameLength);
  std::memcpy(data.data() + kNames + mount_point.PrintNameOffset, print.data(),
              mount_point.PrintNameLength);
  // OPEN_REPARSE_POINT opens the folder itself instead of following a link, and BACKUP_SEMANTICS
  // is needed because it is a folder.
  const HANDLE h =
      ::CreateFileW(wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD size = 0;
  const bool set = h != INVALID_HANDLE_VALUE &&
                   ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(),
                                     static_cast<DWORD>(data.size()), nullptr, 0, &size, nullptr);
  if (!set) why = last_error_text("this system makes no junctions (FSCTL_SET_REPARSE_POINT)");
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  // Removes the plain folder made above, so that a failed call leaves nothing at link. It follows
  // CloseHandle because the handle shares no access and would block the removal.
  if (!set) ::RemoveDirectoryW(wide(link).c_str());
  return set;
}

}  // namespace

bool make_link(LinkKind kind, const std::string& target, const std::string& link,
               std::string& why) {
  if (kind == LinkKind::Junction) return make_junction(target, link, why);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Windows records in the link whether it leads to a file or a folder, so the caller has to say
  // which.
  if (kind == LinkKind::FolderSymlink) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!::CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(), flags)) {
    why = last_error_text("this system makes no symbolic links here (CreateSymbolicLinkW)");
    return false;
  }
  // Success from the call is not enough: the entry must also carry the symbolic link tag.
  if (reparse_tag(link) != IO_REPARSE_TAG_SYMLINK) {
    why =
        "this system makes no symbolic links: CreateSymbolicLinkW reported success, and no "
        "link stands at " +
        link;
    return false;
  }
  return true;
}

}  // namespace quorvel::testing

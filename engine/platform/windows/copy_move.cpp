// The move where a rename cannot go (another volume, a file held open): a copy into a hidden
// temporary beside to, placed without replace, and only then the source removed, while it is
// still the file copied; a link is made anew. And the cleanup of what killed runs left.

#include <windows.h>
// After windows.h, which it needs.
#include <winioctl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/platform.h"
#include "engine/platform/windows/windows_internal.h"
#include "engine/platform/work_names.h"
#include "engine/reason.h"

namespace quorvel::platform {
namespace {

// The text of path before its last component, separator included ("C:\a\" for "C:\a\b.txt",
// "C:" for "C:b.txt", "" for "b.txt"): a name put after it lies beside path's last component.
std::string_view folder_part(std::string_view path) {
  const std::size_t at = path.find_last_of(kSeparators);
  if (at != std::string_view::npos) return path.substr(0, at + 1);
  return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : std::string_view();
}

// Six characters for a fresh name. Not a secret: it only has to differ from names already
// there, and a name that is taken is tried again with the next draw.
std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32};
  std::string suffix(6, '\0');
  for (char& c : suffix) c = kChars[rng() % (sizeof kChars - 1)];
  return suffix;
}

// The codes with which the system says that a name is taken: a rename, a copy or a folder
// there. No copy could end any other way.
bool is_taken(const Error& e) {
  return e.kind == ErrorKind::Windows &&
         (e.code == ERROR_ALREADY_EXISTS || e.code == ERROR_FILE_EXISTS);
}

// What became of a name that was to be removed.
struct Removal {
  enum Outcome : std::uint8_t {
    Removed,  // it named the expected file, and is gone
    Gone,     // nothing stood under it any more: another program renamed the file away
    Other,    // another file stood under it, and stays
    Failed,   // the system refused (err); the file stays under its name
  };
  Removal(Outcome o, DWORD e = 0) : outcome(o), err(e) {}

  Outcome outcome;
  DWORD err;
};

// Deletes the file behind h (open with DELETE and FILE_WRITE_ATTRIBUTES access, described by
// info): gone when the handle closes. The system refuses to delete a read-only file; moved, it
// goes all the same (its copy is read-only in turn). The attribute is taken off through the
// same handle, and put back should the deletion still fail. 0, or the system's code.
DWORD delete_through(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) return 0;
  DWORD err = ::GetLastError();
  if (err == ERROR_ACCESS_DENIED && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) {
      if (::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) return 0;
      err = ::GetLastError();
      basic.FileAttributes = info.dwFileAttributes;
      ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
  }
  return err;
}

// Removes path only while it names the file expected. The name is opened for deletion and
// shared with nobody who would rename or delete it, so from the look at the file to its
// deletion no other program can take the name away or put another file under it; a program
// that holds the file open without delete sharing makes the open fail (sharing violation), and
// the file stays. A reader that shares deletion, as another run copying the same file does,
// keeps nothing from going: the system removes the file when that reader closes it. A link is
// looked at and deleted as the link.
Removal remove_if_same(const std::wstring& path, const FileId& expected) {
  UniqueHandle h = open_exclusive(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (!h) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Removal::Gone;
    return {Removal::Failed, err};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return {Removal::Failed, ::GetLastError()};
  if (id_of(info) != expected) return Removal::Other;
  if (const DWORD err = delete_through(h.get(), info)) return {Removal::Failed, err};
  return Removal::Removed;  // gone when the handle closes
}

// A source on its way to another volume, held by a handle of its own that shares deletion with
// nobody, so that no other program can rename or delete it meanwhile, and put aside under a
// hidden name that records where it goes (work_names.h): a run killed, or cut off by a power
// cut, before the copy took its name leaves the file there for the next run to give its name
// back, and one killed after leaves it beside its complete copy, for the next run to finish the
// move. A file that cannot be held so (another program holds it open without delete sharing)
// is not put aside: its copy is placed all the same, and the source stays.
class AsideSource {
 public:
  // Opens from and puts it aside, if it is still the file copied; nothing once it is aside,
  // else what became of it (Failed: it cannot be held, and stays under its name).
  std::optional<Removal> put_aside(const std::string& from, const std::wstring& wfrom,
                                   const std::string& to, const FileId& copied) {
    handle_ = open_exclusive(wfrom, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!handle_) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Removal::Gone;
      return Removal{Removal::Failed, err};
    }
    if (!::GetFileInformationByHandle(handle_.get(), &info_)) {
      return Removal{Removal::Failed, ::GetLastError()};
    }
    if (id_of(info_) != copied) return Removal::Other;
    const AsideRecord record = record_of(from, to);
    const std::string folder(folder_part(from));
    AsideLevel level = AsideLevel::Full;
    for (int attempt = 0; attempt < 100; ++attempt) {
      aside_ = folder + aside_name(random_suffix(), record, level);
      const Result<std::wstring> waside = system_path(aside_);
      if (!waside) return Removal{Removal::Failed, ERROR_INVALID_NAME};
      if (rename_through(handle_.get(), *waside)) {
        wfrom_ = wfrom;
        return std::nullopt;
      }
      const DWORD err = ::GetLastError();
      if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) continue;
      if ((err == ERROR_FILENAME_EXCED_RANGE || err == ERROR_INVALID_NAME) &&
          level != AsideLevel::Bare) {
        level = static_cast<AsideLevel>(static_cast<int>(level) + 1);
        continue;
      }
      return Removal{Removal::Failed, err};
    }
    return Removal{Removal::Failed, ERROR_FILE_EXISTS};
  }
  // Gives the file its name back (the copy could not take its place): the reason failed,
  // saying where the file stays should that fail too.
  Error give_back(Error failed) {
    if (!rename_through(handle_.get(), wfrom_)) {
      failed.message += "; the file stays at " + quote_path(aside_) +
                        " because its name could not be given back: " +
                        win_error(::GetLastError(), aside_).message;
    }
    wfrom_.clear();
    return failed;
  }
  // Deletes it; its name goes back to it should the system refuse. 0, or the system's code.
  DWORD remove() {
    const DWORD err = delete_through(handle_.get(), info_);
    if (err != 0) (void)give_back(Error{});
    wfrom_.clear();
    handle_.reset();  // the deletion takes place now
    return err;
  }

 private:
  UniqueHandle handle_;
  BY_HANDLE_FILE_INFORMATION info_{};
  std::string aside_;
  std::wstring wfrom_;  // where it came from, while it is aside
};

// The reason a move gives when its file is in place at to, as what, but its source was not
// removed.
Error not_removed(const Removal& r, const std::string& from, const std::string& to,
                  std::string_view what) {
  if (r.outcome == Removal::Failed) return win_error(r.err, from);
  return Error::own(quote_path(from) + " was renamed or replaced after it was moved; the " +
                    std::string(what) + " stays at " + quote_path(to));
}

constexpr DWORD kCopyChunk = 1 << 20;  // a stop is seen between chunks

// Copies the bytes of src into dst, from where each stands to the end of src.
std::optional<Error> copy_bytes(HANDLE src, HANDLE dst, const std::string& from,
                                const std::string& to, const std::stop_token& stop) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    if (stop.stop_requested())
      return Error::own("The move was stopped before its copy was complete");
    DWORD n = 0;
    if (!::ReadFile(src, buffer.data(), kCopyChunk, &n, nullptr))
      return win_error(::GetLastError(), from, to);
    if (n == 0) return std::nullopt;
    for (DWORD done = 0; done < n;) {
      DWORD written = 0;
      if (!::WriteFile(dst, buffer.data() + done, n - done, &written, nullptr))
        return win_error(::GetLastError(), from, to);
      if (written == 0) return win_error(ERROR_DISK_FULL, from, to);
      done += written;
    }
  }
}

// The attributes a copy takes over; the rest (compression, encryption, sparseness) the system
// gives a file, not its owner.
constexpr DWORD kCopiedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

LARGE_INTEGER to_large(const FILETIME& t) {
  LARGE_INTEGER v;
  v.QuadPart = static_cast<LONGLONG>(to_u64(t.dwHighDateTime, t.dwLowDateTime));
  return v;
}

// Sets the delete disposition of the file behind h: a file so marked goes when its last handle
// closes, also when the process that holds it is killed.
bool set_disposition(HANDLE h, bool delete_file) {
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = delete_file ? TRUE : FALSE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose) != 0;
}

// Moves a regular file where a rename cannot (another volume, or a file that another program
// holds open): a temporary file beside to receives the content, the attributes and the times,
// is flushed, and is renamed into place without replace; only then is from removed, and only
// while it still names the file that was copied. On any failure before the copy is in place,
// the temporary is removed and from stays as it was.
//
// The temporary is hidden, and marked for deletion from its first byte until the moment it
// takes its name, so that the system removes it itself when the process is killed (its handles
// are closed then). It is held open without delete sharing for its whole life: a look for work
// files left by killed runs, which opens a work file for deletion, fails with a sharing
// violation and leaves it alone while this run lives. The source is read with delete sharing:
// another run that has put its own copy in place meanwhile removes the source all the same, and
// the system carries that out when this reader closes it.
std::optional<Error> copy_then_remove(const std::string& from, const std::wstring& wfrom,
                                      const std::string& to, const std::wstring& wto,
                                      const std::stop_token& stop) {
  UniqueHandle src(::CreateFileW(wfrom.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!src) return crt_error(crt_errno_of(::GetLastError()), from);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(src.get(), &info)) return win_error(::GetLastError(), from);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ::GetFileType(src.get()) != FILE_TYPE_DISK) {
    return Error::own(quote_path(from) + " is not a regular file");
  }
  const FileId copied = id_of(info);

  const std::string folder(folder_part(to));
  std::string temp;
  std::wstring wtemp;
  UniqueHandle dst;
  for (int attempt = 0; attempt < 100 && !dst; ++attempt) {
    temp = folder + std::string(kCopyPrefix) + random_suffix();
    Result<std::wstring> wide = system_path(temp);
    if (!wide) return wide.error();
    wtemp = std::move(*wide);
    dst.reset(::CreateFileW(wtemp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!dst && ::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return win_error(::GetLastError(), to);
  }
  if (!dst) return win_error(ERROR_FILE_EXISTS, to);
  // A volume that keeps no delete disposition (some network and FUSE volumes) gets the copy all
  // the same; a kill then leaves the hidden temporary, for a later run to find.
  const bool disposed = set_disposition(dst.get(), true);

  // Removes the temporary on every way out before it is in place: through its handle while
  // that is open, else by its name, which only this call knows.
  struct TempGuard {
    const std::wstring& path;
    UniqueHandle& handle;
    bool armed = true;
    ~TempGuard() {
      if (!armed) return;
      if (handle && set_disposition(handle.get(), true)) {
        handle.reset();
        return;
      }
      // No handle, or a volume that keeps no delete disposition: closed, and removed by name.
      handle.reset();
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);  // it may be read-only by now
      ::DeleteFileW(path.c_str());
    }
  } guard{wtemp, dst};

  if (auto err = copy_bytes(src.get(), dst.get(), from, to, stop)) return err;
  // Closed now: the source's removal need wait for no handle of ours.
  src.reset();
  if (!::FlushFileBuffers(dst.get())) return win_error(::GetLastError(), from, to);
  // Times first, with the attributes that let the temporary be renamed and stay hidden: a write
  // after them would set the time of the last write anew. Read-only comes after the placement.
  const DWORD attributes = info.dwFileAttributes & kCopiedAttributes;
  FILE_BASIC_INFO basic{};
  basic.CreationTime = to_large(info.ftCreationTime);
  basic.LastAccessTime = to_large(info.ftLastAccessTime);
  basic.LastWriteTime = to_large(info.ftLastWriteTime);
  basic.FileAttributes =
      (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) | FILE_ATTRIBUTE_HIDDEN;
  if (!::SetFileInformationByHandle(dst.get(), FileBasicInfo, &basic, sizeof basic))
    return win_error(::GetLastError(), to);

  // The source goes aside (AsideSource) before the copy takes its name, and the removal comes
  // after: whatever moment a kill comes at, the next run finds the file under its own name with
  // no copy in place, or put aside with no copy (and gives it its name back), or put aside
  // beside its complete copy (and finishes the move), or at its destination alone. Another
  // program (or another run) may have renamed the source, removed it, or put another file under
  // its name, while it was copied: then the copy is dropped and that name is left alone.
  AsideSource source;
  const std::optional<Removal> not_aside = source.put_aside(from, wfrom, to, copied);
  if (not_aside && not_aside->outcome != Removal::Failed) {
    return Error::own(quote_path(from) + " was renamed or replaced while it was being copied");
  }
  const std::string source_folder =
      folder_part(from).empty() ? "." : std::string(folder_part(from));
  if (!not_aside) (void)flush_folder(source_folder);
  // A failure before the copy is in place gives the source its name back.
  const auto failed = [&](Error e) { return not_aside ? e : source.give_back(std::move(e)); };
  // The copy takes its name still marked for deletion where the system renames a file so
  // marked, and the mark goes right after: a kill in between takes the placed copy away, and
  // the source, put aside, is given its name back by the next run. Where the system refuses
  // that rename, the mark goes at the last moment before it: a kill in between leaves the
  // complete, hidden temporary. Never over an entry at to.
  const bool placed_marked = disposed && rename_through(dst.get(), wto);
  if (!placed_marked) {
    const DWORD err = ::GetLastError();
    if (disposed && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS))
      return failed(win_error(err, from, to));
    if (disposed && !set_disposition(dst.get(), false))
      return failed(win_error(::GetLastError(), to));
    if (!rename_through(dst.get(), wto)) return failed(win_error(::GetLastError(), from, to));
  } else if (!set_disposition(dst.get(), false)) {
    return failed(win_error(::GetLastError(), to));  // still marked: the guard takes it back
  }
  guard.armed = false;
  // Under its own name, the copy bears the source's attributes, and so is no longer hidden
  // unless the source was. Should that fail, the copy is taken back through its handle and the
  // source gets its name back.
  FILE_BASIC_INFO placed{};
  placed.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(dst.get(), FileBasicInfo, &placed, sizeof placed)) {
    const DWORD err = ::GetLastError();
    set_disposition(dst.get(), true);
    dst.reset();
    return failed(win_error(err, to));
  }
  if (const DWORD err = dst.close_checked()) return failed(win_error(err, from, to));
  (void)flush_folder(std::string(folder_part(to)));

  // A source that could not be held stays beside its copy, and the move fails with the reason.
  if (not_aside) return win_error(not_aside->err, from);
  if (const DWORD err = source.remove()) return win_error(err, from);
  (void)flush_folder(source_folder);
  return std::nullopt;
}

// The head of the system's record of a symbolic link (REPARSE_DATA_BUFFER, which only the
// driver kit's headers declare), followed by the two names.
struct SymlinkReparseData {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
  ULONG flags;
};

// Moves a symbolic link by making a new one with the same target text at to. The old link is
// held by a handle of its own, so the text read and the link removed are that one link.
std::optional<Error> relink(const std::string& from, const std::wstring& wfrom,
                            const std::string& to, const std::wstring& wto) {
  UniqueHandle link = open_for_status(wfrom, /*follow_links=*/false);
  if (!link) return win_error(::GetLastError(), from);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(link.get(), &info)) return win_error(::GetLastError(), from);
  std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD size = 0;
  if (!::DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &size, nullptr)) {
    return win_error(::GetLastError(), from);
  }
  link.reset();
  SymlinkReparseData head;
  if (size < sizeof head) return Error::own(quote_path(from) + " is no longer a symbolic link");
  std::memcpy(&head, data.data(), sizeof head);
  if (head.tag != IO_REPARSE_TAG_SYMLINK)
    return Error::own(quote_path(from) + " is no longer a symbolic link");
  // The text a user gave the link (print name), or the system's form of it where no print name
  // was stored.
  const bool has_print = head.print_length > 0;
  const std::size_t offset = sizeof head + (has_print ? head.print_offset : head.substitute_offset);
  const std::size_t length = has_print ? head.print_length : head.substitute_length;
  if (offset + length > size) return Error::own(quote_path(from) + " has a damaged link record");
  std::wstring target(length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), data.data() + offset, target.size() * sizeof(wchar_t));

  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  BOOL made = ::CreateSymbolicLinkW(wto.c_str(), target.c_str(), flags);
  if (!made && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    // A system from before the flag for unprivileged links knows no such flag.
    made = ::CreateSymbolicLinkW(
        wto.c_str(), target.c_str(),
        flags & ~static_cast<DWORD>(SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  }
  if (!made) return win_error(::GetLastError(), from_wide(target), to);
  const Removal removed = remove_if_same(wfrom, id_of(info));
  if (removed.outcome != Removal::Removed) return not_removed(removed, from, to, "new link");
  return std::nullopt;
}

}  // namespace

std::optional<Error> move_no_replace(const std::string& from, const std::string& to,
                                     std::stop_token stop, VolumeMemo* /*memo*/) {
  std::optional<Error> renamed = rename_no_replace(from, to);
  if (!renamed) return std::nullopt;
  // The destination is taken (or a path cannot be had at all): copying could not end any other
  // way. Any other refusal, another volume (ERROR_NOT_SAME_DEVICE) or a file that another
  // program holds open (ERROR_SHARING_VIOLATION) above all, leads to the copy.
  if (is_taken(*renamed) || renamed->kind == ErrorKind::None) return renamed;
  const Result<std::wstring> wfrom_form = system_path(from);
  if (!wfrom_form) return wfrom_form.error();
  const Result<std::wstring> wto_form = system_path(to);
  if (!wto_form) return wto_form.error();
  const std::wstring& wfrom = *wfrom_form;
  const std::wstring& wto = *wto_form;
  const UniqueHandle h = open_for_status(wfrom, /*follow_links=*/false);
  if (!h) return win_error(::GetLastError(), from);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return win_error(::GetLastError(), from);
  if (std::optional<Error> other = not_the_listed_file(h.get(), info, wfrom, from)) return other;
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return win_error(::GetLastError(), from);
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    return relink(from, wfrom, to, wto);
  }
  return copy_then_remove(from, wfrom, to, wto, stop);
}

namespace {

// True when the files behind a (open for reading) and at path hold the same bytes.
bool same_content(HANDLE a, const std::string& path) {
  Result<std::wstring> wide = system_path(path);
  if (!wide) return false;
  const UniqueHandle b(::CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!b) return false;
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!::GetFileInformationByHandle(a, &ia) || !::GetFileInformationByHandle(b.get(), &ib) ||
      (ib.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      ia.nFileSizeHigh != ib.nFileSizeHigh || ia.nFileSizeLow != ib.nFileSizeLow) {
    return false;
  }
  if (id_of(ia) == id_of(ib)) return true;
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(a, start, nullptr, FILE_BEGIN)) return false;
  std::vector<char> ba(kCopyChunk), bb(kCopyChunk);
  for (;;) {
    DWORD na = 0, nb = 0;
    if (!::ReadFile(a, ba.data(), kCopyChunk, &na, nullptr) ||
        !::ReadFile(b.get(), bb.data(), kCopyChunk, &nb, nullptr) || na != nb ||
        std::memcmp(ba.data(), bb.data(), na) != 0) {
      return false;
    }
    if (na == 0) return true;
  }
}

// What the cleanup does with a file put aside by a run that is gone, held by h (read and delete
// access, delete shared with nobody): removed where its destination, or the name it came from,
// holds the same bytes; else given its old name back, or its destination where the old is
// taken.
void take_up_aside(HANDLE h, const std::string& folder, const AsideRecord& record, Cleanup& done) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return;
  }
  // Marked for deletion by the run that put it aside, which has finished its move and told so:
  // the file goes once a reader of it (another run's copy) closes it.
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
      standard.DeletePending) {
    return;
  }
  const std::string old_path = join_path(folder, record.old_name);
  const std::string destination =
      !record.knows_destination() ? std::string()
      : record.subfolder.empty()  ? join_path(folder, record.new_name)
                                  : join_path(join_path(folder, record.subfolder), record.old_name);
  if (!destination.empty() && same_content(h, destination)) {
    if (delete_through(h, info) == 0) done.finished.push_back(record);
    return;
  }
  if (same_content(h, old_path)) {
    (void)delete_through(h, info);
    return;
  }
  if (const Result<std::wstring> wide = system_path(old_path); wide && rename_through(h, *wide)) {
    ++done.given_back;
  } else if (const Result<std::wstring> there = system_path(destination);
             !destination.empty() && there && rename_through(h, *there)) {
    ++done.given_back;
    done.finished.push_back(record);
  }
}

}  // namespace

// The cleanup of work names that killed runs left. A live run holds its temporary, and a source
// it has put aside, open with no FILE_SHARE_DELETE, so that opening either for DELETE fails with
// ERROR_SHARING_VIOLATION (or, once it is marked for deletion, with ERROR_ACCESS_DENIED): such a
// name is in use and stays. A temporary that opens is nobody's: its copy never took its place,
// or took it by a rename, so the source still stands where it was, or put aside. A source put
// aside is taken up by take_up_aside.
Cleanup clean_work_names(const std::string& folder) {
  Cleanup done;
  Result<std::vector<DirEntry>> entries = read_dir(folder);
  if (!entries) return done;
  for (const DirEntry& entry : *entries) {
    if (!is_work_name(entry.name) || entry.type != EntryType::Regular) continue;
    const bool temporary = is_copy_temp_name(entry.name);
    std::optional<AsideRecord> record;
    if (!temporary) {
      if (!entry.name.starts_with(kAsidePrefix)) continue;
      record = parse_aside_name(entry.name);
      if (!record) {
        done.left_alone.push_back(entry.name);
        continue;
      }
      if (record->old_name.empty()) continue;
    }
    Result<std::wstring> wide = system_path(join_path(folder, entry.name));
    if (!wide) continue;
    if (!temporary) {
      // A run that holds it is at work on it, or was killed a moment ago and the system has yet
      // to close its handles: waited for as a rename waits (open_exclusive), then left alone.
      const UniqueHandle held =
          open_exclusive(*wide, DELETE | GENERIC_READ | FILE_WRITE_ATTRIBUTES);
      if (held) take_up_aside(held.get(), folder, *record, done);
      continue;
    }
    const UniqueHandle held(::CreateFileW(wide->c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!held) continue;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(held.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      continue;
    }
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    (void)::SetFileInformationByHandle(held.get(), FileDispositionInfo, &dispose, sizeof dispose);
  }
  return done;
}

}  // namespace quorvel::platform

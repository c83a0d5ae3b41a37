#pragma once

// The only place where the engine speaks to the operating system. Paths are UTF-8 texts, used
// exactly as given (no normalisation); every failure comes back as an Error whose message is
// the full reason a user sees, such as "[Errno 2] No such file or directory: 'Photos/a.jpg'".
// posix/ implements this for Linux, windows/ for Windows; CMake builds the one that fits.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/platform/path_rules.h"
#include "engine/platform/work_names.h"

namespace quorvel {
namespace platform {

enum class EntryType : std::uint8_t {
  Regular,    // known to be a regular file without another look (not a link)
  Directory,  // known to be a folder (not a link)
  Other,      // a device, pipe, socket: never a regular file or a folder
  Unknown,    // a symbolic link, or the listing did not say: needs a status that follows links
};

struct DirEntry {
  std::string name;
  EntryType type;
};

enum class FileKind : std::uint8_t { Regular, Directory, Other };

struct FileStatus {
  FileKind kind;
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t size;
};

// "[Errno N] message: 'path'" for a failed call of the C runtime on one path, and
// "[Errno N] message: 'from' -> 'to'" for one on two paths, the message the C runtime's own
// and the paths quoted by quote_path.
std::string errno_reason(int err, std::string_view path);
std::string errno_reason(int err, std::string_view from, std::string_view to);

#if defined(_WIN32)
// "[WinError N] message: 'path'" and "[WinError N] message: 'from' -> 'to'" for a failed call
// that reports a Windows error code: the message the system's own (FormatMessageW, in the
// user's language) without its trailing full stop, blanks and line end.
std::string windows_reason(int code, std::string_view path);
std::string windows_reason(int code, std::string_view from, std::string_view to);

// The form in which every call of the engine hands path to the system: absolute, in the
// "\\?\" form ("\\?\UNC\server\share\..." for a share), with backslashes, "." and ".."
// settled by text as Win32 settles them, and every other name exactly as given, so that a
// trailing dot or blank stays, CON or aux.jpg is a plain name, and no MAX_PATH applies. A
// relative path is taken from the working directory (or the drive's current folder) of the
// moment. Fails for a path that holds a NUL or bytes that are not UTF-8, which names no file.
[[nodiscard]] Result<std::wstring> system_path(std::string_view path);
#endif

// True when the failure means that the machine ran out of something (descriptors, memory),
// not that one folder or file could not be had.
bool is_exhaustion(const Error& e);

// Names of the entries of a folder, in the file system's order, without "." and "..". A stop
// requested ends the reading between two entries, and the entries read until then come back:
// the caller, who holds the token, knows that they are not all.
[[nodiscard]] Result<std::vector<DirEntry>> read_dir(const std::string& path,
                                                     const std::stop_token& stop = {});

// The status of what path leads to, following symbolic links.
[[nodiscard]] Result<FileStatus> status(const std::string& path);

// True when a call on path would find an entry: follow_links false sees a dangling link too.
// A test that cannot be answered counts as finding nothing.
[[nodiscard]] bool exists(const std::string& path, bool follow_links);

// What the volumes that one run meets can do, as far as its renames and moves care: whether a
// volume has the no-replace rename and hard links, and what its kind in the mount table says
// of it. Each volume's facts are learned by the first file that lands on it and kept for the
// rest of the run, keyed by the volume's device, so that a run crossing several volumes learns
// each once. An answer that shows a fact wrong later (a link refused where links worked) is
// taken as it comes, and the fact is learned anew. One run's own: it is used by one thread at a
// time and never outlives its run, since a device number can name another volume later. On
// Windows there is nothing to learn: each call says all.
class VolumeMemo {
 public:
  VolumeMemo();
  ~VolumeMemo();
  VolumeMemo(const VolumeMemo&) = delete;
  VolumeMemo& operator=(const VolumeMemo&) = delete;

  struct Known;  // each platform's own
  Known& known() { return *known_; }

 private:
  std::unique_ptr<Known> known_;
};

// exists, in a run with memo: a test that finds no entry at all under the name (not even a link
// that leads nowhere) is kept for the move to that name that comes right after it, so that on
// a volume whose only guard is a test right before a plain rename that move does not ask the
// same again. A test that follows links answers as one that does not wherever no link stands
// under the name, in one call.
[[nodiscard]] bool exists(const std::string& path, bool follow_links, VolumeMemo* memo);

// Renames from to to; fails (never replaces) when to is taken, also at the moment of the call
// on every file system that has a no-replace rename or hard links (on Windows, every one: the
// system's rename refuses a taken name unless told to replace). On Linux, where it lacks the
// no-replace rename, a hard link takes its place: the file is put aside under a hidden name
// that records its old and new names (so that clean_work_names can give it a name back should
// the program be killed meanwhile), linked to to, and the hidden name removed. Where it has
// neither (FAT and exFAT through FUSE), to is tested right before a plain rename, which closes
// the window to all but an entry that appears in that instant. With memo, what the volume can
// do is asked of it only once a run.
[[nodiscard]] std::optional<Error> rename_no_replace(const std::string& from, const std::string& to,
                                                     VolumeMemo* memo = nullptr);

// Creates path and any missing folders above it with the default permissions. A folder or a
// link to a folder already there is no failure; any other entry of that name is.
[[nodiscard]] std::optional<Error> create_directories(const std::string& path);

// Moves the file from to to, never replacing an entry there. Tries a rename first; when that
// fails, re-creates a symbolic link, or copies a file (content, permission bits, times and
// extended attributes) into a temporary beside to, flushes it, gives it the name to and only
// then removes from. Where the volume can make a file without a name (O_TMPFILE on Linux), the
// temporary has none until it takes to; elsewhere it has a hidden one. from is removed only if
// it is still the file that was copied, so a file that another program put under the name
// meanwhile is never removed. On Linux from is put aside under a hidden name to be looked at,
// and a file found there goes back under its name; on Windows it is opened for deletion, shared
// with no one who could rename or delete it, looked at through that handle and deleted through
// it. Whatever happens, the file is complete at from or complete at to (and, after a kill,
// perhaps under a work name that clean_work_names clears); a failed or stopped copy leaves no
// temporary behind. A stop requested during the copy rolls it back. With memo, as
// rename_no_replace.
[[nodiscard]] std::optional<Error> move_no_replace(const std::string& from, const std::string& to,
                                                   std::stop_token stop = {},
                                                   VolumeMemo* memo = nullptr);

// What clean_work_names did in a folder.
struct Cleanup {
  // Files that got a name back (their old one, or their new one where the old was taken), so
  // that a listing taken before is stale.
  int given_back = 0;
  // Renames and moves that a killed run made but for their last step, finished now: the file
  // stood at its destination, under the name that its put-aside name records.
  std::vector<AsideRecord> finished;
  // Names of the put-aside kind whose fields do not parse exactly: never read as anything,
  // left alone for the user to look at.
  std::vector<std::string> left_alone;
};

// Clears the work names in folder (is_copy_temp_name, and the names under which a file is put
// aside, work_names.h) that a run killed in the middle of a move, or cut off by a power cut,
// left there. A name that is not exactly of those forms is never touched, nor is a work name
// that a live run still uses: a run holds a lock while it has work names in a folder (on Linux
// a shared flock on the folder, on Windows the temporary itself, open and shared with no one
// who would delete it), and the cleanup only tries for it, never waiting, and does nothing
// where it cannot have it. A temporary is never the only home of a file (the source is
// removed only once its copy is in place), so it is removed. A file put aside whose record's
// destination holds the same file, or the same bytes, is removed: its change is finished. One
// whose bytes stand under the name it came from is removed too. Any other gets its old name
// back, or its destination when the old name is taken, never replacing an entry; where both
// are taken, it stays for a later run.
Cleanup clean_work_names(const std::string& folder);

// Makes the entries of folder, as they stand, durable: after a crash, every rename into, out
// of and within it that came before the call is found. A volume that cannot flush a folder is
// no failure.
[[nodiscard]] std::optional<Error> flush_folder(const std::string& folder);

// How the volume that holds a folder makes its changes durable, as far as a run's flushes care.
enum class Durability : std::uint8_t {
  // One journal commits every change in the order in which it was made (ext4, ext3, xfs; NTFS
  // on Windows): a flush of the folder changed last makes every change before it durable, and
  // a line appended to a file on the volume after a change reaches the disk only with that
  // change or after it.
  OrderedJournal,
  // A volume of the kernel's own without such a journal (FAT, exFAT, btrfs, whose flush of one
  // file goes to a log of its own ahead of earlier changes): each folder is flushed, or the
  // whole volume synced at once (flush_volume).
  WholeVolume,
  // A FUSE volume on this machine (NTFS through ntfs-3g, exFAT through exfat-fuse), whose
  // server may ignore a sync of the volume: each folder is flushed.
  FolderByFolder,
  // A network volume (NFS, SMB, sshfs, gvfs, rclone): a change is on its server when the call
  // that made it returns, and no power cut here can undo it. Nothing is flushed.
  Remote,
};
struct VolumeDurability {
  std::uint64_t device;  // the volume's, as FileStatus gives it
  Durability way;
};
// Nothing when folder cannot be asked. With memo, a volume's kind is read once a run, with what
// the run learns of it otherwise.
[[nodiscard]] std::optional<VolumeDurability> durability_of(const std::string& folder,
                                                            VolumeMemo* memo = nullptr);

// Makes every change to the volume that holds folder durable, its folders and files alike, in
// one call (a sync of the file system), for a volume of Durability::WholeVolume.
[[nodiscard]] std::optional<Error> flush_volume(const std::string& folder);

// Makes what has been written to the file path durable. A file that is not there, and a volume
// that cannot flush, are no failure.
[[nodiscard]] std::optional<Error> flush_file(const std::string& path);

// Makes the entries of folder, as they stand, durable: after a crash, every rename into, out
// of and within it that came before the call is found. A volume that cannot flush a folder is
// no failure.
[[nodiscard]] std::optional<Error> flush_folder(const std::string& folder);

// Makes what has been written to the file path durable. A file that is not there, and a volume
// that cannot flush, are no failure.
[[nodiscard]] std::optional<Error> flush_file(const std::string& path);

// True when a line appended to the file file after a change to the entries of folder can reach
// the disk only with that change or after it, whatever flushes the system makes on its own:
// both lie on one volume whose journal commits in order, the line's new length after the
// change that came before it.
[[nodiscard]] bool journal_orders(const std::string& file, const std::string& folder);

// Appends text, given in UTF-8, to out in the system's encoding for text files: UTF-8 here,
// the active ANSI code page on Windows. A character that the encoding cannot represent is a
// failure; nothing is substituted.
[[nodiscard]] std::optional<Error> encode_text(std::string_view text, std::string& out);

// Appends data, one whole encoded line with its line end (kLineEnd), to the text file path
// (creating it), with one write that no other run's append can come between, and closes it
// again. A full disk fails the append, and its part of the line is taken back. With is_cut,
// the first append of this process to path first takes back the end of the file after its
// last line end, where is_cut says that it is the start of a line of the caller's that a
// killed process left (the system may cut a write between two pages when its writer is
// killed; a volume through FUSE sends each page on its own).
[[nodiscard]] std::optional<Error> append_line(const std::string& path, std::string_view data,
                                               bool (*is_cut)(std::string_view tail) = nullptr);

// Takes back, under the lock of the appends, what append_line's first append takes back: the
// end of the file after its last line end where is_cut says it is a cut line, and on Linux a
// run of zero bytes that a power cut left at the file's end. Nothing where path is no regular
// file, or is missing.
void take_back_cut_end(const std::string& path, bool (*is_cut)(std::string_view tail));

// Reads a file start to end in chunks of up to kReadChunkSize bytes, calling sink for each;
// the file is closed on every path out.
inline constexpr std::size_t kReadChunkSize = 4096;
class ChunkSink {
 public:
  virtual void consume(const unsigned char* data, std::size_t size) = 0;

 protected:
  ~ChunkSink() = default;
};
[[nodiscard]] std::optional<Error> read_file_chunks(const std::string& path, ChunkSink& sink);

// Writes text to the standard output stream where it can be written at once. A process without
// one, or whose standard output is a pipe that nobody reads (its reader gone, or full), loses
// the text; the process is never stopped by it (no SIGPIPE) and the call never waits for a
// reader.
void write_standard_output(std::string_view text);

// Tells the user why the program cannot go on: on the standard error stream, followed by a
// line end, or, where the process has none (a windowed program on Windows started from the
// desktop), in a message box with this title, which the call waits for the user to close.
void report_fatal(std::string_view title, std::string_view text);

// Runs work on a new thread that nobody joins or holds a handle to and that does not keep the
// process alive: it is created detached, by the system's own call, so it always begins once this
// returns success. work must not throw. When no thread can be started, work is dropped unrun
// and the reason comes back, such as "[Errno 11] Resource temporarily unavailable".
[[nodiscard]] std::optional<Error> start_detached_thread(std::function<void()> work);

struct LocalTime {
  int year, month, day, hour, minute, second, microsecond;
};

// The local date and time now, to the microsecond.
LocalTime local_now();

}  // namespace platform
}  // namespace quorvel

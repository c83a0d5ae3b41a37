#include "engine/listing.h"

#include <utility>

namespace quorvel {
namespace {

bool is_hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

struct FolderId {
  std::uint64_t device, inode;
  bool operator==(const FolderId&) const = default;
};

class Walker {
 public:
  Walker(bool deep, const std::stop_token& stop) : deep_(deep), stop_(stop) {}

  // Lists folder (a path text exactly as it is to appear in the results) and, when deep, the
  // folders below it. Returns the failure of an exhausted resource; skips everything else.
  // Returns at once, with the walk unfinished, once a stop is requested: links can make the
  // walk of a small tree take minutes, and a folder of a million entries, or one on a slow
  // network volume, takes long by itself.
  std::optional<Error> walk(const std::string& folder) {
    if (stop_.stop_requested()) return std::nullopt;
    Result<std::vector<platform::DirEntry>> entries = platform::read_dir(folder, stop_);
    if (!entries)
      return platform::is_exhaustion(entries.error()) ? std::optional(entries.error())
                                                      : std::nullopt;

    // Subfolders are entered after all entries of this folder are listed; the status taken for
    // a link is kept so that the folder is not looked up twice.
    std::vector<std::pair<std::string, std::optional<platform::FileStatus>>> subfolders;
    bool work_names = false;
    for (platform::DirEntry& entry : *entries) {
      if (stop_.stop_requested()) return std::nullopt;
      if (is_hidden(entry.name)) {
        work_names = work_names || platform::is_work_name(entry.name);
        continue;
      }
      platform::FileKind kind = platform::FileKind::Other;
      std::optional<platform::FileStatus> known;
      switch (entry.type) {
        case platform::EntryType::Regular: kind = platform::FileKind::Regular; break;
        case platform::EntryType::Directory: kind = platform::FileKind::Directory; break;
        case platform::EntryType::Other: continue;
        case platform::EntryType::Unknown: {
          Result<platform::FileStatus> st =
              platform::status(platform::join_path(folder, entry.name));
          if (!st) continue;  // a dangling link, or a type that cannot be read
          kind = st->kind;
          known = *st;
          break;
        }
      }
      if (kind == platform::FileKind::Regular) {
        std::string path = platform::join_path(folder, entry.name);
        const std::size_t offset = path.size() - entry.name.size();
        files_.push_back({std::move(path), offset});
      } else if (kind == platform::FileKind::Directory && deep_) {
        subfolders.emplace_back(std::move(entry.name), known);
      }
    }
    entries->clear();
    if (work_names) work_folders_.push_back(folder);

    for (auto& [name, known] : subfolders) {
      if (stop_.stop_requested()) return std::nullopt;
      std::string path = platform::join_path(folder, name);
      if (!known) {
        Result<platform::FileStatus> st = platform::status(path);
        if (!st) continue;
        known = *st;
      }
      if (known->kind != platform::FileKind::Directory) continue;
      const FolderId id{known->device, known->inode};
      if (is_ancestor(id)) continue;  // a link back up: entering it would never end
      ancestors_.push_back(id);
      std::optional<Error> failed = walk(path);
      ancestors_.pop_back();
      if (failed) return failed;
    }
    return std::nullopt;
  }

  void enter_root(const std::string& folder) {
    Result<platform::FileStatus> st = platform::status(folder);
    if (st) ancestors_.push_back({st->device, st->inode});
  }

  std::vector<ListedFile> take() { return std::move(files_); }
  std::vector<std::string> take_work_folders() { return std::move(work_folders_); }

 private:
  bool is_ancestor(const FolderId& id) const {
    for (const FolderId& a : ancestors_) {
      if (a == id) return true;
    }
    return false;
  }

  bool deep_;
  const std::stop_token& stop_;
  std::vector<FolderId> ancestors_;
  std::vector<ListedFile> files_;
  std::vector<std::string> work_folders_;  // folders where the engine's work names were seen
};

}  // namespace

Result<std::vector<ListedFile>> list_files(const std::string& folder_path, bool deep,
                                           const std::stop_token& stop,
                                           std::vector<std::string>* work_folders) {
  Walker walker(deep, stop);
  if (deep) walker.enter_root(folder_path);
  if (std::optional<Error> failed = walker.walk(folder_path)) return *failed;
  if (stop.stop_requested()) return std::vector<ListedFile>{};  // a part would pass for the whole
  if (work_folders) *work_folders = walker.take_work_folders();
  return walker.take();
}

}  // namespace quorvel

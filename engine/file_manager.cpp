#include "engine/file_manager.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "engine/bulk_run.h"
#include "engine/flushes.h"
#include "engine/hashing.h"
#include "engine/listing.h"
#include "engine/naming.h"
#include "engine/oplog.h"
#include "engine/platform/platform.h"
#include "engine/reason.h"

namespace quorvel {
namespace {

struct DigestHash {
  std::size_t operator()(const Md5Digest& d) const noexcept {
    std::size_t h;  // the digest is uniformly spread already: any eight bytes of it will do
    static_assert(sizeof h <= sizeof d);
    __builtin_memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

constexpr StepWords kRenameWords{"Renamed: ", "renaming "};
constexpr StepWords kMoveWords{"Moved: ", "moving "};

// Takes what a cleanup of the work names in folder did into the run: each change that a killed
// run made all but its last step of, and the cleanup finished, is logged as that run would have
// logged it; each put-aside name that does not say which file it holds is reported. Returns how
// many files got a name back, so that a listing taken before is stale when it is not 0.
int take_up(const platform::Cleanup& cleanup, const std::string& folder,
            const std::string& log_file, RunFlushes& flushes, std::vector<std::string>& errors) {
  for (const platform::AsideRecord& r : cleanup.finished) {
    flushes.changed(folder);
    if (r.subfolder.empty()) {
      log_step(log_file, kRenameWords, log_name(r.old_name) + " -> " + log_name(r.new_name),
               flushes, errors);
    } else {
      flushes.changed(platform::join_path(folder, r.subfolder));
      log_step(log_file, kMoveWords, log_name(r.old_name) + " -> " + log_name(r.subfolder) + "/",
               flushes, errors);
    }
  }
  for (const std::string& name : cleanup.left_alone) {
    errors.push_back("Left alone: " + escape_name(name) +
                     ": its name does not say which file it holds or where that file belongs");
  }
  return cleanup.given_back;
}

}  // namespace

FileManager::FileManager() : FileManager("operations.log") {}

FileManager::FileManager(std::string log_file) : log_file(std::move(log_file)) {}

RenameResult FileManager::bulk_rename(const std::string& folder_path, const std::string& pattern,
                                      const std::string& replacement, bool include_subfolders,
                                      std::stop_token stop) {
  RenameResult result;
  int number = 0;
  platform::VolumeMemo volumes;  // what each volume can do, learned once in this run
  RunFlushes flushes(log_file, volumes);
  const auto list = [&]() -> Result<std::vector<ListedFile>> {
    std::vector<std::string> work_folders;
    Result<std::vector<ListedFile>> listed =
        list_files(folder_path, include_subfolders, stop, &work_folders);
    if (!listed || work_folders.empty()) return listed;
    // A run killed in the middle of a rename left work names here. Those whose run is gone are
    // cleared, and a file found under one alone gets its name back, to be listed with the rest.
    int given_back = 0;
    for (const std::string& folder : work_folders) {
      given_back +=
          take_up(platform::clean_work_names(folder), folder, log_file, flushes, result.errors);
    }
    return given_back == 0 ? std::move(listed) : list_files(folder_path, include_subfolders, stop);
  };
  const auto rename_one = [&](const ListedFile& file) -> StepOutcome {
    ++number;  // a skipped or failed file uses up its number too
    std::string new_name;
    try {
      new_name = _apply_naming_pattern(std::string(file.name()), pattern, replacement, number);
    } catch (const std::exception& e) {
      return StepOuterFailure{e.what()};
    }
    const std::string_view old_name = file.name();
    if (new_name == old_name) return StepSkipped{};

    if (const std::optional<std::string_view> refused = platform::refused_name(new_name)) {
      return StepFailed{"Failed to rename " + escape_name(old_name) + ": " + std::string(*refused) +
                        ": " + quote_path(new_name)};
    }
    std::string target(file.folder());
    target += new_name;
    if (platform::exists(target, /*follow_links=*/true, &volumes)) {
      return StepFailed{"Target exists: " + escape_name(new_name)};
    }
    if (std::optional<Error> failed = platform::rename_no_replace(file.path, target, &volumes)) {
      return StepFailed{"Failed to rename " + escape_name(old_name) + ": " + failed->message};
    }
    flushes.changed(file.folder());
    return StepDone{log_name(old_name) + " -> " + log_name(new_name)};
  };
  result.success = run_bulk(log_file, kRenameWords, result.errors, stop, flushes, list, rename_one);
  return result;
}

OrganizeResult FileManager::organize_files(const std::string& source_path, std::stop_token stop) {
  OrganizeResult result;
  platform::VolumeMemo volumes;  // what each volume can do, learned once in this run
  RunFlushes flushes(log_file, volumes);
  // Only regular files, after following links; the list is complete before the first move.
  const auto list = [&]() -> Result<std::vector<std::string>> {
    Result<std::vector<platform::DirEntry>> entries = platform::read_dir(source_path, stop);
    if (!entries) return entries.error();
    // A run killed in the middle of a move left work names here: those whose run is gone are
    // cleared first, and a file found under one alone gets its name back and is listed.
    const auto has_work_name = [](const platform::DirEntry& e) {
      return platform::is_work_name(e.name);
    };
    if (std::any_of(entries->begin(), entries->end(), has_work_name) &&
        take_up(platform::clean_work_names(source_path), source_path, log_file, flushes,
                result.errors) > 0) {
      entries = platform::read_dir(source_path, stop);
      if (!entries) return entries.error();
    }
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (platform::DirEntry& entry : *entries) {
      if (stop.stop_requested()) return std::vector<std::string>{};
      // A source that a move (of this run or another) has put aside to remove it is no file
      // of the user's to sort.
      if (platform::is_work_name(entry.name)) continue;
      bool regular = entry.type == platform::EntryType::Regular;
      if (entry.type == platform::EntryType::Unknown) {
        Result<platform::FileStatus> st =
            platform::status(platform::join_path(source_path, entry.name));
        regular = st && st->kind == platform::FileKind::Regular;
      }
      if (regular) names.push_back(std::move(entry.name));
    }
    return names;
  };
  // A category folder on another volume than the folder receives copies, whose temporaries a
  // killed run may have left there: the first move into it clears those of runs that are gone.
  std::vector<std::string_view> categories_seen;
  std::optional<std::uint64_t> source_device;
  const auto clean_category = [&](std::string_view category, const std::string& category_path) {
    if (std::find(categories_seen.begin(), categories_seen.end(), category) !=
        categories_seen.end()) {
      return;
    }
    categories_seen.push_back(category);
    if (!source_device) {
      Result<platform::FileStatus> st = platform::status(source_path);
      source_device = st ? st->device : 0;
    }
    Result<platform::FileStatus> st = platform::status(category_path);
    if (st && st->device != *source_device) {
      (void)take_up(platform::clean_work_names(category_path), category_path, log_file, flushes,
                    result.errors);
    }
  };
  const auto move_one = [&](const std::string& name) -> StepOutcome {
    const std::string_view category = category_of(name);
    const std::string category_path = platform::join_path(source_path, category);
    const std::string destination = platform::join_path(category_path, name);
    const std::string shown = escape_name(name);

    if (std::optional<Error> failed = platform::create_directories(category_path)) {
      return StepFailed{"Failed to move " + shown + ": " + failed->message};
    }
    clean_category(category, category_path);
    if (platform::exists(destination, /*follow_links=*/false, &volumes)) {
      return StepFailed{"Target exists: " + std::string(category) + "/" + shown};
    }
    if (std::optional<Error> failed = platform::move_no_replace(
            platform::join_path(source_path, name), destination, stop, &volumes)) {
      return StepFailed{"Failed to move " + shown + ": " + failed->message};
    }
    flushes.changed(source_path);
    flushes.changed(category_path);
    return StepDone{log_name(name) + " -> " + std::string(category) + "/"};
  };
  result.moved = run_bulk(log_file, kMoveWords, result.errors, stop, flushes, list, move_one);
  return result;
}

DuplicateResult FileManager::find_duplicates(const std::string& folder_path) {
  DuplicateResult result;
  const auto stop_with = [&result](const std::string& reason) {
    platform::write_standard_output("Error finding duplicates: " + reason + "\n");
    result.error = reason;
  };
  try {
    Result<FileHasher> hasher = FileHasher::create();
    if (!hasher) {
      stop_with(hasher.error().message);
      return result;
    }
    Result<std::vector<ListedFile>> listed = list_files(folder_path, /*deep=*/true);
    if (!listed) {
      stop_with(listed.error().message);
      return result;
    }
    // Each digest maps to the first file met with it; later ones are paired with that file.
    std::unordered_map<Md5Digest, const std::string*, DigestHash> first_with;
    for (const ListedFile& file : *listed) {
      Result<platform::FileStatus> st = platform::status(file.path);
      if (!st || st->kind != platform::FileKind::Regular) continue;  // gone since the listing
      Result<Md5Digest> digest = hasher->digest(file.path);
      if (!digest) {
        stop_with(digest.error().message);
        return result;
      }
      auto [it, first] = first_with.try_emplace(*digest, &file.path);
      if (first) continue;
      Result<platform::FileStatus> now = platform::status(file.path);
      if (!now) {
        stop_with(now.error().message);
        return result;
      }
      result.duplicates.push_back({*it->second, file.path, now->size});
    }
  } catch (const std::exception& e) {  // memory ran out: what was found so far stands
    stop_with(e.what());
  }
  return result;
}

std::string FileManager::_apply_naming_pattern(const std::string& file_name,
                                               const std::string& pattern,
                                               const std::string& replacement,
                                               int sequence_num) const {
  // The date is read anew for every name, so a run that passes midnight follows the clock.
  // Only the date patterns show it; the others leave the clock (a time-zone conversion per
  // file) alone.
  const std::optional<Pattern> chosen = find_pattern(pattern);
  const bool dated = chosen && uses_date(*chosen);
  return apply_naming_pattern(file_name, chosen, replacement, sequence_num,
                              dated ? format_date(platform::local_now()) : std::string());
}

std::string FileManager::_get_target_folder(const std::string& file_path) const {
  return std::string(category_of(file_path));
}

std::string FileManager::_get_file_hash(const std::string& file_path) const {
  Result<FileHasher> hasher = FileHasher::create();
  if (!hasher) throw std::runtime_error(hasher.error().message);
  Result<Md5Digest> digest = hasher->digest(file_path);
  if (!digest) throw std::runtime_error(digest.error().message);
  return to_hex(*digest);
}

void FileManager::_log(const std::string& message) const {
  if (std::optional<Error> failed = append_log_line(log_file, message)) {
    throw LogError(failed->message);
  }
}

}  // namespace quorvel

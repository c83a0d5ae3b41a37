#include "tests/reliability/exactly_once.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/reliability/harness.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

// The engine's work names all begin so: a file put aside to be removed or given back
// (".quorvel-remove-"), and a copy's named temporary (".quorvel-move-").
constexpr std::string_view kWorkPrefix = ".quorvel-";

bool is_work_name(const std::string& rel) {
  return fs::path(rel).filename().string().starts_with(kWorkPrefix);
}

struct Extension {
  const char* ext;
  const char* category;
};
constexpr Extension kExtensions[] = {
    {".jpg", "images"},   {".txt", "documents"}, {".mp3", "audio"},
    {".zip", "archives"}, {".mp4", "videos"},    {".dat", "others"},
};

std::string join(const std::vector<std::string>& places) {
  std::string out;
  for (const std::string& p : places) out += (out.empty() ? "" : " and ") + p;
  return out;
}

// Where each original stands: under the user's names, and under work names.
struct Standing {
  std::vector<const FoundFile*> named;
  std::vector<const FoundFile*> aside;
  bool at(const std::string& rel) const {
    return std::any_of(named.begin(), named.end(),
                       [&](const FoundFile* f) { return f->rel == rel; });
  }
};

// A log line as a fault tells it: a run of zero bytes (a tail whose size reached the disk
// before its bytes did) as its length alone.
std::string shown(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t end = line.find_first_not_of('\0', i);
    const std::size_t zeros = (end == std::string::npos ? line.size() : end) - i;
    if (zeros > 0) {
      out += "<" + std::to_string(zeros) + " zero bytes>";
      i += zeros;
    } else {
      out += line[i++];
    }
  }
  return out;
}

// Whether line, the log's last and unended, is what a power cut leaves at the end of a log for
// the next run that logs to take back: a run of zero bytes where the size of the last lines
// reached the disk before their bytes did, perhaps after the start of a line.
bool is_cut_tail(const std::string& line) {
  const std::size_t end = line.find_last_not_of('\0');
  if (end == line.size() - 1) return false;  // no zero bytes at its end
  const std::string head = end == std::string::npos ? "" : line.substr(0, end + 1);
  constexpr std::string_view kStamp = "dddd-dd-ddTdd:dd:dd";
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\0') return false;
    if (i < kStamp.size() && (kStamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(head[i]))
                                               : head[i] != kStamp[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<Original> lay_out_originals(const std::string& folder, bool rename, int count,
                                        std::uint64_t key, std::size_t size_limit) {
  std::vector<Original> files;
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    const Extension& e = kExtensions[static_cast<std::size_t>(i) % std::size(kExtensions)];
    Original o;
    if (rename) {
      o.from = "src_" + std::to_string(i) + ".txt";
      o.to = "dst_" + std::to_string(i) + ".txt";
    } else {
      o.from = "file_" + std::to_string(i) + e.ext;
      o.to = std::string(e.category) + "/" + o.from;
    }
    const std::uint64_t id = key * 1000 + static_cast<std::uint64_t>(i);
    const std::string content = make_content(id, 1 + (id * 7919) % size_limit);
    o.print = fingerprint(content);
    write_file(folder + "/" + o.from, content);
    files.push_back(std::move(o));
  }
  return files;
}

std::vector<std::string> census_faults(const std::string& folder,
                                       const std::vector<Original>& files,
                                       const std::string& log_path, Moment moment) {
  std::vector<std::string> faults;
  const std::vector<FoundFile> found = census(folder);
  std::map<std::uint64_t, const Original*> by_print;
  for (const Original& o : files) by_print[o.print] = &o;
  std::map<const Original*, Standing> standing;
  for (const FoundFile& f : found) {
    const auto it = by_print.find(f.print);
    if (is_work_name(f.rel)) {
      if (moment == Moment::Settled) faults.push_back("a work name is left: " + f.rel);
      if (it != by_print.end()) standing[it->second].aside.push_back(&f);
      continue;
    }
    if (it == by_print.end()) {
      faults.push_back("no original's bytes under a user's name (cut short?): " + f.rel);
    } else if (f.rel != it->second->from && f.rel != it->second->to) {
      faults.push_back(it->second->from + " stands at a place of no one's choosing: " + f.rel);
    } else {
      standing[it->second].named.push_back(&f);
    }
  }
  for (const Original& o : files) {
    const Standing& s = standing[&o];
    if (s.named.empty() && s.aside.empty()) {
      faults.push_back("lost: " + o.from + " (its bytes are nowhere)");
      continue;
    }
    if (moment == Moment::Crashed) continue;
    std::vector<std::string> places;
    std::set<std::pair<std::uint64_t, std::uint64_t>> inodes;
    for (const FoundFile* f : s.named) {
      places.push_back(f->rel);
      inodes.insert({f->device, f->inode});
    }
    for (const FoundFile* f : s.aside) {
      places.push_back(f->rel);
      inodes.insert({f->device, f->inode});
    }
    if (places.size() > 1) {
      faults.push_back(o.from +
                       (inodes.size() == 1 ? " under two names of one file: "
                                           : " in two places, as two copies: ") +
                       join(places));
    } else if (s.named.empty()) {
      faults.push_back(o.from + " stands under a work name alone: " + places.front());
    } else if (!s.at(o.to)) {
      faults.push_back(o.from + " is not at its new place " + o.to + " but at " + places.front());
    } else if (s.named.front()->links != 1) {
      faults.push_back(o.to + " has " + std::to_string(s.named.front()->links) +
                       " names (another is outside the folder)");
    }
  }

  // Every line of the log is whole and true: the file it names stands at its new place, and
  // no longer at its old one.
  LogReport log = check_log(log_path);
  // Right after a crash the log may end in what the next run that logs takes back.
  if (moment == Moment::Crashed && !log.ends_whole && !log.malformed.empty() &&
      is_cut_tail(log.malformed.back())) {
    log.malformed.pop_back();
    log.ends_whole = true;
  }
  for (const std::string& m : log.malformed) faults.push_back("a malformed log line: " + shown(m));
  if (!log.ends_whole) faults.push_back("the log ends inside a line");
  for (const std::string& m : log.messages) {
    const bool renamed = m.starts_with("Renamed: "), moved = m.starts_with("Moved: ");
    if (!renamed && !moved) continue;  // an "ERROR: " line claims no change
    const std::size_t start = renamed ? 9 : 7, arrow = m.find(" -> ");
    const std::string from = m.substr(start, arrow - start), to = m.substr(arrow + 4);
    const auto o = std::find_if(files.begin(), files.end(), [&](const Original& f) {
      return f.from == from && f.to == (renamed ? to : to + from);
    });
    if (o == files.end()) {
      faults.push_back("a log line for no file of the folder: " + m);
      continue;
    }
    const Standing& s = standing[&*o];
    if (!s.at(o->to) || s.at(o->from)) {
      std::vector<std::string> places;
      for (const FoundFile* f : s.named) places.push_back(f->rel);
      for (const FoundFile* f : s.aside) places.push_back(f->rel);
      faults.push_back("the log says \"" + m + "\", but the file stands at " +
                       (places.empty() ? std::string("no place") : join(places)));
    }
  }
  return faults;
}

int count_at_new_places(const std::string& folder, const std::vector<Original>& files) {
  std::map<std::uint64_t, Standing> by_print;
  const std::vector<FoundFile> found = census(folder);
  for (const FoundFile& f : found) {
    if (!is_work_name(f.rel)) by_print[f.print].named.push_back(&f);
  }
  return static_cast<int>(std::count_if(files.begin(), files.end(), [&](const Original& o) {
    const Standing& s = by_print[o.print];
    return s.at(o.to) && !s.at(o.from);
  }));
}

std::vector<Step> traced_steps(const std::string& trace_path,
                               const std::vector<std::pair<std::string, std::string>>& places) {
  static const std::set<std::string> kStepCalls = {
      "rename", "renameat", "renameat2", "link",      "linkat",
      "unlink", "unlinkat", "fsync",     "fdatasync",
  };
  std::vector<Step> steps;
  std::map<std::string, int> seen;
  std::ifstream in(trace_path);
  for (std::string line; std::getline(in, line);) {
    const std::string call = line.substr(0, line.find(' '));
    if (!kStepCalls.count(call)) continue;
    for (const auto& [path, short_name] : places) {
      for (std::size_t at; (at = line.find(path)) != std::string::npos;) {
        line.replace(at, path.size(), short_name);
      }
    }
    steps.push_back({call, ++seen[call], line});
  }
  return steps;
}

}  // namespace quorvel::reliability

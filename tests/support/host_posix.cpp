/*
 * Supplies the POSIX answers to what tests ask of their host: temporary folders, path and log
 * text, folders linked in cycles, expected error texts and a folder with a chosen listing order.
 * The free functions keep no state between calls. Error texts are built by reasons_for on top of
 * head(), and reason_for takes its first entry, so both give the same wording. OrderedFolder owns
 * a tmpfs mount through Impl, which lasts as long as the object.
 */
#include "tests/support/host.h"

#include <stdlib.h>  // mkdtemp

#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "engine/reason.h"
#include "tests/support/system.h"

namespace fs = std::filesystem;

namespace quorvel::testing {

std::string make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "quorvel-test-XXXXXX").string();
  // mkdtemp writes the drawn name over the six X's in place, so pattern itself is the new folder's
  // path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void remove_temp_folder(const std::string& path) {
  std::error_code ec;
  // Tests may leave folders without write or search rights; give them back before removing.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // is_directory follows links, so without the second test the rights of a link's target would
    // change, perhaps outside this tree. The iterator enters a folder only at the next increment,
    // after its rights are back.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path, ec);
}

// Names on Linux are bytes, and so are these paths.
fs::path fs_path(std::string_view path) { return fs::path(std::string(path)); }
std::string utf8_of(const fs::path& path) { return path.string(); }

bool system_holds_name(std::string_view /*name*/) { return true; }

bool make_linked_folders(const std::string& root, std::string& why) {
  std::error_code ec;
  for (int i = 1; i <= 9 && !ec; ++i) {
    const fs::path folder = fs::path(root) / ("d" + std::to_string(i));
    fs::create_directories(folder, ec);
    if (!ec) std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << i;
    for (int j = 1; j <= 9 && !ec; ++j) {
      if (j != i) {
        // A relative target is resolved from the folder that holds the link: d1/l2 leads to ../d2,
        // which is d2 beside d1. Each folder gets eight links, none to itself.
        fs::create_directory_symlink("../d" + std::to_string(j), folder / ("l" + std::to_string(j)),
                                     ec);
      }
    }
  }
  if (ec) why = "cannot make the linked folders: " + ec.message();
  return !ec;
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string_view log_line_end() { return "\n"; }
std::string log_text_to_utf8(std::string_view bytes) { return std::string(bytes); }

bool is_failure(const std::optional<Error>& e, const SysFailure& f) {
  return e && e->is_errno(f.linux_errno);
}

namespace {
std::string head(int err) {
  char buf[256];
  // This variant may return a text of its own and leave buf untouched, so only the returned
  // pointer counts.
  std::string text = ::strerror_r(err, buf, sizeof buf);  // the GNU strerror_r
  while (!text.empty() && std::strchr(". \r\n", text.back()) != nullptr) text.pop_back();
  // For err 2 this gives "[Errno 2] No such file or directory: ", ready for the quoted path.
  return "[Errno " + std::to_string(err) + "] " + text + ": ";
}
}  // namespace

std::vector<std::string> reasons_for(const SysFailure& f, std::string_view path) {
  return {head(f.linux_errno) + quote_path(path)};
}
std::vector<std::string> reasons_for(const SysFailure& f, std::string_view from,
                                     std::string_view to) {
  return {head(f.linux_errno) + quote_path(from) + " -> " + quote_path(to)};
}
std::string reason_for(const SysFailure& f, std::string_view path) {
  return reasons_for(f, path).front();
}
std::string reason_for(const SysFailure& f, std::string_view from, std::string_view to) {
  return reasons_for(f, from, to).front();
}

struct OrderedFolder::Impl {
  // The mount gets 1 MiB, which bounds what a test can put in it.
  explicit Impl(const std::string& where) : mount(where, 1 << 20) {}
  TmpfsMount mount;
};

OrderedFolder::OrderedFolder(const std::string& where) : impl_(std::make_unique<Impl>(where)) {}
OrderedFolder::~OrderedFolder() = default;
bool OrderedFolder::ok() const { return impl_->mount.ok(); }
const std::string& OrderedFolder::why() const { return impl_->mount.why(); }
const std::string& OrderedFolder::path() const { return impl_->mount.path(); }
bool OrderedFolder::make_files(const std::string& folder,
                               const std::vector<std::string>& names) const {
  return make_files_in_listing_order(folder, names);
}

}  // namespace quorvel::testing

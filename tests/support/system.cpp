#include "tests/support/system.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

namespace fs = std::filesystem;

namespace quorvel::testing {

TmpfsMount::TmpfsMount(const std::string& where, std::size_t size_bytes, bool read_only)
    : where_(where) {
  std::error_code ec;
  fs::create_directories(where_, ec);
  if (::geteuid() != 0) {
    why_ = "mounting a tmpfs needs root";
    return;
  }
  const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0777";
  if (::mount("tmpfs", where_.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

bool TmpfsMount::remount(bool read_only) {
  const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return ::mount("tmpfs", where_.c_str(), "tmpfs", flags, nullptr) == 0;
}

OrdinaryUser::OrdinaryUser() {
  if (::geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setegid(kNobody) != 0) {
      why_ = std::string("cannot act as the user nobody: ") + std::strerror(errno);
      return;
    }
    if (::seteuid(kNobody) != 0) {
      why_ = std::string("cannot act as the user nobody: ") + std::strerror(errno);
      (void)::setegid(0);
      return;
    }
    switched_ = true;
  }
  // Tests name their files by full paths: every folder above the test's must let us through.
  const fs::path cwd = fs::current_path();
  if (::faccessat(AT_FDCWD, cwd.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
    why_ = "an ordinary user cannot reach " + cwd.string() + " (a folder above it is closed)";
    switch_back();
    return;
  }
  ok_ = true;
}

void OrdinaryUser::switch_back() {
  if (std::exchange(switched_, false)) {
    (void)::seteuid(0);
    (void)::setegid(0);
  }
}

OrdinaryUser::~OrdinaryUser() { switch_back(); }

void open_to_all(const std::string& path) {
  ::chmod(path.c_str(), 0777);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      ::chmod(it->path().c_str(), 0777);
    else if (!it->is_symlink(ec))
      ::chmod(it->path().c_str(), 0666);
  }
}

bool set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

std::string get_xattr(const std::string& path, const std::string& name) {
  char buf[256];
  const ssize_t n = ::getxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? "<missing>" : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace quorvel::testing

namespace quorvel::testing {

bool make_files_in_listing_order(const std::string& folder, const std::vector<std::string>& names) {
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::ofstream(folder + "/" + *it).put('x');
  }
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(folder)) listed.push_back(e.path().filename());
  return listed == names;
}

}  // namespace quorvel::testing

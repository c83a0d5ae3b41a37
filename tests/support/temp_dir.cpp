#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvel::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quorvel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without write or search rights; give them back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void TempDirTest::SetUp() {
  old_cwd_ = fs::current_path().string();
  fs::current_path(root());
}

void TempDirTest::TearDown() { fs::current_path(old_cwd_); }

void TempDirTest::make_file(const std::string& rel, const std::string& content) const {
  fs::path p = path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void TempDirTest::make_dir(const std::string& rel) const { fs::create_directories(path(rel)); }

void TempDirTest::make_symlink(const std::string& target, const std::string& rel) const {
  fs::create_symlink(target, path(rel));
}

std::string TempDirTest::read(const std::string& rel) const {
  std::ifstream in(path(rel), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + rel);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDirTest::exists(const std::string& rel) const {
  std::error_code ec;
  return fs::symlink_status(path(rel), ec).type() != fs::file_type::not_found && !ec;
}

std::vector<std::string> TempDirTest::names(const std::string& rel) const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(rel.empty() ? root() : path(rel)))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> TempDirTest::tree(const std::string& rel) const {
  fs::path base = rel.empty() ? root() : path(rel);
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    std::string r = fs::relative(e.path(), base).string();
    if (e.is_directory() && !e.is_symlink()) r += "/";
    out.push_back(r);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> TempDirTest::log_lines() const {
  std::vector<std::string> out;
  std::ifstream in(path("operations.log"), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.empty()) return out;
  EXPECT_EQ(all.back(), '\n') << "the log's last line is not ended";
  std::istringstream s(all);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

bool is_log_timestamp(const std::string& stamp) {
  static const std::regex kStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
  return std::regex_match(stamp, kStamp) && stamp.substr(stamp.size() - 7) != ".000000";
}

std::vector<std::string> TempDirTest::log_messages() const {
  std::vector<std::string> out;
  for (const std::string& line : log_lines()) {
    std::size_t colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    if (colon == std::string::npos) continue;
    EXPECT_TRUE(is_log_timestamp(line.substr(0, colon))) << line;
    out.push_back(line.substr(colon + 2));
  }
  return out;
}

}  // namespace quorvel::testing

/*
 * Gives each test a folder of its own as the working directory, with helpers that write, list and
 * read back what is in it. SetUp moves the process into the folder, and TearDown moves it back
 * before dir_ is destroyed and the folder removed. Relative names go through path(), which makes
 * each "/" the platform's separator. log_messages builds on log_lines, and both report a malformed
 * log as a test failure without stopping the test.
 */
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "engine/platform/path_rules.h"
#include "tests/support/host.h"

namespace fs = std::filesystem;

namespace quorvel::testing {

std::string native(std::string rel) {
  std::replace(rel.begin(), rel.end(), '/', platform::kSeparator);
  return rel;
}

TempDir::TempDir() : path_(make_temp_folder()) {}

TempDir::~TempDir() { remove_temp_folder(path_); }

std::string TempDir::operator/(const std::string& rel) const {
  return path_ + platform::kSeparator + native(rel);
}

void TempDirTest::SetUp() {
  old_cwd_ = utf8_of(fs::current_path());
  fs::current_path(fs_path(root()));
}

// Has to happen before dir_ goes, since Windows refuses to remove a folder that is a process's
// current directory.
void TempDirTest::TearDown() { fs::current_path(fs_path(old_cwd_)); }

void TempDirTest::make_file(const std::string& rel, const std::string& content) const {
  fs::path p = fs_path(path(rel));
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path(rel));
}

void TempDirTest::make_dir(const std::string& rel) const {
  fs::create_directories(fs_path(path(rel)));
}

void TempDirTest::make_symlink(const std::string& target, const std::string& rel) const {
  fs::create_symlink(fs_path(target), fs_path(path(rel)));
}

std::string TempDirTest::read(const std::string& rel) const {
  std::ifstream in(fs_path(path(rel)), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + rel);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDirTest::exists(const std::string& rel) const {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link counts even when its target is gone.
  return fs::symlink_status(fs_path(path(rel)), ec).type() != fs::file_type::not_found && !ec;
}

std::vector<std::string> TempDirTest::names(const std::string& rel) const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs_path(rel.empty() ? root() : path(rel))))
    out.push_back(utf8_of(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> TempDirTest::tree(const std::string& rel) const {
  fs::path base = fs_path(rel.empty() ? root() : path(rel));
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    const std::u8string generic = fs::relative(e.path(), base).generic_u8string();
    std::string r(reinterpret_cast<const char*>(generic.data()), generic.size());
    // is_directory follows links, hence the second test: a link to a folder gets no trailing
    // slash.
    if (e.is_directory() && !e.is_symlink()) r += "/";
    out.push_back(r);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> TempDirTest::log_lines() const {
  std::vector<std::string> out;
  std::ifstream in(fs_path(path("operations.log")), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return out;
  const std::string all = log_text_to_utf8(bytes);
  const std::string_view end = log_line_end();
  EXPECT_TRUE(all.ends_with(end)) << "the log's last line is not ended by the platform's line end";
  // With "\r\n" as the end, "a\r\nb\r\n" gives "a" from 0 and "b" from 3; pos is then 6, the size,
  // so no empty last line is added.
  for (std::size_t pos = 0; pos < all.size();) {
    std::size_t next = all.find(end, pos);
    if (next == std::string::npos) next = all.size();
    std::string line = all.substr(pos, next - pos);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "a line end other than the platform's";
    out.push_back(std::move(line));
    pos = next + end.size();
  }
  return out;
}

bool is_log_timestamp(const std::string& stamp) {
  static const std::regex kStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
  // A whole second must come without a fraction: "2024-01-02T03:04:05" passes, and the same with
  // ".000000" fails. The match runs first because it guarantees the seven characters that substr
  // counts back.
  return std::regex_match(stamp, kStamp) && stamp.substr(stamp.size() - 7) != ".000000";
}

std::vector<std::string> TempDirTest::log_messages() const {
  std::vector<std::string> out;
  for (const std::string& line : log_lines()) {
    // Colons inside the stamp have no blank after them, so the first ": " ends it: in
    // "2024-01-02T03:04:05: x" it is at 19 and the message starts at 21.
    std::size_t colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    if (colon == std::string::npos) continue;
    EXPECT_TRUE(is_log_timestamp(line.substr(0, colon))) << line;
    out.push_back(line.substr(colon + 2));
  }
  return out;
}

}  // namespace quorvel::testing

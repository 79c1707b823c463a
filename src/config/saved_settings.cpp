#include "config/saved_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "config/settings.hpp"

namespace depthwarden::config {

std::optional<std::filesystem::path> SavedSettings::config_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const std::string_view value(home);
  // Not valid UTF-8: no settings file at all.
  try {
    (void)nlohmann::json(std::string(value)).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::filesystem::path(value) / ".config" / "quorvane" / "depthwarden-tui.json";
}

namespace {

using Json = nlohmann::ordered_json;

// Rejects a key given twice in any object of the document, and remembers why the parse stopped.
class DuplicateKeyCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (keys_.back().insert(k).second) return true;
    duplicate_ = k;
    return false;  // stops the parse
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error_at_ = position;
    return false;
  }

  // Why the text is not JSON with unique keys, once the parse failed.
  std::string reason(std::string_view text) const {
    // The key came from the parser, so it is valid UTF-8; dump() quotes and escapes it.
    if (duplicate_) return nlohmann::json(*duplicate_).dump() + " is given twice";
    const std::string_view before = text.substr(0, std::min(error_at_, text.size()));
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto line_start = before.rfind('\n');
    const auto column = line_start == std::string_view::npos ? error_at_ : error_at_ - line_start - 1;
    return "not valid JSON (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
  }

 private:
  std::vector<std::set<std::string>> keys_;
  std::optional<std::string> duplicate_;
  std::size_t error_at_ = 0;  // byte position of the syntax error
};

}  // namespace

std::string SavedSettings::to_json() const {
  Json j = Json::object();
  for (const SettingRow* row : settings_in_file_order()) j[std::string(row->key)] = row->to_file(*this);
  return j.dump(2);
}

std::optional<SavedSettings> SavedSettings::from_json(std::string_view text, std::string* why) {
  const auto invalid = [why](std::string reason) -> std::optional<SavedSettings> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return invalid("the file is empty");
  DuplicateKeyCheck check;
  if (!nlohmann::json::sax_parse(text, &check)) return invalid(check.reason(text));
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception&) {
    return invalid("not valid JSON");
  }
  if (!j.is_object()) return invalid("not a JSON object");
  SavedSettings s;
  for (const SettingRow* row : settings_in_file_order()) {
    const auto it = j.find(std::string(row->key));
    if (it == j.end() || it->is_null()) continue;
    if (!row->from_file(*it, s)) {
      return invalid("\"" + std::string(row->key) + "\" is not " + std::string(row->file_type));
    }
  }
  return s;
}

namespace {

// The whole file as text; the error when it cannot be opened or read.
std::error_code read_file(const std::filesystem::path& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  char buf[4096];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

SavedSettingsRead SavedSettings::read() {
  SavedSettingsRead result;
  const auto path = config_path();
  if (!path) return result;
  std::string text;
  if (const std::error_code ec = read_file(*path, text)) {
    // No file at all is the usual first start, not a problem.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return result;
    result.found = true;
    result.problem = ec.message();
    return result;
  }
  result.found = true;
  if (auto settings = from_json(text, &result.problem)) result.settings = std::move(*settings);
  return result;
}

SavedSettings SavedSettings::load() {
  return read().settings;
}

std::optional<std::string> SavedSettings::read_back_problem() const {
  if (!config_path()) return std::nullopt;  // nothing was written
  const SavedSettingsRead back = read();
  if (!back.problem.empty()) return "the saved file cannot be read back: " + back.problem;
  if (!back.found) return "the file is missing after writing";
  if (back.settings != *this) return "the file reads back with other values";
  return std::nullopt;
}

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Writes the whole text to fd; false with errno set on failure.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::error_code SavedSettings::save() const {
  const auto path = config_path();
  if (!path) return {};
  std::error_code ec;
  // Replace the file a symlink points to, never the link itself.
  std::filesystem::path target = *path;
  if (std::filesystem::is_symlink(target, ec)) {
    target = std::filesystem::weakly_canonical(target, ec);
    if (ec) return ec;
  }
  const auto dir = target.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec;
  }
  std::string text;
  try {
    text = to_json();
  } catch (const std::exception&) {
    return std::make_error_code(std::errc::io_error);
  }
  // An existing file keeps its permission bits; a new one is private to its owner.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // Write a temporary file beside the target and rename it over, so a crash or a full disk
  // never leaves a truncated settings file.
  std::string temp = target.string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return last_error();
  auto fail = [&](std::error_code err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (::fchmod(fd, mode) != 0) return fail(last_error());
  if (!write_all(fd, text) || ::fsync(fd) != 0) return fail(last_error());
  if (::close(fd) != 0) {
    const auto err = last_error();
    ::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto err = last_error();
    ::unlink(temp.c_str());
    return err;
  }
  return {};
}

void SavedSettings::apply_to(Args& args) const {
  for (const auto& row : k_setting_fields) row.apply(*this, args);
}

std::string SavedSettings::override_warning(const Args& command_line) const {
  std::string text;
  for (const auto& row : k_setting_fields) {
    const std::string phrase = row.override_phrase(*this, command_line);
    if (phrase.empty()) continue;
    text += text.empty() ? "Settings file sets " : ", ";
    text += phrase;
  }
  return text;
}

std::optional<std::pair<SettingField, std::string>> SavedSettings::url_problem() const {
  for (const auto& row : k_setting_fields) {
    if (!refused_everywhere(row)) continue;
    const auto value = row.saved_text(*this);
    if (!value) continue;
    if (auto why = row.check(*value)) return std::pair{row.field, std::move(*why)};
  }
  return std::nullopt;
}

}  // namespace depthwarden::config

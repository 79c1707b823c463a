#include "app/logging.hpp"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "log/log.hpp"

namespace depthwarden::logging {
namespace {

constexpr mode_t k_owner_only = S_IRUSR | S_IWUSR;

std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}

[[noreturn]] void fail_open(const std::string& path, const std::string& reason) {
  throw std::runtime_error("Failed to open log file " + path + ": " + reason);
}

[[noreturn]] void refuse(const std::string& path, int fd, const std::string& why) {
  if (fd >= 0) ::close(fd);
  throw std::runtime_error(
      "Refusing the log file " + path + ": " + why +
      " in a folder every user can write; remove it or choose another file with --log-file");
}

// Writes each formatted record with one write call into the file set_up opened. The file is never
// opened again by name, so the file that was checked is the file that is written.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, at, left);
      if (n < 0 && errno == EINTR) continue;
      // A full or failing disk loses log lines; nothing may go to the terminal the screen owns.
      if (n <= 0) return;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

}  // namespace

int open_log_file(const std::string& path, LogPath trust) {
  if (trust == LogPath::Given) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, k_owner_only);
    if (fd < 0) fail_open(path, errno_text());
    return fd;
  }
  // Not truncated before it is known to be ours; O_NONBLOCK keeps a planted FIFO from blocking the open.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, k_owner_only);
  if (fd < 0 && errno == ELOOP) refuse(path, -1, "it is a symbolic link");
  if (fd < 0) fail_open(path, errno_text());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const std::string reason = errno_text();
    ::close(fd);
    fail_open(path, reason);
  }
  if (!S_ISREG(info.st_mode)) refuse(path, fd, "it is not a plain file");
  if (info.st_uid != ::geteuid()) {
    refuse(path, fd, "it belongs to another user (uid " + std::to_string(info.st_uid) + ")");
  }
  if (::fchmod(fd, k_owner_only) != 0 || ::ftruncate(fd, 0) != 0) {
    const std::string reason = errno_text();
    ::close(fd);
    fail_open(path, reason);
  }
  return fd;
}

void set_up(const std::string& log_file, std::string_view log_level, LogPath trust) {
  // Create or empty the file first: a bad level must still leave an empty log behind.
  auto sink = std::make_shared<FileSink>(open_log_file(log_file, trust));

  log::Filter filter;
  if (const char* env = std::getenv(k_filter_env)) filter.add_all_valid(env);
  std::string error;
  const auto own = log::Filter::parse("depthwarden=" + std::string(log_level), &error);
  if (!own) throw std::runtime_error(error);
  filter.add(*own);
  log::install(std::move(sink), std::move(filter));
}

}  // namespace depthwarden::logging

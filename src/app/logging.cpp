#include "app/logging.hpp"

#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "log/log.hpp"

namespace depthwarden::logging {

void set_up(const std::string& log_file, std::string_view log_level) {
  // Create or empty the file first: a bad level must still leave an empty log behind.
  const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const std::error_code ec(errno, std::generic_category());
    throw std::runtime_error("Failed to open log file " + log_file + ": " + ec.message());
  }
  ::close(fd);

  log::Filter filter;
  if (const char* env = std::getenv(k_filter_env)) filter.add_all_valid(env);
  std::string error;
  const auto own = log::Filter::parse("depthwarden=" + std::string(log_level), &error);
  if (!own) throw std::runtime_error(error);
  filter.add(*own);

  std::shared_ptr<spdlog::sinks::sink> sink;
  try {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file, false);
  } catch (const std::exception& e) {
    throw std::runtime_error("Failed to open log file " + log_file + ": " + e.what());
  }
  log::install(std::move(sink), std::move(filter));
}

}  // namespace depthwarden::logging

// Opening the log file: its mode, and what the shared default path refuses.
#include "app/logging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "shell.hpp"

namespace depthwarden::logging {
namespace {

namespace fs = std::filesystem;
using depthwarden::testing::read_text;

// Gives each test an empty folder of its own and the helpers that open a log file in it and read
// back its mode.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("dw-logfile-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and a later process can get the same id, so
    // leftovers go first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Opens, writes one line through the descriptor and closes; the error text when refused.
  std::string open_and_write(const std::string& file, LogPath trust) {
    try {
      const int fd = open_log_file(file, trust);
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this helper returns
      // a string.
      EXPECT_EQ(::write(fd, "line\n", 5), 5);
      ::close(fd);
      // An empty string means opened and written, so one comparison covers both success and the
      // exact refusal text.
      return {};
    } catch (const std::runtime_error& error) {
      return error.what();
    }
  }

  static mode_t mode_of(const std::string& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    // The mask drops the file type bits, so a regular file with mode 0600 compares equal to 0600.
    return info.st_mode & 0777;
  }

  fs::path dir_;
};

TEST_F(LogFileTest, IsCreatedForItsOwnerOnlyAndEmptiedAtEveryOpen) {
  for (const LogPath trust : {LogPath::Given, LogPath::Shared}) {
    const std::string file = path(trust == LogPath::Given ? "given.log" : "shared.log");
    EXPECT_EQ(open_and_write(file, trust), "");
    EXPECT_EQ(mode_of(file), 0600u);
    // The file already holds "line\n" from the first open; appending to it would give
    // "line\nline\n".
    EXPECT_EQ(open_and_write(file, trust), "");
    EXPECT_EQ(read_text(file), "line\n") << "not emptied";
  }
  // An existing file at the shared path is made private too; a given one keeps the mode its owner chose.
  for (const LogPath trust : {LogPath::Given, LogPath::Shared}) {
    const std::string file = path("old.log");
    std::ofstream(file) << "old\n";
    // Sets the starting mode explicitly, since the one ofstream creates depends on the umask. Both
    // rounds use the same file, so this also resets it for the second.
    fs::permissions(file, fs::perms(0644));
    EXPECT_EQ(open_and_write(file, trust), "");
    EXPECT_EQ(mode_of(file), trust == LogPath::Shared ? 0600u : 0644u);
    EXPECT_EQ(read_text(file), "line\n");
  }
}

TEST_F(LogFileTest, TheSharedPathRefusesALinkAndWhatIsNotAPlainFile) {
  const std::string target = path("target");
  std::ofstream(target) << "someone else's\n";
  const std::string link = path("link.log");
  fs::create_symlink(target, link);
  const std::string folder = path("folder.log");
  fs::create_directory(folder);
  const std::string fifo = path("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(open_and_write(link, LogPath::Shared),
            "Refusing the log file " + link +
                ": it is a symbolic link in a folder every user can write; remove it or choose another file "
                "with --log-file");
  // The refusal has to come before anything is emptied: an open that followed the link and
  // truncated would have cleared the target.
  EXPECT_EQ(read_text(target), "someone else's\n");
  EXPECT_NE(open_and_write(fifo, LogPath::Shared), "");  // refused at once, never waits for a reader
  // Only the start of the message and the path are compared; the reason after them is left open.
  EXPECT_NE(open_and_write(folder, LogPath::Shared).find("Failed to open log file " + folder),
            std::string::npos);

  // A path the user gave is followed.
  EXPECT_EQ(open_and_write(link, LogPath::Given), "");
  // The write went through the link and replaced the target's old text.
  EXPECT_EQ(read_text(target), "line\n");
}

TEST_F(LogFileTest, TheSharedPathRefusesAFileOfAnotherUser) {
  // Changing a file's owner takes privileges an ordinary user lacks, so the test is skipped
  // without them.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string file = path("foreign.log");
  std::ofstream(file) << "theirs\n";
  // The refusal below has to name this same uid.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(open_and_write(file, LogPath::Shared),
            "Refusing the log file " + file +
                ": it belongs to another user (uid 65534) in a folder every user can write; remove it or "
                "choose another file with --log-file");
  // The owner is checked before the file is emptied, so its content survives the refusal.
  EXPECT_EQ(read_text(file), "theirs\n");
  EXPECT_EQ(open_and_write(file, LogPath::Given), "");
  EXPECT_EQ(read_text(file), "line\n");
}

}  // namespace
}  // namespace depthwarden::logging

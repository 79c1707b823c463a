// The program's start-up as a process: exit statuses, stderr, the log file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "record/file_writer.hpp"
#include "record/seek_index.hpp"
#include "shell.hpp"

namespace {

namespace fs = std::filesystem;
using depthwarden::testing::read_text;

// What one finished run left behind. A status of -1 means the process did not exit by itself, for
// example because a signal ended it.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dw-program-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // This folder becomes the child's HOME, so settings saved by the user who runs the tests play
    // no part; tests that need saved settings write them below it.
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the real program with HOME in the test folder and stdin, stdout and stderr redirected.
  Result run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             const std::string& program_name = "depthwarden-tui") {
    const std::string out_path = (dir_ / "out").string(), err_path = (dir_ / "err").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      ::unsetenv("DEPTHWARDEN_LOG");
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/" + program_name;
      std::vector<char*> argv{program.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    Result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_text(out_path);
    r.err = read_text(err_path);
    return r;
  }
  // Runs the real program on a pseudo-terminal (its standard input and output), stderr to a file; `out`
  // is what it wrote on the terminal. For start-up paths that must get past the terminal check.
  // Variables in `unset` are taken out of the environment.
  Result run_on_terminal(std::vector<std::string> args, std::map<std::string, std::string> env,
                         const std::vector<std::string>& unset = {}) {
    const std::string err_path = (dir_ / "err").string();
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      ::unsetenv("DEPTHWARDEN_LOG");
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      for (const auto& name : unset) ::unsetenv(name.c_str());
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui";
      std::vector<char*> argv{program.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    Result r;
    char chunk[4096];
    for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;)
      r.out.append(chunk, static_cast<std::size_t>(n));
    ::close(master);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.err = read_text(err_path);
    return r;
  }
  // Runs the real program with its standard error on a pseudo-terminal (what it wrote there is `err`),
  // stdin from /dev/null and stdout to a file: the export's progress bar is drawn on standard error.
  Result run_with_terminal_stderr(std::vector<std::string> args) {
    const std::string out_path = (dir_ / "out").string();
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      std::string program = std::string(DEPTHWARDEN_BIN_DIR) + "/depthwarden-tui";
      std::vector<char*> argv{program.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    Result r;
    char chunk[4096];
    for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;)
      r.err.append(chunk, static_cast<std::size_t>(n));
    ::close(master);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_text(out_path);
    return r;
  }
  std::string log_path() const { return (dir_ / "program.log").string(); }
  std::string log_text() const { return read_text(log_path()); }

  fs::path dir_;
};

// Looks for fragments of the help text, so its layout can change without breaking the test.
TEST_F(Program, HelpGoesToStdoutWithStatusZero) {
  const auto r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* text :
       {"Level II market depth viewer", "depthwarden-tui", "SYMBOL", "--client-id", "CLIENT_ID",
        "Initial display depth (runtime-adjustable with +/- keys)", "30401", "--luld-enabled"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

// The version of the build: the one in the top-level project() call.
std::string project_version() {
  const std::string text = read_text(fs::path(DEPTHWARDEN_SOURCE_DIR) / "CMakeLists.txt");
  const std::string marker = "project(depthwarden-tui VERSION ";
  const auto at = text.find(marker);
  // The placeholder cannot match a printed version, so a changed project() line shows up as a
  // readable mismatch.
  if (at == std::string::npos) return "(no project version)";
  const auto start = at + marker.size();
  // The version runs to the next space or closing parenthesis: "VERSION 1.2.3 LANGUAGES" and
  // "VERSION 1.2.3)" would both give "1.2.3".
  return text.substr(start, text.find_first_of(" )", start) - start);
}

TEST_F(Program, VersionPrintsNameAndVersionOfTheBuild) {
  for (const char* program : {"depthwarden-tui", "depthwarden-sim"}) {
    const auto r = run({"--version"}, {}, program);
    EXPECT_EQ(r.status, 0) << program;
    EXPECT_EQ(r.out, std::string(program) + " " + project_version() + "\n");
    EXPECT_EQ(r.err, "") << program;
  }
}

// --version stands where --help stands: both win over the same arguments (an unknown option, a
// second positional), and a value that does not parse fails first for both.
TEST_F(Program, VersionWinsOverTheSameArgumentsAsHelp) {
  // Each entry pairs arguments with the status expected for both options. Port 65536 is one above
  // the 16-bit maximum and fails while parsing; the level "verbose" is accepted there and refused
  // only when the program starts.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"ABAT"}, 0},
      {{"ABAT", "--direct", "--port", "1"}, 0},
      {{"ABAT", "--bogus"}, 0},
      {{"A", "B"}, 0},
      {{"ABAT", "--log-level", "verbose"}, 0},
      {{"ABAT", "--port", "65536"}, 2},
      {{"ABAT", "--depth", "x"}, 2},
  };
  for (const auto& [args, status] : cases) {
    // Puts the option behind the case's own arguments, so it has to win over what was read before
    // it. The log path is added so that a real start would leave a trace.
    auto with = [&](const char* option) {
      auto all = args;
      all.insert(all.end(), {option, "--log-file", log_path()});
      return run(all);
    };
    const auto help = with("--help");
    const auto version = with("--version");
    EXPECT_EQ(help.status, status) << args.back();
    EXPECT_EQ(version.status, status) << args.back();
    if (status == 0) {
      EXPECT_EQ(version.out, "depthwarden-tui " + project_version() + "\n") << args.back();
      EXPECT_EQ(version.err, "");
    } else {
      EXPECT_NE(version.err.find("Usage:"), std::string::npos) << version.err;
    }
  }
  // All runs above share this path, so one check at the end covers them.
  EXPECT_FALSE(fs::exists(log_path())) << "the program started";
}

TEST_F(Program, CommandLineErrorsExitTwoWithUsage) {
  // Includes values just out of range (65536, and 2147483648, one above the 32-bit signed
  // maximum), numbers that are not plain decimal integers, an option without its value and a flag
  // that is given one.
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "65536"}, {"--port", "-1"},      {"--depth", "x"},  {"--client-id", "2147483648"},
      {"--bogus"},         {"ABAT", "--port"},    {"--chart=false"}, {"A", "B"},
      {"--depth", "0x10"}, {"--ibkr-rows", "1.5"}};
  for (const auto& args : bad) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Program, MissingSymbolEndsBeforeTheLogExists) {
  const auto r = run({"--log-file", log_path()});
  // Leaving out the symbol passes the command-line parser, so the status is 1 rather than the 2 of
  // a usage error.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Symbol is required. Usage: depthwarden-tui ABAT\n");
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(Program, UnknownLevelLeavesAnEmptiedLog) {
  { std::ofstream(log_path()) << "old content\n"; }
  const auto r = run({"abat", "--log-level", "verbose", "--log-file", log_path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_NE(r.err.find("verbose"), std::string::npos);
  EXPECT_TRUE(fs::exists(log_path()));
  // The log is opened and emptied before the level is examined, so the old content is gone
  // although the run failed.
  EXPECT_EQ(log_text(), "");
}

// The parent folder does not exist and is not created for the log.
TEST_F(Program, UnwritableLogFileIsAnError) {
  const auto r = run({"abat", "--log-file", (dir_ / "missing" / "x.log").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Failed to open log file"), std::string::npos) << r.err;
}

// The mode line is written before the terminal check ends these runs (standard output is a file here).
TEST_F(Program, ModeLineMasksTheKey) {
  auto r = run({"abat", "--remote", "ws://127.0.0.1:1/api/ws/l2?api_key=SECRET", "--log-file", log_path()});
  EXPECT_EQ(r.status, 1);
  auto log = log_text();
  EXPECT_NE(log.find(" INFO depthwarden_tui: WebSocket relay mode: ws://127.0.0.1:1/api/ws/l2?api_key=***\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos);

  r = run({"abat", "--protocol", "quic", "--quic-url", "quic://127.0.0.1:1", "--log-file", log_path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(log_text().find(" INFO depthwarden_tui: QUIC relay mode: quic://127.0.0.1:1\n"),
            std::string::npos);

  r = run({"abat", "--direct", "--host", "127.0.0.1", "--port", "1", "--log-file", log_path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(log_text().find("Direct IBKR mode: 127.0.0.1:1 (client_id=1100)"), std::string::npos);
}

TEST_F(Program, SavedProtocolOverridesTheDirectOption) {
  fs::create_directories(dir_ / "home" / ".config" / "quorvane");
  // The file says quic while the command line below says --direct; the logged mode shows which one
  // won.
  std::ofstream(dir_ / "home" / ".config" / "quorvane" / "depthwarden-tui.json")
      << R"({"protocol": "quic", "quic_url": "quic://127.0.0.1:9"})";
  // The mode line also has to get through with this DEPTHWARDEN_LOG value set.
  const auto r =
      run({"abat", "--direct", "--log-file", log_path()}, {{"DEPTHWARDEN_LOG", "bogus,depthwarden=trace"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(log_text().find("QUIC relay mode: quic://127.0.0.1:9"), std::string::npos) << log_text();
}

TEST_F(Program, AScreenItCannotDrawOnEndsAtOnce) {
  // Standard output into a file (as into a pipe).
  auto r = run({"abat", "--log-file", log_path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: standard output is not a terminal\n");
  // A terminal without cursor addressing, or no terminal type at all (empty or unset).
  const std::string no_type = "Error: TERM is not set: the terminal's type is needed to draw the screen\n";
  // The last case has to unset TERM, because an empty `env` alone would let the child inherit the
  // test process's own value.
  const struct {
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string error;
  } cases[] = {
      {{{"TERM", "dumb"}}, {}, "Error: the terminal 'dumb' cannot address the cursor\n"},
      {{{"TERM", ""}}, {}, no_type},
      {{}, {"TERM"}, no_type},
  };
  for (const auto& c : cases) {
    r = run_on_terminal({"abat", "--log-file", log_path()}, c.env, c.unset);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
    // Not even an escape sequence may reach the terminal before the type is checked.
    EXPECT_EQ(r.out, "") << "drew on a terminal it cannot address";
  }
}

// Spaces and tabs alone count as no symbol and give the same message as leaving it out.
TEST_F(Program, ABlankSymbolIsAMissingSymbol) {
  const auto r = run({" \t", "--log-file", log_path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Symbol is required. Usage: depthwarden-tui ABAT\n");
}

TEST_F(Program, ARunThatFailsOnSavedSettingsNamesTheFile) {
  const fs::path settings = dir_ / "home" / ".config" / "quorvane" / "depthwarden-tui.json";
  fs::create_directories(settings.parent_path());
  // Port 1 on the loopback address is expected to refuse the connection, so the run fails on
  // values that came from this file.
  std::ofstream(settings) << R"({"protocol": "direct", "host": "127.0.0.1", "port": 1})";
  const auto r = run_on_terminal({"abat", "--log-file", log_path()}, {{"TERM", "xterm"}});
  EXPECT_EQ(r.status, 1);
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  const std::string note = "\n\n(protocol, host and port were taken from " + settings.string() +
                           "; edit or remove it to use the command line)\n";
  // Must be an ASSERT: with a shorter text the subtraction below would wrap around and substr
  // would throw.
  ASSERT_GE(r.err.size(), note.size());
  // Compares the end only, since the connection error in front of the note is not fixed here.
  EXPECT_EQ(r.err.substr(r.err.size() - note.size()), note) << r.err;

  // The same failure from the command line alone does not name the file.
  fs::remove(settings);
  // The file had to go first, because saved settings win over the command line.
  const auto plain =
      run_on_terminal({"abat", "--direct", "--port", "1", "--log-file", log_path()}, {{"TERM", "xterm"}});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err.find("were taken from"), std::string::npos) << plain.err;
}

// A URL that can never work is refused before anything starts: from the command line with exit 2 naming
// the option, from the settings file with exit 1 naming the file and the key.
TEST_F(Program, UrlsOfTheWrongFormAreRefusedAtTheStart) {
  const std::pair<std::vector<std::string>, std::string> options[] = {
      {{"--remote", "htp:/bad url"},
       "error: --remote: \"htp:/bad url\" is not a usable URL: missing scheme (ws:// or wss://)\n"},
      {{"--quic-url", "http://x"},
       "error: --quic-url: \"http://x\" is not a usable URL: QUIC URL must start with quic://\n"},
      {{"--luld-ws-url=ws://relay:99999/api/ws/luld"},
       "error: --luld-ws-url: \"ws://relay:99999/api/ws/luld\" is not a usable URL: invalid host or port\n"},
  };
  for (const auto& [args, error] : options) {
    std::vector<std::string> all{"abat", "--log-file", log_path()};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = run(all);
    EXPECT_EQ(r.status, 2) << error;
    EXPECT_TRUE(r.err.starts_with(error)) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(log_path()));

  const fs::path settings = dir_ / "home" / ".config" / "quorvane" / "depthwarden-tui.json";
  fs::create_directories(settings.parent_path());
  const std::pair<std::string, std::string> files[] = {
      {R"({"remote": "htp:/bad url"})",
       R"("remote": "htp:/bad url" is not a usable URL: missing scheme (ws:// or wss://))"},
      {R"({"protocol": "direct", "quic_url": "quic://relay?api_key=SECRET"})",
       R"("quic_url": "quic://relay?api_key=***" is not a usable URL: QUIC URL must include port: relay?api_key=SECRET)"},
  };
  for (const auto& [json, error] : files) {
    std::ofstream(settings) << json;
    const auto r = run({"abat", "--log-file", log_path()});
    EXPECT_EQ(r.status, 1) << json;
    EXPECT_EQ(r.err, "Error: Settings file " + settings.string() + ": " + error + "\n");
  }
  EXPECT_FALSE(fs::exists(log_path()));
}

// A settings value that replaces an option given on the command line is logged once at WARN.
TEST_F(Program, TheLogSaysWhichOptionsTheSettingsFileOverrides) {
  const fs::path settings = dir_ / "home" / ".config" / "quorvane" / "depthwarden-tui.json";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << R"({"protocol": "direct", "port": 4002})";
  run({"abat", "--protocol", "quic", "--quic-url", "quic://127.0.0.1:9", "--port", "4002", "--log-file",
       log_path()});
  const std::string log = log_text();
  const std::string line = " WARN depthwarden_tui: Settings file sets protocol direct over --protocol quic\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "once";
  EXPECT_NE(log.find("Direct IBKR mode:"), std::string::npos) << log;
}

TEST_F(Program, RecordingsThatCannotBeReadOrWrittenEndBeforeTheScreen) {
  const std::string dir = dir_.string();
  std::ofstream(dir_ / "foreign.dwr") << "hello\n";
  std::ofstream(dir_ / "empty.dwr").flush();
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--replay", dir + "/missing.dwr"},
       "Error: Cannot open the recording " + dir + "/missing.dwr: No such file or directory\n"},
      {{"--replay", dir + "/foreign.dwr"},
       "Error: " + dir + "/foreign.dwr is not a depthwarden recording (no recording header at byte 0)\n"},
      {{"--replay", dir + "/empty.dwr"}, "Error: " + dir + "/empty.dwr is empty: not a recording\n"},
      {{"--replay", dir + "/home"}, "Error: " + dir + "/home is a folder, not a recording\n"},
      {{"--record", dir + "/no-such-folder/x.dwr"},
       "Error: Cannot write the recording " + dir + "/no-such-folder/x.dwr: No such file or directory\n"},
      // A file that is there is only ever added to, so one that is no recording is refused as it is.
      {{"--record", dir + "/foreign.dwr"},
       "Error: Cannot record to " + dir + "/foreign.dwr: " + dir +
           "/foreign.dwr is not a depthwarden recording (no recording header at byte 0); --record only adds "
           "to "
           "a recording\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"abat", "--log-file", log_path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_EQ(read_text((dir_ / "foreign.dwr").string()), "hello\n");
  // Both at once is a command-line error.
  const auto both = run({"abat", "--record", dir + "/a.dwr", "--replay", dir + "/empty.dwr"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("--record excludes --replay"), std::string::npos) << both.err;
  EXPECT_FALSE(fs::exists(dir_ / "a.dwr"));
}

// A recording whose end is damaged is cut back to its last whole entry before anything is added, and the
// log says so (here only the header is whole: the run itself ends at once, without a terminal).
TEST_F(Program, ADamagedRecordingIsCutBackAndTheLogSaysSo) {
  const std::string path = (dir_ / "damaged.dwr").string();
  std::ofstream(path, std::ios::binary) << std::string(
                                               "\x89"
                                               "DWR\r\n\x1a\n\x01",
                                               9)
                                        << "garbage";
  const auto r = run({"abat", "--log-file", log_path(), "--record", path});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string log = read_text(log_path());
  EXPECT_NE(log.find(" WARN depthwarden_tui: The recording " + path + " has a damaged end (" + path +
                     ": bad compressed data at byte 9"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("cut back to its last whole entry before appending: 0 entries kept, 9 of its 16 bytes as they "
               "were"),
      std::string::npos)
      << log;
  EXPECT_EQ(fs::file_size(path), 9u);
}

// The export as a program: a progress bar on standard error only when it is a terminal (cleared at the
// end), the rows on standard output, exit 0; a damaged file exits 1 after its whole entries and says where
// it stopped. Nothing else is drawn, and no terminal is needed.
TEST_F(Program, ExportDrawsItsProgressOnATerminalOnlyAndADamagedFileExitsOne) {
  const std::string path = (dir_ / "trades.dwr").string();
  {
    depthwarden::record::FileWriter writer(path);
    writer.begin_section({"ABAT", "ws", 1'797'500'000'000'000});
    for (int i = 0; i < 50'000; ++i) {
      writer.append(10, depthwarden::feed::TradeUpdate{"09:30:01", "ARCA", 3.42, i + 1});
      if (i == 25'000) writer.end_frame();
    }
    writer.close();
  }
  const std::string tables = (dir_ / "tables").string();
  const auto shown = run_with_terminal_stderr({"--export", path, "--to", tables});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("  trades            50000 rows  " + tables + "/1_ABAT_trades.csv"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.err.find("\r ["), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find(" %  "), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find(" MB/s  "), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find(" left"), std::string::npos) << shown.err;
  EXPECT_TRUE(shown.err.ends_with("\r\x1b[K")) << "the bar is cleared at the end";

  const auto plain = run({"--export", path, "--to", tables, "--format", "jsonl"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "") << "no bar off a terminal";
  EXPECT_NE(plain.out.find("50000 rows  " + tables + "/1_ABAT_trades.jsonl"), std::string::npos) << plain.out;

  // Cut in the second frame (before the index, as a crash cuts a file): the first frame's trades and the
  // whole ones of the second's blocks before the cut are written, and the error says where it stopped.
  fs::resize_file(path, depthwarden::record::read_index(path, fs::file_size(path)).start - 40);
  const auto cut = run({"--export", path, "--to", tables});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("Error: the export stopped early: " + path), std::string::npos) << cut.err;
  EXPECT_NE(cut.err.find("The tables hold every whole entry before that point."), std::string::npos)
      << cut.err;
  const auto at = cut.out.find("  trades ");
  ASSERT_NE(at, std::string::npos) << cut.out;
  const long rows = std::stol(cut.out.substr(at + 9));
  EXPECT_GE(rows, 25'001) << cut.out;
  EXPECT_LT(rows, 50'000) << cut.out;
  // The last row is the last whole trade, the size of each trade being its number.
  EXPECT_TRUE(read_text(tables + "/1_ABAT_trades.csv")
                  .ends_with("\n" + std::to_string(1'797'500'000'000'000 + 10 * rows) + ",09:30:01,3.42," +
                             std::to_string(rows) + ",ARCA\n"));

  const auto missing = run({"--export", (dir_ / "none.dwr").string(), "--to", tables});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: Cannot open the recording " + (dir_ / "none.dwr").string() +
                             ": No such file or directory\n");
}

}  // namespace

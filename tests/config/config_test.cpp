/*
 * Runs the command line parser and the saved settings file through good and bad input and pins the
 * resulting values, messages, file bytes and exit codes. One helper feeds the parser; input it
 * refuses ends the process, so those cases run in a child process. The file tests share a fixture
 * that points HOME at a folder of their own, because the settings path follows from HOME. The last
 * tests join both halves: saved values are laid over parsed options, and a walk over the settings
 * table takes one value per row through form text, JSON, options and the override warning.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "config/saved_settings.hpp"
#include "config/settings.hpp"

namespace depthwarden::config {
namespace {

namespace fs = std::filesystem;

// Puts the program name in front as argv[0], so a test lists only its own arguments. The vector
// holds bare pointers, so the texts must live until the call returns. A refused argument exits the
// whole process with code 2: call this directly only with input that parses, and inside
// EXPECT_EXIT otherwise.
Args parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "depthwarden-tui");
  return Args::parse(static_cast<int>(argv.size()), argv.data());
}

TEST(Args, DefaultsWithNoArguments) {
  const auto a = parse({});
  EXPECT_FALSE(a.symbol);
  EXPECT_EQ(a.port, 30401);
  EXPECT_EQ(a.client_id, 1100);
  EXPECT_EQ(a.depth_rows, 10);
  EXPECT_EQ(a.depth, 15u);
  EXPECT_FALSE(a.luld_enabled || a.chart || a.direct);
  EXPECT_FALSE(a.api_key);
  EXPECT_EQ(a.protocol, "ws");
  EXPECT_EQ(a.log_level, "info");
  EXPECT_EQ(a.log_file, "/tmp/depthwarden-tui.log");
  // For the three URLs only the scheme and the end are pinned, so a change of the default host
  // does not fail here.
  EXPECT_TRUE(a.remote.starts_with("wss://") && a.remote.ends_with("/api/ws/l2"));
  EXPECT_TRUE(a.luld_ws_url.starts_with("wss://") && a.luld_ws_url.ends_with("/api/ws/luld"));
  EXPECT_TRUE(a.quic_url.starts_with("quic://") && a.quic_url.ends_with(":4433"));
  EXPECT_FALSE(a.host.empty());
}

TEST(Args, EveryOptionInBothForms) {
  // The separate form and the "=" form are mixed in one call, with the symbol in front. "-7" must
  // be taken as the value of --client-id and not as another option.
  const auto a = parse({"abat",
                        "--host",
                        "gw",
                        "--port=4002",
                        "--client-id",
                        "-7",
                        "--ibkr-rows=20",
                        "--depth",
                        "3",
                        "--luld-ws-url=ws://l",
                        "--luld-enabled",
                        "--chart",
                        "--remote",
                        "ws://r",
                        "--api-key=k",
                        "--direct",
                        "--quic-url",
                        "quic://q:1",
                        "--protocol=QUIC",
                        "--log-level",
                        "verbose",
                        "--log-file=/x/y"});
  EXPECT_EQ(a.symbol, "abat");  // used exactly as typed
  EXPECT_EQ(a.host, "gw");
  EXPECT_EQ(a.port, 4002);
  EXPECT_EQ(a.client_id, -7);
  EXPECT_EQ(a.depth_rows, 20);
  EXPECT_EQ(a.depth, 3u);
  EXPECT_EQ(a.luld_ws_url, "ws://l");
  EXPECT_TRUE(a.luld_enabled && a.chart && a.direct);
  EXPECT_EQ(a.remote, "ws://r");
  EXPECT_EQ(a.api_key, "k");
  EXPECT_EQ(a.quic_url, "quic://q:1");
  // The text is kept as typed, capitals included; the parse does not fold it to "quic".
  EXPECT_EQ(a.protocol, "QUIC");
  EXPECT_EQ(a.log_level, "verbose");
  EXPECT_EQ(a.log_file, "/x/y");
  // 65535 is the highest port, the upper edge of the accepted range.
  EXPECT_EQ(parse({"--port", "65535"}).port, 65535);
}

// --speed takes what --help says: 0, or 1/64 to 1024 as a decimal or a fraction.
TEST(Args, ReplaySpeedAsDecimalOrFraction) {
  // The range holds for the quotient and not for its parts: 2048/2 passes because it is 1024, and
  // 1.5/0.5 gives 3. The expected values are exact in binary, 1/64 included, so the plain ==
  // comparison below needs no tolerance.
  const std::pair<const char*, double> accepted[] = {
      {"1", 1},
      {"0", 0},
      {"0.0", 0},
      {"1024", 1024},
      {"1/64", 1.0 / 64},
      {"0.015625", 1.0 / 64},
      {"2/128", 1.0 / 64},
      {"1/4", 0.25},
      {"0.25", 0.25},
      {"3/2", 1.5},
      {"2048/2", 1024},
      {"1.5/0.5", 3},
      {"0/7", 0},
  };
  for (const auto& [text, speed] : accepted) {
    EXPECT_EQ(parse({"--replay", "r.dwrec", "--speed", text}).speed, speed) << text;
  }
  // The first four just miss the range: 1/65 is about 0.01538 and 0.0156 is also below 1/64
  // (0.015625), while 2049/2 is 1024.5. The others fail by their form: a zero divisor, a missing
  // part, a second slash, a sign, an exponent, hex, no digit beside the point, or a trailing
  // space.
  for (const char* text : {"1/65", "0.0156", "1025", "2049/2", "1/0", "1/", "/4", "1//4", "1/4/2", "-1", "+2",
                           "1e3", ".5", "5.", "", "x", "1/-64", "0x10", "2 "}) {
    // EXPECT_EXIT runs the parse in a child process, so its exit does not end the test run. The
    // text is a regular expression that has to match somewhere in what the child wrote to stderr.
    EXPECT_EXIT(parse({"--replay", "r.dwrec", "--speed", text}), ::testing::ExitedWithCode(2),
                "is not 0 or a factor from 1/64 to 1024")
        << text;
  }
}

// --direct-reconnect: off unless given; whole seconds, 0 is off.
TEST(Args, DirectReconnectSeconds) {
  EXPECT_EQ(parse({}).direct_reconnect, 0u);
  EXPECT_EQ(parse({"--direct", "--direct-reconnect", "30"}).direct_reconnect, 30u);
  EXPECT_EQ(parse({"--direct-reconnect=0"}).direct_reconnect, 0u);
  // 4294967296 is 2^32, one more than a 32-bit unsigned number holds: it must be refused and not
  // wrap round to 0, which would silently mean off.
  for (const char* text : {"-1", "1.5", "", "5s", "4294967296"}) {
    EXPECT_EXIT(parse({"--direct-reconnect", text}), ::testing::ExitedWithCode(2), "--direct-reconnect")
        << text;
  }
}

// The recording's sections and its export: what each option needs, and the values they take.
TEST(Args, SectionListAndExportOptions) {
  const auto exported =
      parse({"--export", "r.dwrec", "--to", "out", "--format", "jsonl", "--section", "3", "abat"});
  EXPECT_EQ(exported.export_file, "r.dwrec");
  EXPECT_EQ(exported.export_dir, "out");
  EXPECT_EQ(exported.export_format, "jsonl");
  EXPECT_EQ(exported.section, 3u);
  EXPECT_EQ(exported.symbol, "abat");
  // Without --format the export is csv, and without --section no section is chosen, which differs
  // from any number because sections start at 1.
  EXPECT_EQ(parse({"--export", "r.dwrec", "--to", "out"}).export_format, "csv");
  EXPECT_FALSE(parse({"--export", "r.dwrec", "--to", "out"}).section);
  EXPECT_TRUE(parse({"--replay", "r.dwrec", "--list"}).list);
  EXPECT_EQ(parse({"--replay", "r.dwrec", "--section", "2"}).section, 2u);
  // The first part of each pair is the whole command line, the second a piece of the message
  // expected on stderr.
  const std::pair<std::vector<std::string>, const char*> refused[] = {
      {{"--export", "r.dwrec"}, "--export requires --to"},
      {{"--to", "out"}, "--to requires --export"},
      {{"--export", "r", "--to", "o", "--format", "xml"}, "--format"},
      {{"--export", "r", "--to", "o", "--replay", "r"}, "excludes"},
      {{"--export", "r", "--to", "o", "--record", "r"}, "excludes"},
      {{"--list"}, "--list requires --replay"},
      {{"--section", "2"}, "--section requires --replay or --export"},
      {{"--replay", "r", "--section", "0"}, "sections are numbered from 1"},
      {{"--replay", "r", "--section", "-1"}, "--section"},
  };
  for (const auto& [args, message] : refused) {
    std::vector<const char*> argv;
    // The pointers lead into the strings of this case, which outlive the parse below.
    for (const auto& a : args) argv.push_back(a.c_str());
    EXPECT_EXIT(parse(argv), ::testing::ExitedWithCode(2), message) << args.front();
  }
}

// A URL option whose form can never work ends the parse (exit 2) naming the option and why; a host that
// may not resolve is accepted (the feed retries it).
TEST(Args, UrlOptionsOfTheWrongFormAreRefused) {
  // The messages are regular expressions: literal parentheses are escaped, and ".*" stands for the
  // quoted URL where a case does not spell it out.
  const struct {
    const char* option;
    const char* value;
    const char* message;
  } refused[] = {
      {"--remote", "htp:/bad url",
       R"(--remote: "htp:/bad url" is not a usable URL: missing scheme \(ws:// or wss://\))"},
      {"--remote", "http://relay/api/ws/l2", R"(--remote: .* unsupported scheme "http")"},
      {"--remote", "ws://relay:0/api/ws/l2", "--remote: .* invalid host or port"},
      {"--remote", "", R"(--remote: "" is not a usable URL: missing scheme)"},
      {"--quic-url", "http://x",
       R"(--quic-url: "http://x" is not a usable URL: QUIC URL must start with quic://)"},
      {"--quic-url", "quic://relay", "--quic-url: .* QUIC URL must include port: relay"},
      {"--quic-url", "quic://bad host:4433", "--quic-url: .* Invalid host 'bad host'"},
      {"--luld-ws-url", "quic://relay:4433", R"(--luld-ws-url: .* unsupported scheme "quic")"},
  };
  for (const auto& c : refused) {
    EXPECT_EXIT(parse({"abat", c.option, c.value}), ::testing::ExitedWithCode(2), c.message) << c.value;
  }
  // The parse checks only the form and looks up no name, so hosts under .example, a domain
  // reserved never to resolve, pass. A bracketed IPv6 address and a query are good form too, and
  // each URL is kept unchanged.
  const auto a =
      parse({"--remote", "ws://no-such-host.example:1/x", "--quic-url", "quic://no-such-host.example:9",
             "--luld-ws-url", "wss://[::1]/api/ws/luld?api_key=k"});
  EXPECT_EQ(a.remote, "ws://no-such-host.example:1/x");
  EXPECT_EQ(a.quic_url, "quic://no-such-host.example:9");
  EXPECT_EQ(a.luld_ws_url, "wss://[::1]/api/ws/luld?api_key=k");
  // The protocol stays unchecked here: any other text uses the WebSocket relay.
  EXPECT_EQ(parse({"--protocol", "tcp"}).protocol, "tcp");
}

// The flags record that an option was typed, not that its value differs from the default. The
// override warning needs this to stay silent about options the user never gave.
TEST(Args, RemembersWhichOverridableOptionsWereGiven) {
  const auto given = [](const Args& a, SettingField f) { return a.given[static_cast<std::size_t>(f)]; };
  const auto none = parse({"abat", "--client-id", "3"});
  // --client-id is no row of the settings table, so giving it must set none of these flags.
  for (const auto& row : k_setting_fields) EXPECT_FALSE(given(none, row.field)) << row.option;
  const auto some = parse({"--protocol", "quic", "--port=30401", "--api-key", ""});
  EXPECT_TRUE(given(some, SettingField::Protocol));
  EXPECT_TRUE(given(some, SettingField::Port));  // given, even with the default value
  EXPECT_TRUE(given(some, SettingField::ApiKey));
  EXPECT_FALSE(given(some, SettingField::Remote) || given(some, SettingField::QuicUrl) ||
               given(some, SettingField::Host));
}

// ---- saved settings ----

class SettingsFile : public ::testing::Test {
 protected:
  // The folder name holds the process id and the test name, so tests running at the same time in
  // several processes do not share a file. Whatever an earlier run left under the same name is
  // removed first.
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("dw-home-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    const char* old = std::getenv("HOME");
    // The old value is copied before setenv below, which may invalidate the pointer from getenv.
    // The optional keeps an unset HOME apart from an empty one.
    old_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
  }
  // GoogleTest also calls this after a failed ASSERT, so a test may unset or empty HOME and leave
  // the former value to be put back here.
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    // Goes by home_ and not by the variable, so the right folder is removed even when the test
    // changed HOME.
    fs::remove_all(home_);
  }
  // Spelled out here rather than taken from config_path(), so a test that reads this path also
  // checks where save() puts the file.
  fs::path file() const { return home_ / ".config" / "quorvane" / "depthwarden-tui.json"; }
  // Replaces the whole content. The unnamed stream closes at the end of its statement, so the text
  // is on disk before the test loads it.
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(SettingsFile, SaveWritesTheExactFormatPrivatelyAndLoadsItBack) {
  SavedSettings s;
  s.host = "gw";
  s.port = 4002;
  s.protocol = "quic";
  s.quic_url = "quic://q:4433";
  // save() gives a value that tests true when it fails, so ASSERT_FALSE here means the write
  // worked.
  ASSERT_FALSE(s.save());
  // Pins the bytes: the order of the keys, two spaces of indent, null for an absent value and no
  // newline at the end.
  EXPECT_EQ(read(file()),
            "{\n  \"host\": \"gw\",\n  \"port\": 4002,\n  \"api_key\": null,\n  \"protocol\": \"quic\",\n"
            "  \"remote\": null,\n  \"quic_url\": \"quic://q:4433\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits. The file can hold the API key, so a new one must be
  // readable by its owner alone; an ordinary create under umask 022 would give 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SavedSettings::load(), s);

  // Every key is written, also when all are absent.
  ASSERT_FALSE(SavedSettings{}.save());
  EXPECT_EQ(read(file()),
            "{\n  \"host\": null,\n  \"port\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n"
            "  \"remote\": null,\n  \"quic_url\": null\n}");
}

TEST_F(SettingsFile, ExistingFileKeepsItsModeAndSymlinkIsFollowed) {
  write("{}");
  ::chmod(file().c_str(), 0640);
  SavedSettings s;
  s.host = "h";
  ASSERT_FALSE(s.save());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // 0640 is neither the 0600 of a new file nor the common 0644, so this passes only if save()
  // keeps the mode it finds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const auto real = home_ / "real.json";
  fs::rename(file(), real);
  fs::create_symlink(real, file());
  s.host = "via-link";
  ASSERT_FALSE(s.save());
  // Loading through the path would also succeed if save() had put a plain file in place of the
  // link, so the link itself is checked first.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(SavedSettings::load().host, "via-link");
  // No temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++entries;
  // The one entry is the link: real.json lies in the home folder, outside the folder counted here.
  EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFile, InvalidFilesGiveTheDefaultRecordAndSayWhy) {
  struct Case {
    const char* text;
    const char* problem;
  };
  const Case invalid[] = {
      {R"({"host": "a", "host": "b"})", R"("host" is given twice)"},
      {R"({"port": "80"})", R"("port" is not a number from 0 to 65535)"},
      // Out of range: the whole file is ignored.
      {R"({"port": 70000, "host": "kept?"})", R"("port" is not a number from 0 to 65535)"},
      {R"({"port": -1})", R"("port" is not a number from 0 to 65535)"},
      {R"({"port": 80.0})", R"("port" is not a number from 0 to 65535)"},
      {R"({"host": 5})", R"("host" is not a string)"},
      {R"({"quic_url": ["q"]})", R"("quic_url" is not a string)"},
      {R"({"host": "a"} trailing)", "not valid JSON (line 1, column 17)"},
      {"{\n  \"host\": \"a\"", "not valid JSON (line 2, column 14)"},
      {R"(["a", 1, null, null, null, null])", "not a JSON object"},
      {"{\"host\": \"\xff\"}", "not valid JSON (line 1, column 11)"},  // not UTF-8
      {"", "the file is empty"},
      {" \n", "the file is empty"},
  };
  for (const Case& c : invalid) {
    write(c.text);
    // load() gives just the default record, while read() below also says that a file was there and
    // what is wrong with it.
    EXPECT_EQ(SavedSettings::load(), SavedSettings{}) << c.text;
    const SavedSettingsRead read = SavedSettings::read();
    EXPECT_TRUE(read.found) << c.text;
    EXPECT_EQ(read.problem, c.problem) << c.text;
    EXPECT_EQ(read.settings, SavedSettings{}) << c.text;
  }
  // An unknown key is skipped with all it contains, and null counts as absent, so neither makes
  // the file invalid.
  write(R"({"protocol": "direct", "unknown": {"nested": [1, 2]}, "port": null})");
  const auto s = SavedSettings::load();
  EXPECT_EQ(s.protocol, "direct");
  EXPECT_FALSE(s.port);
  EXPECT_EQ(SavedSettings::read().problem, "");
}

TEST_F(SettingsFile, AFileThatCannotBeReadIsAProblemAMissingOneIsNot) {
  const SavedSettingsRead missing = SavedSettings::read();
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.problem, "");
  fs::create_directories(file());  // a folder where the file should be
  const SavedSettingsRead folder = SavedSettings::read();
  EXPECT_TRUE(folder.found);
  // This is the system's own text for the error EISDIR. The path exists, so it counts as found and
  // the user can be told why it was not used.
  EXPECT_EQ(folder.problem, "Is a directory");
  EXPECT_EQ(folder.settings, SavedSettings{});
}

TEST_F(SettingsFile, ReadBackSaysWhenTheFileDoesNotHoldWhatWasSaved) {
  SavedSettings s;
  s.host = "gw";
  ASSERT_FALSE(s.save());
  // No value means that the file, read again, holds exactly this record.
  EXPECT_EQ(s.read_back_problem(), std::nullopt);

  struct Case {
    std::function<void()> change;  // what happened to the file after the write
    const char* problem;
  };
  // Each change happens between save() and the check. In the unclosed object the text is 13
  // characters long, so the fault is reported at column 14.
  const Case cases[] = {
      {[&] { write(R"({"host": "other"})"); }, "the file reads back with other values"},
      {[&] { write(R"({"host": "gw")"); },
       "the saved file cannot be read back: not valid JSON (line 1, column 14)"},
      {[&] { fs::remove(file()); }, "the file is missing after writing"},
      {[&] {
         fs::remove(file());
         fs::create_directories(file());
       },
       "the saved file cannot be read back: Is a directory"},
  };
  for (const Case& c : cases) {
    // remove_all also clears a folder left at this path by a case, so save() starts from a free
    // path in whatever order the cases stand.
    fs::remove_all(file());
    ASSERT_FALSE(s.save());
    c.change();
    EXPECT_EQ(s.read_back_problem(), c.problem);
  }
  // Nothing is saved without HOME, so there is nothing to read back.
  ::unsetenv("HOME");
  EXPECT_EQ(s.read_back_problem(), std::nullopt);
}

TEST_F(SettingsFile, HomeUnsetOrEmpty) {
  ::unsetenv("HOME");
  // Unset and empty HOME differ: unset gives no path, so load() finds nothing and save() succeeds
  // without writing; an empty one still gives a path, checked at the end.
  EXPECT_FALSE(SavedSettings::config_path());
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
  SavedSettings s;
  s.host = "x";
  EXPECT_FALSE(s.save());  // nothing to write, success
  ::setenv("HOME", "", 1);
  // An empty HOME leaves a path relative to the working directory. Only the path is compared,
  // because a save() here would write outside the test's own folder.
  EXPECT_EQ(SavedSettings::config_path(), fs::path(".config/quorvane/depthwarden-tui.json"));
}

TEST(SavedSettingsApply, PresentValuesWinAndProtocolDecidesDirect) {
  Args args = Args::defaults();
  args.direct = true;
  args.host = "cli";
  SavedSettings s;
  s.protocol = "ws";
  s.port = 1;
  // An empty text is still a present value and replaces the option, unlike the absent host, which
  // leaves "cli" in place.
  s.api_key = "";
  s.apply_to(args);
  EXPECT_FALSE(args.direct);  // a saved "ws" turns the --direct option off
  EXPECT_EQ(args.host, "cli");
  EXPECT_EQ(args.port, 1);
  EXPECT_EQ(args.api_key, "");
  s.protocol = "direct";
  s.apply_to(args);
  EXPECT_TRUE(args.direct);
  // The comparison is exact: with a capital letter the value is not "direct", so the flag set just
  // before is cleared again.
  s.protocol = "Direct";
  s.apply_to(args);
  EXPECT_FALSE(args.direct);
}

// The start says which options of the command line the file overrides with another value, and only those.
TEST(SavedSettingsApply, OverrideWarningNamesOptionsGivenAndReplaced) {
  const auto warning = [](std::vector<const char*> argv, const char* json) {
    // The result of from_json is used unchecked, so each JSON text in the table has to be valid.
    return SavedSettings::from_json(json)->override_warning(parse(std::move(argv)));
  };
  // Protocols are compared by the transport that results: --direct beats --protocol quic, so a
  // saved "direct" changes nothing and gives no warning. Settings are not named in the order
  // typed, as host comes before port here. Keys must not show: api_key is named without its
  // values, and the api_key in a URL query becomes ***.
  const struct {
    std::vector<const char*> argv;
    const char* json;
    const char* expected;
  } cases[] = {
      {{"--protocol", "quic", "--quic-url", "quic://127.0.0.1:4433"},
       R"({"protocol": "direct"})",
       "Settings file sets protocol direct over --protocol quic"},
      {{"--direct"}, R"({"protocol": "ws"})", "Settings file sets protocol ws over --direct"},
      {{"--direct", "--protocol", "quic"}, R"({"protocol": "direct"})", ""},  // the same transport
      {{"--protocol", "quic"}, R"({"protocol": "quic"})", ""},                // the same value
      {{}, R"({"protocol": "direct", "host": "gw", "port": 4002})", ""},      // nothing was given
      {{"--port", "19999", "--host", "127.0.0.1"},
       R"({"host": "gw", "port": 4002, "remote": "ws://r/x"})",
       "Settings file sets host gw over --host 127.0.0.1, port 4002 over --port 19999"},
      {{"--remote", "ws://a/x?api_key=SECRET", "--api-key", "OLD"},
       R"({"remote": "ws://b/x?api_key=NEW", "api_key": "NEWKEY"})",
       "Settings file sets remote ws://b/x?api_key=*** over --remote ws://a/x?api_key=***, api_key over "
       "--api-key"},
      {{"--api-key", "same"}, R"({"api_key": "same"})", ""},
      {{"--quic-url", "quic://a:1"}, R"({"quic_url": null})", ""},  // null leaves the option
  };
  for (const auto& c : cases) EXPECT_EQ(warning(c.argv, c.json), c.expected) << c.json;
}

TEST(SavedSettingsApply, UrlProblemNamesTheFirstBadUrl) {
  const auto problem = [](const char* json) { return SavedSettings::from_json(json)->url_problem(); };
  EXPECT_FALSE(problem(R"({"remote": "wss://relay/api/ws/l2", "quic_url": "quic://relay:4433"})"));
  EXPECT_FALSE(problem(R"({"remote": null, "protocol": "foo"})"));  // the protocol is not a URL
  // Both URLs are bad here, and the remote one is the one reported.
  const auto remote = problem(R"({"remote": "htp:/bad url", "quic_url": "http://x"})");
  // An ASSERT, because the lines below read the value and must not run without one.
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->first, SettingField::Remote);
  EXPECT_EQ(remote->second, "missing scheme (ws:// or wss://)");
  const auto quic = problem(R"({"quic_url": "http://x"})");
  ASSERT_TRUE(quic);
  EXPECT_EQ(quic->first, SettingField::QuicUrl);
  EXPECT_EQ(quic->second, "QUIC URL must start with quic://");
}

// Each row of the settings table carries its value the same way through the command line, the form's text,
// the file, the options and the override warning, and touches no other row's value: a row whose binding
// names another setting's member fails here.
TEST(SettingsTable, EveryRowCarriesItsValueEverywhere) {
  struct Sample {
    SettingField field;
    const char* value;
    const char* other;  // what the command line gives instead
  };
  // The two values in a row must differ, or the override warning would be empty. Each "other" must
  // also be one the parser accepts, because a refused option would exit the whole test program.
  const Sample samples[] = {
      {SettingField::Protocol, "direct", "quic"},
      {SettingField::Remote, "ws://r:1/x", "ws://o:1/x"},
      {SettingField::QuicUrl, "quic://q:2", "quic://o:3"},
      {SettingField::Host, "gw", "other"},
      {SettingField::Port, "4002", "19999"},
      {SettingField::ApiKey, "k", "old"},
  };
  for (const auto& row : k_setting_fields) {
    SCOPED_TRACE(row.key);
    const auto sample = std::find_if(std::begin(samples), std::end(samples),
                                     [&](const Sample& s) { return s.field == row.field; });
    // Ends the test here when a row has no sample, before the end iterator would be read below.
    ASSERT_NE(sample, std::end(samples)) << "a new setting wants a sample here";
    SavedSettings saved;
    // read_form() stores the form's text in the record and gives no value when it accepts it;
    // saved_text() must then return the same text, "4002" for the port although the record holds a
    // number.
    EXPECT_EQ(row.read_form(sample->value, saved), std::nullopt);
    EXPECT_EQ(row.saved_text(saved), sample->value);
    EXPECT_EQ(SavedSettings::from_json(saved.to_json()), saved);
    Args args = Args::defaults();
    saved.apply_to(args);
    EXPECT_EQ(row.current(args), sample->value);
    // The value is this row's alone: every other row keeps its default and holds no saved value.
    for (const auto& other : k_setting_fields) {
      if (other.field == row.field) continue;
      // A row bound to the wrong member shows up here: its value would appear under another row's
      // key, in the options or in the record.
      EXPECT_EQ(other.current(args), other.current(Args::defaults())) << other.key;
      EXPECT_EQ(other.saved_text(saved), std::nullopt) << other.key;
    }

    // The copy gives the parser a null-terminated text that lives until the end of this pass.
    const std::string option(row.option);
    const Args command_line = parse({option.c_str(), sample->other});
    EXPECT_EQ(row.current(command_line), sample->other);
    EXPECT_TRUE(command_line.given[setting_index(row.field)]);
    const std::string warning = saved.override_warning(command_line);
    // Only the key, a following space and the option's name are looked for, because the API key's
    // entry leaves out the values that the others show.
    EXPECT_NE(warning.find(std::string(row.key) + " "), std::string::npos) << warning;
    EXPECT_NE(warning.find(option), std::string::npos) << warning;
  }
}

}  // namespace
}  // namespace depthwarden::config

#include "app/runner.hpp"

#include <iostream>
#include <stdexcept>

#include "app/logging.hpp"
#include "app/recording_tools.hpp"
#include "app/runtime.hpp"
#include "app/symbol_run.hpp"
#include "app/transports.hpp"
#include "config/saved_settings.hpp"
#include "core/symbol.hpp"
#include "log/log.hpp"
#include "record/recorder.hpp"
#include "record/replay.hpp"
#include "term/terminal.hpp"

namespace depthwarden::runner {
namespace {

spdlog::logger& lg() {
  static auto& logger = log::logger("depthwarden_tui");
  return logger;
}

// What the symbol loop reads: computed after the log set-up and after every settings reload.
struct Routing {
  config::Transport transport;
  std::string protocol;  // as configured ("direct" when the direct option is set)

  static Routing from(const config::Args& args) {
    return {config::transport_of(args), config::run_protocol(args)};
  }
};

// The default log path lies in a shared folder; a path the user chose is taken as given.
void set_up_logging(const config::Args& args) {
  const auto trust =
      args.log_file == config::k_default_log_file ? logging::LogPath::Shared : logging::LogPath::Given;
  logging::set_up(args.log_file, args.log_level, trust);
}

// Why the settings file was skipped, naming it; empty when it was used or there is none.
std::string settings_warning(const config::SavedSettingsRead& read) {
  const auto path = config::SavedSettings::config_path();
  if (read.problem.empty() || !path) return {};
  return "Settings file " + path->string() + " ignored: " + read.problem;
}

// A skipped settings file, or options of the command line that it overrides, are worth a log line.
void log_settings_warning(const std::string& warning) {
  if (!warning.empty()) lg().warn("{}", log::escape(warning));
}

// A URL in the settings file that can never work, naming the file and the key; empty when there is none.
std::string settings_url_problem(const config::SavedSettings& saved) {
  const auto problem = saved.url_problem();
  const auto path = config::SavedSettings::config_path();
  if (!problem || !path) return {};
  const auto& [field, why] = *problem;
  const config::SettingRow& row = config::setting_row(field);
  return "Settings file " + path->string() + ": \"" + std::string(row.key) + "\": \"" +
         log::mask_api_key(*row.saved_text(saved)) + "\" is not a usable URL: " + why;
}

// A recording played back: the file is opened (and refused) before anything else starts; the run ends
// when the user quits, or plays another of the file's sections when `/` picks one.
int replay_body(runtime::Runtime& rt, const config::Args& args, const std::string& warning) {
  std::optional<std::string> symbol;
  if (args.symbol) symbol = symbol::to_upper(*args.symbol);
  auto source = record::open_replay(*args.replay, record::SectionChoice{symbol, args.section});
  set_up_logging(args);
  log_settings_warning(warning);
  const recording_tools::SectionScan sections(*args.replay);
  for (;;) {
    lg().info("Replay mode: {} section {} ({}, recorded over {} from {})", *args.replay, source.number,
              log::escape(source.section.symbol), log::escape(source.section.transport),
              record::utc_text(source.section.start_us));
    const auto action =
        symbol_run::run_symbol_replay(rt.executor(), std::move(source), args, sections.found());
    if (action.kind != tui::TuiAction::Kind::SwitchSection) return 0;
    source = record::open_replay(*args.replay, record::SectionChoice{std::nullopt, action.section});
  }
}

// Ends the recording (the last frame written, the file closed) however the symbol loop ends.
struct FinishRecording {
  std::shared_ptr<record::Recorder> recorder;
  ~FinishRecording() {
    if (recorder) recorder->finish();
  }
};

// The saved settings file, when it decided where a run connects: a failing run then names it.
std::string settings_note(const config::SavedSettings& saved) {
  const auto path = config::SavedSettings::config_path();
  if (!path || !(saved.protocol || saved.host || saved.port)) return {};
  return "(protocol, host and port were taken from " + path->string() +
         "; edit or remove it to use the command line)";
}

// What the symbol loop keeps between runs.
struct Loop {
  runtime::Runtime& rt;
  config::Args args;
  std::string symbol;
  record::Recorder* recorder = nullptr;
  config::SavedSettings saved;
  std::string warning;  // shown on every run's screen until a reload reads the file
  Routing routing;
  // After a settings reload a run that cannot start keeps the screen and opens the form on its error;
  // at start-up the error ends the program.
  bool keep_screen = false;
};

// One symbol run. A settings URL that can never work (edited into the file after a save) counts as the
// feed's start error, so it takes the same way as a connection that fails.
tui::TuiAction run_once(Loop& loop, std::string& failure_note) {
  const std::string problem = settings_url_problem(loop.saved);
  try {
    return symbol_run::run_symbol_for(loop.routing.transport, loop.rt.executor(), loop.symbol, loop.args,
                                      loop.recorder, loop.warning, problem, loop.keep_screen);
  } catch (const std::exception&) {
    failure_note = settings_note(loop.saved);
    throw;
  }
}

void reload_settings(Loop& loop) {
  const auto read = config::SavedSettings::read();
  loop.saved = read.settings;
  loop.saved.apply_to(loop.args);
  loop.warning = settings_warning(read);
  log_settings_warning(loop.warning);
  loop.routing = Routing::from(loop.args);
  loop.keep_screen = true;
  lg().info("Settings reloaded ({})", config::settings_log_text(loop.args));
}

// The recording's lines, once the log is there: the file, and what it already held (a damaged end that
// was cut back is a warning).
void log_recording(const record::Recorder& recorder) {
  lg().info("Recording to {}", recorder.path());
  if (recorder.cut_back()) {
    lg().warn("{}", recorder.opening_note());
  } else if (!recorder.opening_note().empty()) {
    lg().info("{}", recorder.opening_note());
  }
}

int main_body(runtime::Runtime& rt, config::Args args, std::string& failure_note) {
  // The modes without a screen read the recording alone.
  if (args.export_file) return recording_tools::export_tables(args);
  if (args.replay && args.list) return recording_tools::list_sections(*args.replay);
  const config::Args command_line = args;
  auto read = config::SavedSettings::read();
  config::SavedSettings saved = read.settings;
  saved.apply_to(args);
  // Why the file was skipped, or else which options given on the command line it overrides.
  std::string warning = settings_warning(read);
  if (warning.empty()) warning = saved.override_warning(command_line);
  if (args.replay) return replay_body(rt, args, warning);
  if (!args.symbol || symbol::trim(*args.symbol).empty()) {
    throw std::runtime_error("Symbol is required. Usage: depthwarden-tui ABAT");
  }
  // A saved URL that can never work ends the program before anything starts.
  if (auto problem = settings_url_problem(saved); !problem.empty()) throw std::runtime_error(problem);
  std::string symbol = symbol::to_upper(*args.symbol);
  // A recording path that cannot be written, or a file there that is no recording, ends the program
  // before anything else starts.
  FinishRecording recording{args.record ? record::Recorder::open(*args.record) : nullptr};
  set_up_logging(args);
  if (recording.recorder) log_recording(*recording.recorder);
  log_settings_warning(warning);

  Loop loop{rt, std::move(args), std::move(symbol), recording.recorder.get(), saved, warning, {}};
  loop.routing = Routing::from(loop.args);
  transports::binding(loop.routing.transport).log_mode(lg(), loop.args);
  // Nothing is started on a screen that cannot show it.
  term::require_drawable_terminal();

  for (;;) {
    tui::TuiAction action = run_once(loop, failure_note);
    switch (action.kind) {
      case tui::TuiAction::Kind::Quit:
        return 0;
      case tui::TuiAction::Kind::SwitchSymbol:
        lg().info("Switching symbol: {} -> {}", log::escape(loop.symbol), log::escape(action.symbol));
        loop.symbol = std::move(action.symbol);
        break;
      case tui::TuiAction::Kind::ReloadSettings:
        reload_settings(loop);
        break;
      case tui::TuiAction::Kind::SwitchSection:  // a replay's only
        break;
    }
  }
}

void append_causes(const std::exception& error, std::string& out) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    out += "\n    ";
    out += cause.what();
    append_causes(cause, out);
  } catch (...) {
    out += "\n    unknown error";
  }
}

}  // namespace

std::string describe_error(const std::exception& error) {
  std::string causes;
  append_causes(error, causes);
  std::string out = error.what();
  if (!causes.empty()) out += "\n\nCaused by:" + causes;
  return out;
}

int run_program(int argc, char** argv) {
  // Parse first: bad arguments and --help end the process here, before anything is built.
  auto args = config::Args::parse(argc, argv);
  std::string failure_note;
  try {
    runtime::Runtime rt;
    return main_body(rt, std::move(args), failure_note);
  } catch (const std::exception& error) {
    std::cerr << "Error: " << describe_error(error);
    if (!failure_note.empty()) std::cerr << "\n\n" << failure_note;
    std::cerr << std::endl;
    return 1;
  }
}

}  // namespace depthwarden::runner

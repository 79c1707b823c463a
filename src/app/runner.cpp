#include "app/runner.hpp"

#include <iostream>
#include <stdexcept>

#include "app/logging.hpp"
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

// A skipped settings file is worth a log line: the run goes on with the command line's values.
void log_settings_warning(const std::string& warning) {
  if (!warning.empty()) lg().warn("{}", log::escape(warning));
}

// A recording played back: the file is opened (and refused) before anything else starts; the run ends
// when the user quits.
int replay_body(runtime::Runtime& rt, const config::Args& args, const std::string& warning) {
  std::optional<std::string> symbol;
  if (args.symbol) symbol = symbol::to_upper(*args.symbol);
  auto source = record::open_replay(*args.replay, symbol);
  set_up_logging(args);
  log_settings_warning(warning);
  lg().info("Replay mode: {} ({}, recorded over {} from {})", *args.replay,
            log::escape(source.section.symbol), log::escape(source.section.transport),
            record::utc_text(source.section.start_us));
  symbol_run::run_symbol_replay(rt.executor(), std::move(source), args);
  return 0;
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
  auto read = config::SavedSettings::read();
  config::SavedSettings saved = read.settings;
  saved.apply_to(args);
  // Shown on every run's screen until a reload reads the file.
  std::string warning = settings_warning(read);
  if (args.replay) return replay_body(rt, args, warning);
  if (!args.symbol || symbol::trim(*args.symbol).empty()) {
    throw std::runtime_error("Symbol is required. Usage: depthwarden-tui ABAT");
  }
  std::string symbol = symbol::to_upper(*args.symbol);
  // A recording path that cannot be written, or a file there that is no recording, ends the program
  // before anything else starts.
  FinishRecording recording{args.record ? record::Recorder::open(*args.record) : nullptr};
  set_up_logging(args);
  if (recording.recorder) log_recording(*recording.recorder);
  log_settings_warning(warning);

  Routing routing = Routing::from(args);
  transports::binding(routing.transport).log_mode(lg(), args);
  // Nothing is started on a screen that cannot show it.
  term::require_drawable_terminal();

  for (;;) {
    tui::TuiAction action;
    try {
      action = symbol_run::run_symbol_for(routing.transport, rt.executor(), symbol, args,
                                          recording.recorder.get(), warning);
    } catch (const std::exception&) {
      failure_note = settings_note(saved);
      throw;
    }
    switch (action.kind) {
      case tui::TuiAction::Kind::Quit:
        return 0;
      case tui::TuiAction::Kind::SwitchSymbol:
        lg().info("Switching symbol: {} -> {}", log::escape(symbol), log::escape(action.symbol));
        symbol = std::move(action.symbol);
        break;
      case tui::TuiAction::Kind::ReloadSettings:
        read = config::SavedSettings::read();
        saved = read.settings;
        saved.apply_to(args);
        warning = settings_warning(read);
        log_settings_warning(warning);
        routing = Routing::from(args);
        lg().info("Settings reloaded (protocol={}, remote={}, quic={})", routing.protocol,
                  log::mask_api_key(args.remote), log::mask_api_key(args.quic_url));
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

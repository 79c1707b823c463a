#pragma once
// The modes that work on a recording without a screen: `--replay FILE --list` and `--export FILE`, and
// the pass over a replayed file that finds its sections for `/`.

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "config/args.hpp"
#include "core/run_state.hpp"

namespace depthwarden::recording_tools {

// Prints the file's sections to standard output, one line each; 0, or 1 (the reason on standard error)
// when a damaged file ended the list early. Throws record::ReadError for a file that is no recording.
int list_sections(const std::string& path);

// Writes the tables (record::export_recording), a progress bar on standard error when it is a terminal,
// then each table's rows on standard output: 0, or 1 when a damaged file ended the export early (what
// came before it is written; standard error says where it stopped). Throws on any other failure.
int export_tables(const config::Args& args);

// Finds a recording's sections beside its replay, publishing what it found as it goes; stops when it
// goes.
class SectionScan {
 public:
  explicit SectionScan(std::string path);
  const std::shared_ptr<feed::Locked<feed::RecordingSections>>& found() const { return found_; }

 private:
  std::shared_ptr<feed::Locked<feed::RecordingSections>> found_;
  std::jthread thread_;
};

}  // namespace depthwarden::recording_tools

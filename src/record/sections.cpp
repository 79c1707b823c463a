/*
 * Finds sections by reading documents raw and decoding one only where it opens a section.
 * list_sections keeps a running summary in which later entries add to the section opened last;
 * find_section stops just behind the start it was asked for, so the caller reads on from the first
 * entry. Both throw when the first document opens no section.
 */
#include "record/sections.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace depthwarden::record {
namespace {

constexpr std::uint64_t k_ask_every = 4096;

// A section start's document, decoded; throws ReadError naming the byte when it does not decode.
Section section_of(const FileReader& reader, std::string_view document) {
  Decoded decoded;
  if (auto error = decode_document(document, decoded)) {
    throw ReadError(fmt::format("{}: undecodable section near byte {}: {}", reader.path(),
                                reader.file_offset(), error->text()));
  }
  return std::move(decoded.section);
}

// The delta is unsigned: above INT64_MAX a plain cast would turn negative and move the time back,
// so it is capped before the saturating sum.
std::int64_t add_us(std::int64_t at, std::uint64_t delta) {
  const auto since = static_cast<std::int64_t>(std::min<std::uint64_t>(delta, INT64_MAX));
  return book::saturating_add(at, since);
}

}  // namespace

SectionList list_sections(const std::string& path, const std::function<bool(const SectionList&)>& go_on) {
  SectionList out;
  FileReader reader(path);
  std::uint64_t delta = 0;
  std::string_view document;
  std::uint64_t seen = 0;
  while (reader.next_raw(delta, document)) {
    if (is_section_document(document)) {
      SectionInfo info;
      info.number = static_cast<std::uint32_t>(out.sections.size() + 1);
      info.section = section_of(reader, document);
      info.end_us = info.section.start_us;
      out.sections.push_back(std::move(info));
    } else if (out.sections.empty()) {
      throw ReadError(fmt::format("{} does not start with a section", path));
    } else {
      // The end is the start plus the deltas so far: a start of 1,000 with deltas 200 and 300
      // gives 2 entries and an end of 1,500.
      SectionInfo& last = out.sections.back();
      ++last.entries;
      last.end_us = add_us(last.end_us, delta);
    }
    // Section starts count here too. An empty go_on is tested first because calling an empty
    // std::function throws.
    if (++seen % k_ask_every == 0 && go_on && !go_on(out)) return out;
  }
  out.stop = reader.stop_reason();
  if (out.sections.empty()) {
    throw ReadError(out.stop.empty() ? fmt::format("{} holds no recorded section", path) : out.stop);
  }
  return out;
}

std::pair<Section, std::uint32_t> find_section(FileReader& reader, const SectionChoice& choice) {
  std::uint64_t delta = 0;
  std::string_view document;
  std::uint32_t number = 0;
  while (reader.next_raw(delta, document)) {
    const bool section = is_section_document(document);
    if (number == 0 && !section)
      throw ReadError(fmt::format("{} does not start with a section", reader.path()));
    if (!section) continue;
    ++number;
    // With a number given, the sections before it are passed undecoded; with only a symbol, each
    // start up to the match is decoded and may throw.
    if (choice.number && number != *choice.number) continue;
    Section found = section_of(reader, document);
    if (choice.number && choice.symbol && found.symbol != *choice.symbol) {
      throw ReadError(fmt::format("Section {} of {} is {}, not {}", number, reader.path(),
                                  log::escape(found.symbol), log::escape(*choice.symbol)));
    }
    if (!choice.symbol || found.symbol == *choice.symbol) return {std::move(found), number};
  }
  // Zero means no document was read at all, since a first document that is no section has thrown
  // above.
  if (number == 0) {
    throw ReadError(reader.stop_reason().empty() ? fmt::format("{} holds no recorded section", reader.path())
                                                 : reader.stop_reason());
  }
  std::string text = choice.number ? fmt::format("{} holds {} section{}, no section {}", reader.path(),
                                                 number, number == 1 ? "" : "s", *choice.number)
                                   : fmt::format("{} holds no section for {}", reader.path(),
                                                 log::escape(choice.symbol.value_or("")));
  if (!reader.stop_reason().empty()) text += " (" + reader.stop_reason() + ")";
  throw ReadError(text);
}

std::string length_text(std::int64_t us) {
  if (us < 0) us = 0;
  // Microseconds are cut, not rounded: 3,723,250,999 us is 3,723,250 ms, so 1 hour, 62 % 60 = 2
  // minutes, 3 seconds and 250 ms.
  const std::int64_t ms = us / 1000;
  return fmt::format("{}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string section_line(const SectionInfo& info) {
  return fmt::format("{:>3}  {:<10} {:<6} {}  {:>12}  {} entries", info.number,
                     log::escape(info.section.symbol), log::escape(info.section.transport),
                     utc_text(info.section.start_us), length_text(info.length_us()), info.entries);
}

}  // namespace depthwarden::record

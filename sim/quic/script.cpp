/*
 * Turns a script's JSON text into one flat list of steps per connection, with hex and documents
 * already encoded to bytes, so that playing a step needs no JSON. Loading reads the file and hands
 * its text to the parser, which walks the connections and then their steps; a repeat recurses and
 * copies its body out in full. Only numbering is left open: a document without its own "seq"
 * carries the offset of a slot to be stamped when it is sent. Errors in the script surface as
 * QuicScriptError, whose text gains the step and connection numbers on its way up.
 */
#include "quic/script.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "msgpack_writer.hpp"

namespace depthwarden::sim {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t k_max_steps = 5'000'000;  // after expanding repeats

// Digits go in pairs, high half first: "81a3" gives the bytes 0x81 and 0xA3. An empty text gives
// no bytes. `what` names the script key in the error.
std::string bytes_of_hex(const std::string& hex, const char* what) {
  if (hex.size() % 2 != 0) throw QuicScriptError(std::string(what) + " needs an even number of hex digits");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto nibble = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw QuicScriptError(std::string(what) + " holds a character that is not a hex digit");
    };
    bytes.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return bytes;
}

// Bytes MessagePack puts before a text of this length: one up to 31, then a marker with a length
// of 1, 2 or 4 bytes. It has to agree with what MsgpackWriter writes, or padded documents miss
// their size.
std::size_t str_header_size(std::size_t length) {
  if (length <= 31) return 1;
  if (length <= 0xFF) return 2;
  if (length <= 0xFFFF) return 3;
  return 5;
}

// The document; without "seq" a 9-byte slot goes first for the connection's numbering. With
// `pad_to`, an extra "pad" text makes the document exactly that long.
void encode_document(const Json& doc, std::optional<std::size_t> pad_to, QuicStep& step) {
  if (!doc.is_object()) throw QuicScriptError("a document must be a JSON object");
  const bool numbered = !doc.contains("seq");
  // May run twice for one step. "seq" goes first, so seq_slot is the same offset whatever the
  // padding.
  const auto encode = [&](std::optional<std::size_t> pad) {
    MsgpackWriter out;
    out.map(static_cast<std::uint32_t>(doc.size() + (numbered ? 1 : 0) + (pad ? 1 : 0)));
    if (numbered) {
      out.str("seq");
      step.seq_slot = out.fixed_uint64(0);
    }
    for (const auto& [key, value] : doc.items()) {
      out.str(key);
      encode_json(out, value);
    }
    if (pad) {
      out.str("pad");
      out.str(std::string(*pad, 'p'));
    }
    return out.take();
  };
  try {
    // Only a whole number from 0 up moves the connection's numbering; another kind of "seq" is
    // just sent.
    if (!numbered && doc["seq"].is_number_unsigned()) step.sets_seq = doc["seq"].get<std::uint64_t>();
    if (!pad_to) {
      step.data = encode(std::nullopt);
      return;
    }
    const std::size_t empty_padded = encode(std::size_t{0}).size();  // with a 1-byte empty "pad" text
    // The header of the pad text grows with the text, so each header size is tried until the
    // length left over really needs it. With empty_padded 20 and pad_to 60, header 1 leaves 40
    // bytes, which need a 2-byte header; header 2 leaves 39, which agrees: 19 + 2 + 39 = 60.
    for (std::size_t header : {1u, 2u, 3u, 5u}) {
      if (*pad_to + 1 < empty_padded + header) continue;
      const std::size_t length = *pad_to + 1 - empty_padded - header;
      if (str_header_size(length) != header) continue;
      step.data = encode(length);
      return;
    }
  } catch (const JsonEncodeError& error) {
    throw QuicScriptError(std::string("document: ") + error.what());
  }
  throw QuicScriptError("\"pad_to\" is smaller than the document");
}

// Fractions are cut off: 2.9 becomes 2 ms.
std::chrono::milliseconds millis(const Json& value, const char* what) {
  if (!value.is_number() || value.get<double>() < 0)
    throw QuicScriptError(std::string(what) + " needs a number >= 0");
  return std::chrono::milliseconds(static_cast<std::int64_t>(value.get<double>()));
}

// The key must be present, so callers test with contains() first. The parser stores whole numbers
// from 0 up as unsigned, so -1 and 3.0 are both refused.
std::uint64_t count_of(const Json& step, const char* key) {
  if (!step[key].is_number_unsigned()) throw QuicScriptError(std::string("\"") + key + "\" needs a number >= 0");
  return step[key].get<std::uint64_t>();
}

void parse_steps(const Json& steps, QuicConnectionScript& out);

QuicStep stream_step(const Json& step) {
  QuicStep out{QuicStep::Kind::Stream};
  if (step.contains("stream")) {
    // Only this form is framed and numbered. Raw bytes go out as they are, and "pad_to" and
    // "length" are not read for them.
    out.framed = true;
    std::optional<std::size_t> pad_to;
    if (step.contains("pad_to")) pad_to = count_of(step, "pad_to");
    encode_document(step["stream"], pad_to, out);
    if (step.contains("length")) out.length = static_cast<std::uint32_t>(count_of(step, "length"));
  } else {
    if (!step["stream_hex"].is_string()) throw QuicScriptError("\"stream_hex\" needs a string");
    out.data = bytes_of_hex(step["stream_hex"].get<std::string>(), "\"stream_hex\"");
  }
  if (step.contains("chunk")) out.chunk = count_of(step, "chunk");
  if (step.contains("chunk_ms")) out.chunk_pause = millis(step["chunk_ms"], "\"chunk_ms\"");
  if (step.contains("async")) out.async = step["async"].get<bool>();
  if (step.contains("fin")) out.fin = step["fin"].get<bool>();
  return out;
}

// The first key names the step and the others are its options. ordered_json keeps the order of the
// text, so the naming key has to be written first: {"timeout_ms": 5, "wait_subscribe": true} is an
// unknown step.
void parse_step(const Json& step, QuicConnectionScript& out) {
  if (!step.is_object() || step.empty()) throw QuicScriptError("a step must be a JSON object");
  const std::string& key = step.begin().key();
  const Json& value = step.begin().value();
  if (key == "auth") {
    QuicStep auth{QuicStep::Kind::Auth};
    if (value.is_null()) {
      auth.reply = false;
    } else if (value.is_string()) {
      auth.data = value.get<std::string>();
    } else {
      throw QuicScriptError("\"auth\" needs a string or null");
    }
    out.push_back(std::move(auth));
  } else if (key == "auth_fin") {
    out.push_back({QuicStep::Kind::AuthFin});
  } else if (key == "wait_subscribe") {
    QuicStep wait{QuicStep::Kind::WaitSubscribe};
    wait.duration = step.contains("timeout_ms") ? millis(step["timeout_ms"], "\"timeout_ms\"")
                                                : std::chrono::milliseconds(10000);
    out.push_back(std::move(wait));
  } else if (key == "datagram") {
    QuicStep datagram{QuicStep::Kind::Datagram};
    encode_document(value, std::nullopt, datagram);
    out.push_back(std::move(datagram));
  } else if (key == "datagram_hex") {
    if (!value.is_string()) throw QuicScriptError("\"datagram_hex\" needs a string");
    QuicStep datagram{QuicStep::Kind::Datagram};
    datagram.data = bytes_of_hex(value.get<std::string>(), "\"datagram_hex\"");
    out.push_back(std::move(datagram));
  } else if (key == "stream" || key == "stream_hex") {
    out.push_back(stream_step(step));
  } else if (key == "wait_ms") {
    QuicStep wait{QuicStep::Kind::Wait};
    wait.duration = millis(value, "\"wait_ms\"");
    out.push_back(std::move(wait));
  } else if (key == "close") {
    QuicStep close{QuicStep::Kind::Close};
    if (!value.is_object()) throw QuicScriptError("\"close\" needs {\"code\": N, \"reason\": \"...\"}");
    close.code = value.value("code", std::uint64_t{0});
    close.data = value.value("reason", std::string());
    out.push_back(std::move(close));
  } else if (key == "silent") {
    out.push_back({QuicStep::Kind::Silent});
  } else if (key == "repeat") {
    if (!value.is_number_unsigned() || !step.contains("steps"))
      throw QuicScriptError("\"repeat\" needs a count and \"steps\"");
    QuicConnectionScript body;
    parse_steps(step["steps"], body);
    const auto count = value.get<std::uint64_t>();
    // Divides rather than multiplies, so a huge count cannot overflow. A body of 3 steps allows
    // 5,000,000 / 3 = 1,666,666 rounds. The test for an empty body avoids a division by zero.
    if (!body.empty() && count > k_max_steps / body.size()) throw QuicScriptError("\"repeat\" makes too many steps");
    for (std::uint64_t i = 0; i < count; ++i) out.insert(out.end(), body.begin(), body.end());
  } else {
    throw QuicScriptError("unknown step \"" + key + "\"");
  }
  if (out.size() > k_max_steps) throw QuicScriptError("too many steps");
}

void parse_steps(const Json& steps, QuicConnectionScript& out) {
  if (!steps.is_array()) throw QuicScriptError("steps must be a JSON array");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    try {
      parse_step(steps[i], out);
    } catch (const QuicScriptError& error) {
      // Nested lists add one prefix per level, such as "step 3: step 1: ..." for the first step
      // inside a repeat that is itself the third step.
      throw QuicScriptError("step " + std::to_string(i + 1) + ": " + error.what());
    } catch (const Json::exception& error) {
      throw QuicScriptError("step " + std::to_string(i + 1) + ": " + error.what());
    }
  }
}

}  // namespace

std::vector<QuicConnectionScript> parse_quic_script(std::string_view json_text) {
  Json script;
  try {
    script = Json::parse(json_text);
  } catch (const Json::parse_error& error) {
    throw QuicScriptError(error.what());
  }
  // An empty script is refused because a session picks its entry by min(index, size - 1), which
  // needs at least one. A connection with an empty list of steps is accepted.
  if (!script.is_array() || script.empty()) throw QuicScriptError("the script must be a non-empty array of connections");
  std::vector<QuicConnectionScript> connections;
  for (std::size_t i = 0; i < script.size(); ++i) {
    QuicConnectionScript steps;
    try {
      parse_steps(script[i], steps);
    } catch (const QuicScriptError& error) {
      throw QuicScriptError("connection " + std::to_string(i + 1) + ": " + error.what());
    }
    connections.push_back(std::move(steps));
  }
  return connections;
}

std::vector<QuicConnectionScript> load_quic_script(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw QuicScriptError("cannot read the file");
  std::stringstream text;
  text << file.rdbuf();
  return parse_quic_script(text.str());
}

}  // namespace depthwarden::sim

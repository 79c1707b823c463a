/*
 * Turns the text of a script into lists of steps that can be played without looking at JSON again.
 * Parsing runs top down, from the endpoints through their connections to the single steps, and
 * errors from a lower level get the place of the upper one put in front. Documents are encoded to
 * MessagePack here, so a bad one is reported at load time, while a missing sequence number is left
 * as a gap to be stamped on sending. Repeats are written out in full, which keeps a step list
 * flat.
 */
#include "script.hpp"

#include <fstream>
#include <sstream>

#include "msgpack_writer.hpp"

namespace depthwarden::sim {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t k_max_steps = 5'000'000;  // after expanding repeats

// Reads two digits at a time, so "81a3" gives the bytes 0x81 and 0xa3. `used` must come back as 2:
// for "4g" stoi stops after one digit, and the pair is refused.
std::string hex_to_bytes(const std::string& hex) {
  if (hex.size() % 2 != 0) throw ScriptError("\"send_hex\" needs an even number of hex digits");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    std::size_t used = 0;
    int value = 0;
    try {
      value = std::stoi(hex.substr(i, 2), &used, 16);
    } catch (const std::exception&) {
      // stoi throws when it finds no digit at all; a zero here lets the check below report that
      // case too.
      used = 0;
    }
    if (used != 2) throw ScriptError("\"send_hex\" holds a character that is not a hex digit");
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// A document without "seq" gets a 9-byte slot first, which the connection fills when sending.
Step document_step(const Json& doc) {
  if (!doc.is_object()) throw ScriptError("\"send\" needs a JSON object");
  Step step{Step::Kind::SendBinary};
  MsgpackWriter out;
  try {
    if (doc.contains("seq")) {
      // Just an unsigned number moves the connection's numbering; a "seq" of another kind is still
      // encoded as given but leaves the numbering alone.
      if (doc["seq"].is_number_unsigned()) step.sets_seq = doc["seq"].get<std::uint64_t>();
      encode_json(out, doc);
    } else {
      // The map header must count the added "seq" as well: an object with 2 keys is announced as a
      // map of 3.
      out.map(static_cast<std::uint32_t>(doc.size() + 1));
      out.str("seq");
      step.seq_slot = out.fixed_uint64(0);
      for (const auto& [key, value] : doc.items()) {
        out.str(key);
        encode_json(out, value);
      }
    }
  } catch (const JsonEncodeError& error) {
    throw ScriptError(std::string("\"send\": ") + error.what());
  }
  step.data = out.take();
  return step;
}

// The row a scripted wall rests in unless the step names another: far from the positions of the
// simulator's own book (0 to 19) and of the tests' snapshots.
constexpr std::int64_t k_wall_position = 100;

// A "wall" step (`place`: a depth insert of its size) or a "pull_wall" step (a depth delete of its
// row) as the depth document it sends.
Json wall_document(const Json& wall, bool place) {
  const char* what = place ? "\"wall\"" : "\"pull_wall\"";
  if (!wall.is_object()) throw ScriptError(std::string(what) + " needs a JSON object");
  // The condition is worked out before the call, so each one tests contains() first and reads the
  // key only when it is there.
  const auto need = [&](const char* key, bool ok, const char* kind) {
    if (!ok) throw ScriptError(std::string(what) + " needs \"" + key + "\": " + kind);
  };
  need("symbol", wall.contains("symbol") && wall["symbol"].is_string(), "a string");
  need("side", wall.contains("side") && (wall["side"] == "bid" || wall["side"] == "ask"),
       "\"bid\" or \"ask\"");
  const bool has_price = wall.contains("price") && wall["price"].is_number();
  // Placing a wall requires a price. Pulling one may leave it out, and 0.0 is sent then, but a
  // price that is given must still be a number.
  need("price", has_price || (!place && !wall.contains("price")), "a number");
  const bool has_size = wall.contains("size") && wall["size"].is_number_unsigned() && wall["size"] > 0;
  need("size", !place || has_size, "a whole number above 0");
  need("position", !wall.contains("position") || wall["position"].is_number_integer(), "a whole number");
  need("exchange", !wall.contains("exchange") || wall["exchange"].is_string(), "a string");
  return Json{{"type", "depth"},
              {"symbol", wall["symbol"]},
              {"position", wall.value("position", k_wall_position)},
              {"operation", place ? 0 : 2},
              {"side", wall["side"]},
              {"price", has_price ? wall["price"] : Json(0.0)},
              {"size", place ? wall["size"] : Json(0)},
              {"exchange", wall.value("exchange", std::string("WALL"))}};
}

std::chrono::milliseconds millis(const Json& value, const char* what) {
  if (!value.is_number() || value.get<double>() < 0)
    throw ScriptError(std::string(what) + " needs a number >= 0");
  // Fractions are cut off: 2.9 becomes 2 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(value.get<double>()));
}

// The reference points into the parsed JSON, so callers must copy the text before that goes away.
const std::string& text_of(const Json& value, const char* what) {
  if (!value.is_string()) throw ScriptError(std::string(what) + " needs a string");
  return value.get_ref<const std::string&>();
}

void parse_steps(const Json& steps, std::vector<Step>& out);

void parse_step(const Json& step, std::vector<Step>& out) {
  if (!step.is_object() || step.empty()) throw ScriptError("a step must be a JSON object");
  // The first key in the file's order names the step, which is why the JSON type must be the
  // ordered one. Options such as "timeout_ms" or "steps" have to come after it.
  const std::string& key = step.begin().key();
  const Json& value = step.begin().value();
  if (key == "send") {
    out.push_back(document_step(value));
  } else if (key == "wall" || key == "pull_wall") {
    out.push_back(document_step(wall_document(value, key == "wall")));
  } else if (key == "send_hex") {
    out.push_back({Step::Kind::SendBinary, hex_to_bytes(text_of(value, "\"send_hex\""))});
  } else if (key == "send_text") {
    out.push_back({Step::Kind::SendText, text_of(value, "\"send_text\"")});
  } else if (key == "send_json") {
    out.push_back({Step::Kind::SendText, value.dump()});
  } else if (key == "ping") {
    out.push_back({Step::Kind::Ping, text_of(value, "\"ping\"")});
  } else if (key == "wait_ms") {
    out.push_back({Step::Kind::Wait, {}, {}, {}, millis(value, "\"wait_ms\"")});
  } else if (key == "wait_text") {
    const auto timeout = step.contains("timeout_ms") ? millis(step["timeout_ms"], "\"timeout_ms\"")
                                                     : std::chrono::milliseconds(10000);
    out.push_back({Step::Kind::WaitText, text_of(value, "\"wait_text\""), {}, {}, timeout});
  } else if (key == "close") {
    out.push_back({Step::Kind::Close});
  } else if (key == "drop") {
    out.push_back({Step::Kind::Drop});
  } else if (key == "silent") {
    out.push_back({Step::Kind::Silent});
  } else if (key == "repeat") {
    if (!value.is_number_unsigned() || !step.contains("steps")) {
      throw ScriptError("\"repeat\" needs a count and \"steps\"");
    }
    std::vector<Step> body;
    parse_steps(step["steps"], body);
    const auto count = value.get<std::uint64_t>();
    // Dividing the limit avoids an overflow that multiplying could cause: with a body of 2 steps a
    // count up to 2,500,000 passes.
    if (!body.empty() && count > k_max_steps / body.size())
      throw ScriptError("\"repeat\" makes too many steps");
    for (std::uint64_t i = 0; i < count; ++i) out.insert(out.end(), body.begin(), body.end());
  } else {
    throw ScriptError("unknown step \"" + key + "\"");
  }
  // Checked after each step on the list being filled, so nested repeats are bounded at every level
  // and not just in the final list.
  if (out.size() > k_max_steps) throw ScriptError("too many steps");
}

void parse_steps(const Json& steps, std::vector<Step>& out) {
  if (!steps.is_array()) throw ScriptError("steps must be a JSON array");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    try {
      parse_step(steps[i], out);
    } catch (const ScriptError& error) {
      // Numbers count from 1 and nest: a fault in the first step of a repeat that is itself second
      // reads "step 2: step 1: ...".
      throw ScriptError("step " + std::to_string(i + 1) + ": " + error.what());
    }
  }
}

ConnectionScript parse_connection(const Json& entry) {
  if (entry == "refuse") return ConnectionVerdict::Refuse;
  if (entry == "drop") return ConnectionVerdict::Drop;
  if (!entry.is_array()) throw ScriptError("a connection is \"refuse\", \"drop\" or an array of steps");
  std::vector<Step> steps;
  parse_steps(entry, steps);
  return steps;
}

std::optional<std::vector<ConnectionScript>> parse_endpoint(const Json& root, const char* name) {
  // No value means that the endpoint is served live, which differs from an empty array: that is an
  // error, because script_for_connection() needs at least one entry.
  if (!root.contains(name)) return std::nullopt;
  const Json& entries = root[name];
  if (!entries.is_array() || entries.empty()) {
    throw ScriptError(std::string("\"") + name + "\" must be a non-empty array of connections");
  }
  std::vector<ConnectionScript> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    try {
      out.push_back(parse_connection(entries[i]));
    } catch (const ScriptError& error) {
      throw ScriptError(std::string("\"") + name + "\" connection " + std::to_string(i + 1) + ": " +
                        error.what());
    }
  }
  return out;
}

}  // namespace

Script parse_script(std::string_view json_text) {
  Json root;
  try {
    root = Json::parse(json_text);
  } catch (const Json::parse_error& error) {
    throw ScriptError(std::string("not valid JSON: ") + error.what());
  }
  if (!root.is_object()) throw ScriptError("the script must be a JSON object");
  for (const auto& [key, value] : root.items()) {
    // Refusing other keys keeps a mistyped endpoint name from being taken as "not scripted" and
    // served live.
    if (key != "l2" && key != "luld")
      throw ScriptError("unknown endpoint \"" + key + "\" (use \"l2\" or \"luld\")");
  }
  return {parse_endpoint(root, "l2"), parse_endpoint(root, "luld")};
}

Script load_script(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ScriptError("cannot open " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return parse_script(text.str());
}

const ConnectionScript& script_for_connection(const std::vector<ConnectionScript>& entries,
                                              std::size_t index) {
  // With 2 entries, indexes 0, 1, 2 and 7 give entries 0, 1, 1 and 1. The list must not be empty,
  // or size() - 1 would wrap around. The result refers into `entries`.
  return entries[std::min(index, entries.size() - 1)];
}

}  // namespace depthwarden::sim

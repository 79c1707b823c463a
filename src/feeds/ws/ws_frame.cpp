/*
 * Builds and reads WebSocket frames in memory, with no socket access: a stateless header parser,
 * an encoder for masked client frames, handshake values, and a Reader that turns received bytes
 * into messages, pings and a close. Bytes enter through the space prepare() returns, and next()
 * then takes events out until it needs more input. Unfragmented payloads are handed out as views
 * into the read buffer, so their bytes are given up only at the following next() or prepare(). The
 * first protocol error or close frame is kept as the final event.
 */
#include "feeds/ws/ws_frame.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <stdexcept>

namespace depthwarden::ws_frame {

namespace {

using boost::beast::websocket::error;

std::error_code make_error(error code) {
  return boost::beast::websocket::make_error_code(code);
}

// 0 to 2 are the data opcodes and 8 to 10 the control opcodes; 3 to 7 and 11 to 15 are reserved.
bool known_opcode(std::uint8_t opcode) {
  return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

// Network byte order, at most 8 bytes: 01 2C gives 1 * 256 + 44 = 300.
std::uint64_t load_be(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

// Every started group of 3 bytes becomes 4 characters, so 16 bytes give 24 and 20 give 28.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is not
// in the returned count.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

void random_bytes(unsigned char* out, int size) {
  if (RAND_bytes(out, size) != 1) throw std::runtime_error("no random bytes for WebSocket masking");
}

}  // namespace

// Judges the first two bytes before asking for more, so a bad frame fails without waiting for its
// payload. Ok means only that the header is complete; the payload may still be missing. For
// example, 81 7E 01 00 is a final text frame with a 4-byte header and 256 payload bytes.
Parse parse_server_header(std::span<const std::uint8_t> bytes, Header& header, std::error_code& error_out) {
  if (bytes.size() < 2) return Parse::NeedMore;
  const std::uint8_t first = bytes[0];
  const std::uint8_t second = bytes[1];
  const auto fail = [&](error code) {
    error_out = make_error(code);
    return Parse::Error;
  };
  if (first & 0x70) return fail(error::bad_reserved_bits);
  if (!known_opcode(first & 0x0F)) return fail(error::bad_opcode);
  if (second & 0x80) return fail(error::bad_masked_frame);
  header.fin = (first & 0x80) != 0;
  header.opcode = static_cast<Opcode>(first & 0x0F);
  const std::uint8_t length = second & 0x7F;
  // Control frames may arrive between the fragments of a message, so they must be whole and short.
  // Past this check, only data frames can use the extended lengths.
  if (is_control(header.opcode)) {
    if (!header.fin) return fail(error::bad_control_fragment);
    if (length > 125) return fail(error::bad_control_size);
  }
  if (length < 126) {
    header.header_size = 2;
    header.payload_size = length;
  } else if (length == 126) {
    if (bytes.size() < 4) return Parse::NeedMore;
    header.header_size = 4;
    header.payload_size = load_be(bytes.data() + 2, 2);
  } else {
    if (bytes.size() < 10) return Parse::NeedMore;
    header.header_size = 10;
    header.payload_size = load_be(bytes.data() + 2, 8);
    // The protocol keeps the top bit zero. This also means that adding the header size to the
    // payload size cannot wrap in 64 bits.
    if (header.payload_size >> 63) return fail(error::bad_size);
  }
  return Parse::Ok;
}

// Appends to whatever `out` already holds. `payload` must not view `out`, which may reallocate
// while the header is added. A 300-byte payload gets the length bytes FE 01 2C: mask bit with 126,
// then 300 in big-endian order.
void append_client_frame(std::string& out, Opcode opcode, std::string_view payload,
                         std::array<std::uint8_t, 4> mask) {
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    out.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  const std::size_t start = out.size();
  out.append(payload);
  // Masks the copy in `out`, leaving the caller's payload as it was; the mask index starts at the
  // payload, not at the frame.
  for (std::size_t i = 0; i < payload.size(); ++i)
    out[start + i] = static_cast<char>(out[start + i] ^ mask[i % 4]);
}

// An empty payload is a valid close without a code, while a single byte cannot hold one. 03 E8
// reads as 1000; 1005 and 1006 are refused because they must never be sent in a frame.
CloseCode parse_close_payload(std::string_view payload) {
  if (payload.empty()) return {};
  if (payload.size() == 1) return {0, make_error(error::bad_close_size)};
  const auto code =
      static_cast<std::uint16_t>(load_be(reinterpret_cast<const std::uint8_t*>(payload.data()), 2));
  // Codes a peer may send: 1000-1003, 1007-1011 and the registered/private range 3000-4999.
  const bool valid =
      (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
  if (!valid) return {code, make_error(error::bad_close_code)};
  return {code, {}};
}

// Returns `size` writable bytes after the unread ones, without counting them as received. Views
// from earlier events end here, since the buffer may move. With 100 bytes, start_ 60 and end_ 90,
// a request for 30 moves the 30 unread bytes to the front and needs no growth.
std::span<std::uint8_t> Reader::prepare(std::size_t size) {
  drop_delivered();
  if (start_ == end_) start_ = end_ = 0;
  if (buffer_.size() - end_ < size && start_ > 0) {
    // Move the unread tail to the front before growing.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buffer_.size() - end_ < size) buffer_.resize(end_ + size);
  return {buffer_.data() + end_, size};
}

// Releases what the last event's view pointed at. Fragments still being gathered stay, because the
// flag is set only once their message was handed out.
void Reader::drop_delivered() {
  start_ += delivered_;
  delivered_ = 0;
  if (fragments_delivered_) {
    fragments_.clear();
    fragments_delivered_ = false;
  }
}

// Ok only when the payload is here too. The subtraction cannot wrap, as a parsed header lies
// within the bytes.
Parse Reader::whole_frame(Header& header, std::error_code& error) const {
  const auto bytes = unread();
  const Parse parsed = parse_server_header(bytes, header, error);
  if (parsed == Parse::Ok && bytes.size() - header.header_size < header.payload_size) return Parse::NeedMore;
  return parsed;
}

// Bytes missing from the current frame: a 4-byte header and 300-byte payload with 104 bytes
// present gives 200. Zero also stands for an incomplete or bad header, so it does not prove that a
// frame is whole.
std::size_t Reader::wanted() const {
  Header header;
  std::error_code error;
  if (parse_server_header(unread(), header, error) != Parse::Ok) return 0;
  const std::uint64_t whole = header.header_size + header.payload_size;
  const std::size_t have = unread().size();
  return whole > have ? static_cast<std::size_t>(whole - have) : 0;
}

bool Reader::frame_buffered() const {
  Header header;
  std::error_code error;
  return !final_ && whole_frame(header, error) == Parse::Ok;
}

// Stricter than frame_buffered(): control frames, fragments and anything arriving inside a
// fragmented message answer false.
bool Reader::message_buffered() const {
  Header header;
  std::error_code error;
  return !final_ && !in_fragments_ && whole_frame(header, error) == Parse::Ok && header.fin &&
         (header.opcode == Opcode::Binary || header.opcode == Opcode::Text);
}

// After a protocol error the frame boundaries can't be relied on, so the error is stored and
// next() repeats it.
Reader::Event Reader::fail(std::error_code error) {
  Event event;
  event.kind = Event::Kind::Error;
  event.error = error;
  final_ = event;
  return event;
}

Reader::Event Reader::next() {
  drop_delivered();
  for (;;) {
    if (final_) return *final_;
    Header header;
    std::error_code error;
    const Parse parsed = whole_frame(header, error);
    if (parsed == Parse::Error) return fail(error);
    if (header.header_size > 0) {
      // Known as soon as the header is: a message over the limit is refused before it is read.
      const std::uint64_t so_far =
          in_fragments_ && header.opcode == Opcode::Continuation ? fragments_.size() : 0;
      // Compares with the room left: at a limit of 100 with 70 bytes gathered, a 40-byte
      // continuation exceeds 30 and is refused. The min keeps the subtraction from wrapping.
      if (header.payload_size > message_limit_ - std::min<std::uint64_t>(so_far, message_limit_)) {
        return fail(make_error(error::message_too_big));
      }
    }
    // Nothing has been consumed, so the same frame is parsed again from its header once more bytes
    // arrive.
    if (parsed == Parse::NeedMore) return {};

    const std::size_t total = header.header_size + static_cast<std::size_t>(header.payload_size);
    const std::string_view payload(
        reinterpret_cast<const char*>(buffer_.data() + start_ + header.header_size),
        static_cast<std::size_t>(header.payload_size));
    Event event;
    switch (header.opcode) {
      case Opcode::Text:
      case Opcode::Binary:
        if (in_fragments_) return fail(make_error(error::bad_data_frame));
        if (header.fin) {
          // The view points into buffer_, so start_ moves past the frame only in drop_delivered().
          delivered_ = total;
          event.kind = Event::Kind::Message;
          event.text = header.opcode == Opcode::Text;
          event.data = payload;
          return event;
        }
        in_fragments_ = true;
        fragments_text_ = header.opcode == Opcode::Text;
        // Fragments are copied, so their bytes can be released at once.
        fragments_.assign(payload);
        start_ += total;
        break;
      case Opcode::Continuation:
        if (!in_fragments_) return fail(make_error(error::bad_continuation));
        fragments_.append(payload);
        start_ += total;
        if (header.fin) {
          in_fragments_ = false;
          fragments_delivered_ = true;
          event.kind = Event::Kind::Message;
          event.text = fragments_text_;
          event.data = fragments_;
          return event;
        }
        break;
      case Opcode::Ping:
        // A ping between fragments leaves the gathered ones untouched, and the message continues
        // afterwards.
        delivered_ = total;
        event.kind = Event::Kind::Ping;
        event.data = payload;
        return event;
      case Opcode::Pong:
        start_ += total;
        break;
      case Opcode::Close: {
        const auto close = parse_close_payload(payload);
        start_ += total;
        if (close.error) return fail(close.error);
        event.kind = Event::Kind::Close;
        event.close_code = close.code;
        final_ = event;
        return event;
      }
    }
  }
}

std::string make_handshake_key() {
  unsigned char nonce[16];
  random_bytes(nonce, sizeof nonce);
  return base64(nonce, sizeof nonce);
}

// The value a server must answer with for `key`. The key is hashed as its base64 text, not decoded
// first.
std::string handshake_accept(std::string_view key) {
  static constexpr std::string_view k_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += k_guid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64(digest, sizeof digest);
}

// The protocol asks for a new unpredictable mask for each frame, so a result should not be reused.
// Throws when no random bytes can be had.
std::array<std::uint8_t, 4> make_mask() {
  std::array<std::uint8_t, 4> mask{};
  random_bytes(mask.data(), static_cast<int>(mask.size()));
  return mask;
}

}  // namespace depthwarden::ws_frame

/*
 * Writes server-side WebSocket frames and turns the client's byte stream back into whole messages.
 * Received bytes go in through append, in pieces of whatever size, and next is then called until
 * it returns nullopt, since one piece may hold several frames. Between calls the reader keeps the
 * unread bytes, the position in them and the fragments of an unfinished message. Broken framing is
 * thrown as a FrameError carrying the close code.
 */
#include "ws/frames.hpp"

namespace depthwarden::sim::ws {

void append_header(std::string& out, Opcode opcode, std::size_t size) {
  // 0x80 is the final bit: each frame written here is a whole message.
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  // The mask bit stays clear, as servers send unmasked. A size of 300 is written as 126, 0x01,
  // 0x2C.
  if (size < 126) {
    out.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
  }
}

void append_frame(std::string& out, Opcode opcode, std::string_view payload) {
  append_header(out, opcode, payload.size());
  out += payload;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  // The two code bytes count towards the control frame limit, so the reason is cut to what
  // remains.
  payload += reason.substr(0, k_max_control_payload - 2);
  return payload;
}

void MessageReader::append(const char* bytes, std::size_t size) {
  // Consumed bytes are dropped here rather than after each frame, so reading many small frames
  // moves the buffer once.
  if (at_ > 0) {
    buffer_.erase(0, at_);
    at_ = 0;
  }
  buffer_.append(bytes, size);
}

namespace {

std::uint8_t byte_at(const std::string& buffer, std::size_t at) {
  // char may be signed, and a byte such as 0x81 would then spoil the shifts and ORs that build
  // lengths.
  return static_cast<std::uint8_t>(buffer[at]);
}

}  // namespace

std::optional<Message> MessageReader::next() {
  while (true) {
    const std::size_t available = buffer_.size() - at_;
    // An incomplete frame leaves at_ alone, so the next call parses it again from its first byte.
    if (available < 2) return std::nullopt;
    const std::uint8_t first = byte_at(buffer_, at_);
    const std::uint8_t second = byte_at(buffer_, at_ + 1);
    const bool final = first & 0x80;
    const auto opcode = static_cast<Opcode>(first & 0x0f);
    if (first & 0x70) throw FrameError(k_close_protocol_error, "reserved bits set");
    if (!(second & 0x80)) throw FrameError(k_close_protocol_error, "unmasked client frame");
    std::size_t header = 2;
    std::uint64_t length = second & 0x7f;
    if (length == 126) {
      if (available < 4) return std::nullopt;
      length = (std::uint64_t{byte_at(buffer_, at_ + 2)} << 8) | byte_at(buffer_, at_ + 3);
      header = 4;
    } else if (length == 127) {
      if (available < 10) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | byte_at(buffer_, at_ + 2 + i);
      header = 10;
    }
    const bool control = static_cast<std::uint8_t>(opcode) & 0x08;
    switch (opcode) {
      case Opcode::Continuation:
      case Opcode::Text:
      case Opcode::Binary:
      case Opcode::Close:
      case Opcode::Ping:
      case Opcode::Pong:
        break;
      default:
        throw FrameError(k_close_protocol_error, "unknown opcode");
    }
    if (control && (!final || length > k_max_control_payload))
      throw FrameError(k_close_protocol_error, "bad control frame");
    // Checking length by itself first keeps the sum from wrapping on a huge 64-bit value. Doing it
    // before the wait below refuses an oversized frame from its header, without buffering it.
    if (length > max_message_ || partial_.size() + length > max_message_)
      throw FrameError(k_close_too_big, "message too big");
    if (available < header + 4 + length) return std::nullopt;

    const std::size_t mask_at = at_ + header;
    std::string payload = buffer_.substr(mask_at + 4, length);
    // The four key bytes repeat, so payload byte 5 uses key byte 1.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= buffer_[mask_at + (i & 3)];
    at_ = mask_at + 4 + length;

    // Control frames may arrive between fragments, so they return without touching partial_.
    if (control) {
      Message message;
      if (opcode == Opcode::Ping) message.kind = Message::Kind::Ping;
      if (opcode == Opcode::Pong) message.kind = Message::Kind::Pong;
      if (opcode == Opcode::Close) {
        message.kind = Message::Kind::Close;
        if (payload.size() == 1) throw FrameError(k_close_protocol_error, "bad close payload");
        if (payload.size() >= 2) {
          // Big-endian: 0x03 0xE8 gives 1000. With an empty payload close_code keeps its initial
          // value.
          message.close_code = static_cast<std::uint16_t>((byte_at(payload, 0) << 8) | byte_at(payload, 1));
          payload.erase(0, 2);
        }
      }
      message.payload = std::move(payload);
      return message;
    }
    if (opcode == Opcode::Continuation) {
      if (!partial_kind_) throw FrameError(k_close_protocol_error, "continuation without a message");
    } else {
      if (partial_kind_) throw FrameError(k_close_protocol_error, "new message inside a fragmented one");
      partial_kind_ = opcode == Opcode::Text ? Message::Kind::Text : Message::Kind::Binary;
    }
    partial_ += payload;
    if (final) {
      Message message{*partial_kind_, std::move(partial_)};
      // A moved-from string has no specified content, so it is cleared before the next message
      // builds on it.
      partial_.clear();
      partial_kind_.reset();
      return message;
    }
  }
}

}  // namespace depthwarden::sim::ws

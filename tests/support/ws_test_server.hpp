#pragma once
// A small WebSocket server for the feed tests: it listens on 127.0.0.1 (port chosen by the system),
// plain or TLS, runs on its own thread, records every frame a client sends (text, binary, pong,
// close) and lets the test thread send frames, close or drop a session, each call blocking until
// done. Also: a test certificate authority and a capture sink for log lines.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depthwarden::testing {

using namespace std::chrono_literals;

struct Frame {
  enum class Kind { Text, Binary, Pong, Close };
  Kind kind;
  std::string data;  // payload; for Close the close code as decimal text ("0" for none)
};

class ServerSession {
 public:
  struct State;
  explicit ServerSession(std::shared_ptr<State> state);

  std::string target() const;  // request target of the opening handshake
  // The next frame the client sent, in order; nullopt on time-out.
  std::optional<Frame> next_frame(std::chrono::milliseconds timeout = 5s);
  // Skips frames until one of `kind` arrives.
  std::optional<Frame> next_frame_of(Frame::Kind kind, std::chrono::milliseconds timeout = 5s);
  bool send_text(std::string text);
  bool send_binary(std::string bytes);
  bool send_ping(std::string payload);
  // One binary message sent as a frame per part, with a ping frame (this payload) between parts.
  bool send_binary_fragments(std::vector<std::string> parts, std::string ping_payload);
  bool close();  // closing handshake started by the server
  void drop();   // TCP connection closed without a close frame
  // True once the connection has ended (read side finished).
  bool wait_ended(std::chrono::milliseconds timeout = 5s);

 private:
  std::shared_ptr<State> state_;
};

class WsTestServer {
 public:
  struct TlsFiles {
    std::filesystem::path certificate_chain;
    std::filesystem::path private_key;
  };
  explicit WsTestServer(std::optional<TlsFiles> tls = std::nullopt);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port><path>", or "wss://<host>:<port><path>" for a TLS server.
  std::string url(std::string_view path, std::string_view tls_host = "localhost") const;
  // The next session whose opening handshake completed; nullptr on time-out.
  std::shared_ptr<ServerSession> next_session(std::chrono::milliseconds timeout = 5s);
  std::size_t sessions_accepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 with nothing listening (bound, then released).
std::uint16_t unused_port();

// A certificate authority and a server certificate for "localhost" and 127.0.0.1, written into a
// fresh temporary folder that is removed with the object.
class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  WsTestServer::TlsFiles server_files() const { return {dir_ / "server.pem", dir_ / "server.key"}; }

 private:
  std::filesystem::path dir_;
};

// Records every log line (level, target, text); installed through log::install.
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
  };
  // Installs a fresh capture for every target under "depthwarden" at trace level.
  static std::shared_ptr<LogCapture> install();

  std::vector<Line> lines();
  std::size_t count(spdlog::level::level_enum level, std::string_view text);
  std::size_t count_containing(std::string_view text);
  // Waits until `count(level, text)` reaches `at_least`.
  bool wait_for(spdlog::level::level_enum level, std::string_view text, std::size_t at_least = 1,
                std::chrono::milliseconds timeout = 5s);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<Line> lines_;
  std::condition_variable_any changed_;
};

// Polls `condition` until it holds or the time-out passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

}  // namespace depthwarden::testing

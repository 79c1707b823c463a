// The settings form refuses what can never work (a protocol no transport has, a URL of the wrong form)
// and says so; a refused save keeps the texts and moves the focus to the field at fault.

#include <gtest/gtest.h>

#include "core/run_state.hpp"
#include "frame_fixture.hpp"
#include "tui/keys.hpp"
#include "tui/overlays.hpp"
#include "tui/theme.hpp"

namespace depthwarden::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;
using testing::cells_text;

TEST(SettingsForm, RefusesUnknownProtocolsAndUrlsThatCanNeverWork) {
  struct Case {
    std::size_t field;
    const char* text;
    const char* error;  // "" when the form saves
  };
  const Case cases[] = {
      {config::setting_index(config::SettingField::Protocol), "foo",
       R"(Protocol: "foo" is not one of ws/quic/direct)"},
      {config::setting_index(config::SettingField::Protocol), "QUIC",
       R"(Protocol: "QUIC" is not one of ws/quic/direct)"},
      {config::setting_index(config::SettingField::Protocol), " quic ", ""},
      {config::setting_index(config::SettingField::Protocol), "direct", ""},
      {config::setting_index(config::SettingField::Protocol), "",
       ""},  // no saved protocol: the command line's stays
      {config::setting_index(config::SettingField::Remote), "htp:/bad url",
       "Remote URL: missing scheme (ws:// or wss://)"},
      {config::setting_index(config::SettingField::Remote), "http://relay/api/ws/l2",
       R"(Remote URL: unsupported scheme "http" (ws or wss expected))"},
      {config::setting_index(config::SettingField::Remote), "ws://bad host/api/ws/l2",
       "Remote URL: invalid host or port"},
      {config::setting_index(config::SettingField::Remote), "ws://relay:0/api/ws/l2",
       "Remote URL: invalid host or port"},
      {config::setting_index(config::SettingField::Remote), "ws://relay/api ws",
       "Remote URL: a blank or control character in the path or query"},
      // Only the form is read: a host that may not resolve is the feed's to retry.
      {config::setting_index(config::SettingField::Remote), "ws://no-such-host.example:1/api/ws/l2", ""},
      {config::setting_index(config::SettingField::QuicUrl), "http://x",
       "QUIC URL: QUIC URL must start with quic://"},
      {config::setting_index(config::SettingField::QuicUrl), "quic://relay",
       "QUIC URL: QUIC URL must include port: relay"},
      {config::setting_index(config::SettingField::QuicUrl), "quic://relay:99999",
       "QUIC URL: Invalid port '99999': number too large to fit in target type"},
      {config::setting_index(config::SettingField::QuicUrl), "quic://no-such-host.example:4433", ""},
      {config::setting_index(config::SettingField::QuicUrl), "quic://[::1]:4433", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TuiState state;
    state.cells = feed::make_run_state("AAPL", 5, {});
    std::vector<config::SavedSettings> saved;
    const SettingsSaver saver = [&saved](const config::SavedSettings& s) -> std::optional<std::string> {
      saved.push_back(s);
      return std::nullopt;
    };
    SettingsMode form{{"ws", "ws://relay/api/ws/l2", "quic://relay:4433", "127.0.0.1", "7497", ""},
                      config::setting_index(config::SettingField::ApiKey)};
    form.fields[c.field] = c.text;
    Mode mode = form;
    const auto outcome = handle_key(mode, state, KeyEvent::key(KeyCode::Enter), saver);
    if (*c.error == '\0') {
      EXPECT_EQ(outcome, TuiAction::reload_settings());
      ASSERT_EQ(saved.size(), 1u);
      continue;
    }
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(saved.empty()) << "a refused form saves nothing";
    ASSERT_TRUE(std::holds_alternative<SettingsMode>(mode));
    const auto& after = std::get<SettingsMode>(mode);
    EXPECT_EQ(after.error, c.error);
    EXPECT_EQ(after.focus, c.field);
    EXPECT_EQ(after.fields[c.field], c.text) << "the text is kept to be put right";
  }
}

// A long reason (a run that could not start) breaks at a blank onto a second line inside the box.
TEST(SettingsForm, ALongErrorTakesTwoLines) {
  SettingsMode form{{"direct", "", "", "127.0.0.1", "19999", ""},
                    config::setting_index(config::SettingField::Protocol)};
  form.error = "Not started: Cannot connect to 127.0.0.1:19999: Connection refused (and a long tail)";
  term::Buffer buffer(term::Rect{0, 0, 64, 19});
  render_overlay(form, buffer.area(), buffer);
  EXPECT_EQ(cells_text(buffer, 1, 13, 62), "  Not started: Cannot connect to 127.0.0.1:19999: Connection  ");
  EXPECT_EQ(cells_text(buffer, 1, 14, 62), "  refused (and a long tail)" + std::string(35, ' '));
  EXPECT_EQ(buffer.at(3, 14).style(), theme::k_red);
  EXPECT_EQ(cells_text(buffer, 1, 16, 45), "  Tab: next field   Enter: save   Esc: cancel");
}

}  // namespace
}  // namespace depthwarden::tui

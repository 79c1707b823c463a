#pragma once
// What TWS's error and notice codes mean to the direct feed and, in plain words, to the user: TWS's
// link to IB's servers (1100/1101/1102), its data farms (2103–2106, 2157, 2158) and the market depth
// request's refusals and resets (309, 354, 10089, 10092, 316, 317). Pure functions, no I/O.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace depthwarden::ibkr {

// What a connection notice (an ERR_MSG with id -1) says about TWS's own link.
enum class LinkEvent {
  None,          // anything else: information only
  Lost,          // 1100: TWS lost IB; our socket stays open, data stops
  RestoredKept,  // 1102: back, every subscription kept
  RestoredLost,  // 1101: back, every subscription gone: ask for them again
  FarmBroken,    // 2103, 2105, 2157
  FarmOk,        // 2104, 2106, 2158
};
LinkEvent link_event(std::int32_t code);

// The farm a 2103..2158 notice names: TWS's text ends with it ("...is broken:usfarm"); the kind of farm
// the code is about when the text names none.
std::string farm_name(std::int32_t code, std::string_view text);

// The health line's farm warning for the farms broken now; empty when there are none.
std::string farm_warning(const std::set<std::string>& broken);

// What a depth error or notice code means for the user, in plain words, beside TWS's own text:
// "no market depth: 3 of 3 depth requests in use by other programs (TWS 309: Max number (3) of ...)".
// None for the codes that mean nothing to the user.
std::optional<std::string> depth_notice(std::int32_t code, std::string_view text);

// Whether a depth code is a refusal (its notice goes once depth rows flow again), rather than a reset.
bool is_depth_refusal(std::int32_t code);

// 316: TWS halted the depth request and asks for a new one.
inline constexpr std::int32_t k_depth_halted = 316;

}  // namespace depthwarden::ibkr

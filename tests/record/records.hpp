#pragma once
// The records a decoded relay message stands for, in dispatch order (a snapshot gives one depth update
// per row), by the feeds' own mapping: what the tests compare a recording's contents with.

#include <variant>
#include <vector>

#include "core/dispatch.hpp"
#include "record/format.hpp"

namespace depthwarden::record {

inline void records_of(l2_types::L2Message& message, std::vector<Record>& out) {
  struct Visitor {
    std::vector<Record>& out;
    void operator()(l2_types::Depth& m) { out.emplace_back(feed::depth_update_of(m)); }
    void operator()(l2_types::Trade& m) { out.emplace_back(feed::trade_of(m)); }
    void operator()(l2_types::RtVolume& m) { out.emplace_back(feed::rt_volume_of(m)); }
    void operator()(l2_types::ContractInfo& m) { out.emplace_back(feed::company_of(m)); }
    void operator()(l2_types::Snapshot& m) {
      for (auto* side : {&m.bids, &m.asks}) {
        for (auto& entry : *side) out.emplace_back(feed::depth_update_of(entry));
      }
    }
    void operator()(l2_types::DepthStatus& m) { out.emplace_back(StatusText{std::move(m.message)}); }
  };
  std::visit(Visitor{out}, message);
}

}  // namespace depthwarden::record

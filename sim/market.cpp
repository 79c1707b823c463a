/*
 * Simulates the order book of one symbol and turns each change into encoded documents. A side has
 * a fixed number of row positions, and `touch_` holds the best bid and ask in whole ticks, from
 * which the deeper levels are counted outward. A step gives a due wall event the first turn and
 * otherwise draws one random event, which changes rows and then appends documents that describe
 * them. Trades also add to the volume and notional totals, so the volume document has to follow
 * the trades it covers. Wall times, places and sizes come from a second random generator, apart
 * from the one behind the ordinary events.
 */
#include "market.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace depthwarden::sim {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<std::string_view, 6> k_market_makers = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"};

// A built-in profile. `price` is where the book starts, and `tier1` picks the narrower LULD band
// for prices above 3.
struct KnownCompany {
  std::string_view symbol;
  std::string_view long_name;
  std::string_view industry;
  std::string_view category;
  double price;
  bool tier1;
};

constexpr std::array<KnownCompany, 12> k_companies = {{
    {"AAPL", "Apple Inc", "Technology", "Computers", 189.50, true},
    {"MSFT", "Microsoft Corp", "Technology", "Software", 415.20, true},
    {"NVDA", "NVIDIA Corp", "Technology", "Semiconductors", 121.40, true},
    {"AMD", "Advanced Micro Devices Inc", "Technology", "Semiconductors", 158.70, true},
    {"AMZN", "Amazon.com Inc", "Communications", "Internet", 183.10, true},
    {"TSLA", "Tesla Inc", "Consumer, Cyclical", "Auto Manufacturers", 248.30, true},
    {"PLTR", "Palantir Technologies Inc", "Technology", "Software", 24.85, false},
    {"GME", "GameStop Corp", "Consumer, Cyclical", "Retail", 23.60, false},
    {"SOFI", "SoFi Technologies Inc", "Financial", "Diversified Finan Serv", 7.45, false},
    {"ABAT", "American Battery Technology Co", "Industrial", "Environmental Control", 3.42, false},
    {"MULN", "Mullen Automotive Inc", "Consumer, Cyclical", "Auto Manufacturers", 0.4125, false},
    {"SPY", "SPDR S&P 500 ETF Trust", "Funds", "Equity Fund", 545.10, true},
}};

// FNV-1a: a stable hash, so a symbol gets the same generic profile and market on every run.
std::uint64_t stable_hash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  // The bytes are read as unsigned, because a signed char above 127 would be sign-extended and
  // change the hash.
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

double round_price(double price) {
  const double scale = price >= 1 ? 100.0 : 10000.0;
  return std::round(price * scale) / scale;
}

std::string utc_clock_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // gmtime_r fills the caller's struct, where gmtime would return a shared static one.
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace

// Looks the symbol up by exact match, so lower case misses the table. A symbol not found gets a
// generic profile whose price depends on the name alone.
CompanyProfile company_profile(std::string_view symbol) {
  for (const auto& known : k_companies) {
    if (known.symbol == symbol) {
      return {std::string(known.long_name), std::string(known.industry), std::string(known.category),
              known.price, known.tier1};
    }
  }
  // The remainder runs from 0 to 14499 cents, so prices run from 5.00 to 149.99; a remainder of
  // 1234 gives 17.34.
  const double price = 5.0 + static_cast<double>(stable_hash(symbol) % 14500) / 100.0;
  return {std::string(symbol) + " Holdings Inc", "Diversified", "Holding Companies-Divers", price, false};
}

// The width depends on the price range of the reference. At 100.00 it is 5 for tier 1 and 10
// otherwise, so the bands are 105 and 95 or 110 and 90. At 2.00 it is 0.40. At 0.50 the cap of
// 0.15 applies and gives 0.65 and 0.35, while at 0.10 the 75 % rule is smaller and gives 0.175 and
// 0.025.
LuldBands luld_bands_around(double reference, bool tier1) {
  double width = 0;
  if (reference > 3.0) {
    width = reference * (tier1 ? 0.05 : 0.10);
  } else if (reference >= 0.75) {
    width = reference * 0.20;
  } else {
    width = std::min(0.15, reference * 0.75);
  }
  // Each limit is rounded by its own size, so a band around 1 can have an upper limit in cents and
  // a lower one with four decimals. The floor keeps the lower limit above zero.
  return {round_price(reference + width), round_price(std::max(reference - width, 0.0001))};
}

// The later initialisers read the member `symbol_`, since the parameter has been moved from, so
// `symbol_` must be declared before them. Mixing the symbol's hash into the seed gives symbols
// different streams under one seed, and the inverted seed sets the wall generator apart from the
// main one.
Market::Market(std::string symbol, std::uint64_t seed, std::chrono::duration<double> wall_every)
    : symbol_(std::move(symbol)),
      profile_(company_profile(symbol_)),
      rng_(seed ^ stable_hash(symbol_)),
      wall_every_(std::chrono::duration_cast<Clock::duration>(wall_every)),
      wall_rng_(~seed ^ stable_hash(symbol_)) {
  // Must be set before build_book, which divides the reference price by it.
  tick_ = profile_.reference_price >= 1 ? 0.01 : 0.0001;
  build_book();
  // The day starts with 200,000 to 2,000,000 shares already traded. The notional is set so that
  // notional divided by volume lies within 0.4 % of the reference price.
  volume_ = 100.0 * random_int(2000, 20000);
  const double drift = std::uniform_real_distribution<double>(-0.004, 0.004)(rng_);
  notional_ = volume_ * profile_.reference_price * (1 + drift);
  next_wall_ = Clock::now() + wall_period();
}

// A mean of 60 seconds gives periods of 40 to 80 seconds.
Clock::duration Market::wall_period() {
  // Two thirds to four thirds of the mean, so walls come at irregular times.
  const double factor = std::uniform_real_distribution<double>(2.0 / 3, 4.0 / 3)(wall_rng_);
  return std::chrono::duration_cast<Clock::duration>(wall_every_ * factor);
}

// Both ends are included, and `lo` must not exceed `hi`.
int Market::random_int(int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng_);
}

bool Market::chance(double p) {
  return std::bernoulli_distribution(p)(rng_);
}

// Sizes grow with depth: round lots reach 600 shares at level 0 and 1400 at level 4.
std::int64_t Market::random_size(int level) {
  if (chance(0.08)) return random_int(1, 99);  // an odd lot now and then
  return 100 * static_cast<std::int64_t>(random_int(1, 6 + 2 * level));
}

// Level 0 is the touch and higher levels lie further from the other side: with a bid touch of
// 18950, level 2 is 18948. Level -1 is one tick better than the touch, which improve_touch uses.
std::int64_t Market::level_price(BookSide side, int level) const {
  return side == BookSide::Bid ? touch_[0] - level : touch_[1] + level;
}

std::vector<int> Market::rows_at(BookSide side, std::int64_t price_ticks) const {
  std::vector<int> found;
  const auto& rows = rows_[static_cast<int>(side)];
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    // A deleted row keeps its old price, so `present` must be checked too, or it would still count
    // at that level.
    if (rows[i].present && rows[i].price_ticks == price_ticks) found.push_back(i);
  }
  return found;
}

std::vector<int> Market::present_rows(BookSide side) const {
  std::vector<int> found;
  const auto& rows = rows_[static_cast<int>(side)];
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    if (rows[i].present) found.push_back(i);
  }
  return found;
}

// A market maker not yet quoting at that price on that side, so crowded levels show distinct names.
std::string Market::market_maker_for(BookSide side, std::int64_t price_ticks) {
  std::vector<std::string_view> free(k_market_makers.begin(), k_market_makers.end());
  for (int i : rows_at(side, price_ticks)) {
    std::erase(free, std::string_view(rows_[static_cast<int>(side)][i].market_maker));
  }
  // When all the names already quote at this price, one of them is used a second time.
  if (free.empty()) return std::string(k_market_makers[random_int(0, static_cast<int>(k_market_makers.size()) - 1)]);
  return std::string(free[random_int(0, static_cast<int>(free.size()) - 1)]);
}

void Market::build_book() {
  // The quotient can fall just short of a whole number in floating point, so it is rounded, not
  // cut: 189.50 at a tick of 0.01 gives 18950. The ask starts one tick above the bid.
  const auto reference = static_cast<std::int64_t>(std::llround(profile_.reference_price / tick_));
  touch_ = {reference, reference + 1};
  for (BookSide side : {BookSide::Bid, BookSide::Ask}) {
    auto& rows = rows_[static_cast<int>(side)];
    rows.assign(k_rows_per_side, Row{});
    std::array<int, k_levels> per_level{};
    for (int position = 0; position < k_rows_per_side; ++position) {
      // One row per level first, then crowd the levels near the touch.
      int level = position;
      // The inner draw sets the upper end of the outer one, which favours low levels: level 0
      // comes up about 41 % of the time and level 5 about 3 %. Levels 0 to 5 need room for the
      // rows beyond the first k_levels, or this loop would not end.
      while (level >= k_levels || per_level[level] >= k_max_rows_per_level)
        level = random_int(0, random_int(0, 5));
      ++per_level[level];
      const std::int64_t price = level_price(side, level);
      rows[position] = Row{price, random_size(level), market_maker_for(side, price), true};
    }
  }
}

// Reads the row as it stands, so callers change the row first and emit afterwards. A Delete still
// carries the price and market maker, because deleting clears `present` alone.
DepthDoc Market::depth_doc(BookSide side, int position, RowOperation operation) const {
  const Row& row = rows_[static_cast<int>(side)][position];
  return {position, operation, side, price_of(row.price_ticks), row.size, row.market_maker};
}

void Market::emit_depth(std::vector<Document>& out, BookSide side, int position, RowOperation operation) {
  DepthDoc doc = depth_doc(side, position, operation);
  // Encoded before `doc` is moved into the facts, so the bytes and the facts say the same.
  std::string bytes = encode_depth(symbol_, doc);
  out.push_back({std::move(bytes), std::move(doc)});
}

void Market::emit_trade(std::vector<Document>& out, double price, std::int64_t size,
                        const std::string& venue) {
  // The totals change with the trade itself, so an rt_volume document emitted after it already
  // includes it.
  volume_ += static_cast<double>(size);
  notional_ += price * static_cast<double>(size);
  TradeDoc trade{utc_clock_text(), price, size, venue};
  std::string bytes = encode_trade(symbol_, trade);
  out.push_back({std::move(bytes), std::move(trade)});
}

void Market::emit_rt_volume(std::vector<Document>& out) const {
  out.push_back({rt_volume_document(), RtVolumeDoc{volume_, vwap()}});
}

// Appends to `out` without clearing it. The thresholds give a resize 45 % of the steps, a trade at
// the touch 15 %, and a walk, a move, a delete and an insert 10 % each.
void Market::step(std::vector<Document>& out) {
  // A wall event takes the whole step. Skipping forget_wall_if_gone is fine here, since a wall
  // just placed is at its price and one just ended has been cleared.
  if (wall_every_ > Clock::duration::zero() && wall_event(out)) return;
  const double pick = std::uniform_real_distribution<double>(0, 1)(rng_);
  const std::size_t before = out.size();
  if (pick < 0.45) {
    resize_row(out);
  } else if (pick < 0.60) {
    trade_at_touch(out);
  } else if (pick < 0.70) {
    walk(out);
  } else if (pick < 0.80) {
    move_row(out);
  } else if (pick < 0.90) {
    delete_row(out);
  } else {
    insert_row(out);
  }
  if (out.size() == before) resize_row(out);  // the chosen event had nothing to act on
  forget_wall_if_gone();
}

void Market::resize_row(std::vector<Document>& out) {
  const BookSide side = chance(0.5) ? BookSide::Bid : BookSide::Ask;
  const auto candidates = present_rows(side);
  if (candidates.empty()) return;
  const int position = candidates[random_int(0, static_cast<int>(candidates.size()) - 1)];
  Row& row = rows_[static_cast<int>(side)][position];
  std::int64_t size = row.size + 100 * random_int(-3, 3);
  // A draw of 0 becomes +100, so that the update carries a change.
  if (size == row.size) size += 100;
  // A row of 200 shares that draws -300 ends at 100; a resize does not empty a row.
  row.size = std::max<std::int64_t>(size, 100);
  emit_depth(out, side, position, RowOperation::Update);
}

// A marketable order takes liquidity at one side's touch; taking the last row of the level moves
// the price one tick.
void Market::trade_at_touch(std::vector<Document>& out) {
  const BookSide side = chance(0.5) ? BookSide::Bid : BookSide::Ask;
  const std::int64_t touch = level_price(side, 0);
  const auto at_touch = rows_at(side, touch);
  if (at_touch.empty()) return;
  const int position = at_touch[random_int(0, static_cast<int>(at_touch.size()) - 1)];
  Row& row = rows_[static_cast<int>(side)][position];
  // Capped at the row's size, so the subtraction below can reach zero but not go under it.
  const std::int64_t size = std::min<std::int64_t>(row.size, chance(0.2) ? random_int(1, 99) : 100 * random_int(1, 4));
  emit_trade(out, price_of(touch), size, row.market_maker);
  row.size -= size;
  if (row.size > 0) {
    emit_depth(out, side, position, RowOperation::Update);
  } else if (at_touch.size() > 1) {
    row.present = false;
    emit_depth(out, side, position, RowOperation::Delete);
  } else {
    // The trade is already out, so the sweep prints none. It re-quotes the emptied row behind the
    // book, and the other side then follows by a tick: 100 bid and 101 ask become 99 and 100.
    sweep_touch(out, side, false);
    improve_touch(out, side == BookSide::Bid ? BookSide::Ask : BookSide::Bid);
  }
  emit_rt_volume(out);
}

// The mid walks one tick: one side's touch is swept by trades and the other side follows;
// otherwise the spread breathes between one and three ticks.
void Market::walk(std::vector<Document>& out) {
  const std::int64_t spread = touch_[1] - touch_[0];
  // At a spread of one tick, an improvement would put the bid and the ask at the same price.
  if (spread > 1 && chance(0.6)) return improve_touch(out, chance(0.5) ? BookSide::Bid : BookSide::Ask);
  // The widening stops at three ticks; a side whose touch holds the wall trades into it and keeps
  // its price.
  if (spread < 3 && chance(0.15)) {
    const BookSide pulled = chance(0.5) ? BookSide::Bid : BookSide::Ask;
    return wall_at_touch(pulled) ? absorb_into_wall(out) : sweep_touch(out, pulled, false);
  }
  const bool up = touch_[0] <= k_levels + 1 || chance(0.5);  // never walk into zero
  const BookSide swept = up ? BookSide::Ask : BookSide::Bid;
  if (wall_at_touch(swept)) return absorb_into_wall(out);  // the wall holds the price
  sweep_touch(out, swept, true);
  // The sweep must come first. From 100 bid and 101 ask, the ask goes to 102 and the bid then to
  // 101; the other way round, the bid would meet the ask at 101.
  improve_touch(out, up ? BookSide::Bid : BookSide::Ask);
  emit_rt_volume(out);
}

// The touch of `side` empties (traded away or pulled); its rows re-quote behind the deepest level.
void Market::sweep_touch(std::vector<Document>& out, BookSide side, bool with_trades) {
  const std::int64_t touch = level_price(side, 0);
  // This is one tick past the deepest level. Once the touch has moved below, it is the deepest:
  // with ten levels and a bid touch of 100 it is 90, which is level 9 from the new touch of 99.
  const std::int64_t far = level_price(side, k_levels);
  auto& rows = rows_[static_cast<int>(side)];
  for (int position : rows_at(side, touch)) {
    // The trade has to be emitted before the row is re-quoted, because it reports the old size and
    // market maker.
    if (with_trades) emit_trade(out, price_of(touch), rows[position].size, rows[position].market_maker);
    // Chosen while the row still has its old price, so that the row's own name is not counted as
    // taken at the new one.
    rows[position].market_maker = market_maker_for(side, far);
    rows[position].price_ticks = far;
    rows[position].size = random_size(k_levels - 1);
    emit_depth(out, side, position, RowOperation::Update);
  }
  touch_[static_cast<int>(side)] += side == BookSide::Bid ? -1 : 1;
}

// The deepest rows of `side` re-quote one tick better than its touch.
void Market::improve_touch(std::vector<Document>& out, BookSide side) {
  // The spread must be at least two ticks on entry, or the new touch would meet the other side.
  const std::int64_t better = level_price(side, -1);
  auto& rows = rows_[static_cast<int>(side)];
  // The deepest rows are the ones to move, because the new touch pushes their level one past the
  // book's depth.
  auto movers = rows_at(side, level_price(side, k_levels - 1));
  if (movers.empty()) {
    const auto present = present_rows(side);
    if (present.empty()) return;
    // With the deepest level empty, some other row moves, so that the new touch has a quote.
    movers.push_back(present[random_int(0, static_cast<int>(present.size()) - 1)]);
  }
  for (int position : movers) {
    rows[position].market_maker = market_maker_for(side, better);
    rows[position].price_ticks = better;
    rows[position].size = random_size(0);
    emit_depth(out, side, position, RowOperation::Update);
  }
  // Set after the rows have moved; with no row present, the early return leaves the touch where it
  // was.
  touch_[static_cast<int>(side)] = better;
}

// A quote from a crowded level moves to another level of its side.
void Market::move_row(std::vector<Document>& out) {
  const BookSide side = chance(0.5) ? BookSide::Bid : BookSide::Ask;
  auto& rows = rows_[static_cast<int>(side)];
  for (int position : present_rows(side)) {
    if (is_wall(side, position)) continue;
    // A row alone at its price stays, so that no level is emptied. Each other row is taken with a
    // chance of 30 % in position order, which favours low positions.
    if (rows_at(side, rows[position].price_ticks).size() < 2 || !chance(0.3)) continue;
    const int level = random_int(0, k_levels - 1);
    const std::int64_t price = level_price(side, level);
    // Gives up without a document when the target is the same level or full, and step then resizes
    // a row instead.
    if (price == rows[position].price_ticks || rows_at(side, price).size() >= k_max_rows_per_level) return;
    rows[position].market_maker = market_maker_for(side, price);
    rows[position].price_ticks = price;
    rows[position].size = random_size(level);
    return emit_depth(out, side, position, RowOperation::Update);
  }
}

// A quote leaves a crowded level; every level keeps at least one row.
void Market::delete_row(std::vector<Document>& out) {
  const BookSide side = chance(0.5) ? BookSide::Bid : BookSide::Ask;
  auto& rows = rows_[static_cast<int>(side)];
  auto candidates = present_rows(side);
  // Shuffled so that the first row that qualifies is a random one, not the lowest position.
  std::shuffle(candidates.begin(), candidates.end(), rng_);
  for (int position : candidates) {
    if (is_wall(side, position) || rows_at(side, rows[position].price_ticks).size() < 2) continue;
    rows[position].present = false;
    return emit_depth(out, side, position, RowOperation::Delete);
  }
}

// An empty position gets a new quote, most likely near the touch.
void Market::insert_row(std::vector<Document>& out) {
  const BookSide side = chance(0.5) ? BookSide::Bid : BookSide::Ask;
  auto& rows = rows_[static_cast<int>(side)];
  for (int position = 0; position < k_rows_per_side; ++position) {
    if (rows[position].present) continue;
    // The nested draw makes level 0 the likeliest and the deepest level the rarest.
    const int level = random_int(0, random_int(0, k_levels - 1));
    const std::int64_t price = level_price(side, level);
    // A full level ends the attempt, and the step falls back to a resize.
    if (rows_at(side, price).size() >= k_max_rows_per_level) return;
    rows[position] = Row{price, random_size(level), market_maker_for(side, price), true};
    return emit_depth(out, side, position, RowOperation::Insert);
  }
}

// Ends a wall whose time is up, or places one when none stands and the next is due. The times are
// real time but are looked at when the market steps, so a slow rate delays them. It reports
// whether a document was appended, so a failed placement leaves the step to an ordinary event.
bool Market::wall_event(std::vector<Document>& out) {
  const auto now = Clock::now();
  const std::size_t before = out.size();
  if (wall_ && now >= wall_->ends) {
    end_wall(out);
  } else if (!wall_ && now >= next_wall_) {
    place_wall(out, now);
  }
  return out.size() > before;
}

// A row at the touch or one level behind grows to 20 000 to 60 000 shares; it stands for 40 % to 90 %
// of the time until the next wall is due.
void Market::place_wall(std::vector<Document>& out, Clock::time_point now) {
  const auto period = wall_period();
  // Set before the search for a row, so that a placement that finds none waits a whole period
  // before the next try.
  next_wall_ = now + period;
  const BookSide side = std::bernoulli_distribution(0.5)(wall_rng_) ? BookSide::Bid : BookSide::Ask;
  const std::int64_t price = level_price(side, std::uniform_int_distribution<int>(0, 1)(wall_rng_));
  const auto at_price = rows_at(side, price);
  if (at_price.empty()) return;
  const int position =
      at_price[std::uniform_int_distribution<std::size_t>(0, at_price.size() - 1)(wall_rng_)];
  rows_[static_cast<int>(side)][position].size =
      100 * std::uniform_int_distribution<std::int64_t>(200, 600)(wall_rng_);
  emit_depth(out, side, position, RowOperation::Update);
  const double stands = std::uniform_real_distribution<double>(0.4, 0.9)(wall_rng_);
  // The price is kept in ticks so that forget_wall_if_gone can notice the row being re-quoted.
  // With a period of 30 seconds and a share of 0.5, the wall ends after 15 seconds, before the
  // next one falls due.
  wall_ = Wall{side, position, price, now + std::chrono::duration_cast<Clock::duration>(period * stands)};
}

void Market::end_wall(std::vector<Document>& out) {
  // Copied because the member is cleared first and the details are still needed below.
  const Wall wall = *wall_;
  wall_.reset();
  if (wall_at_touch_of(wall) && std::bernoulli_distribution(0.5)(wall_rng_)) {
    // Traded through: the touch goes with its wall, and the price walks on.
    sweep_touch(out, wall.side, true);
    improve_touch(out, wall.side == BookSide::Bid ? BookSide::Ask : BookSide::Bid);
    emit_rt_volume(out);
    return;
  }
  // The wall is pulled: its row shrinks to 100 to 600 shares without a trade. A wall that is not
  // at the touch takes this way every time.
  rows_[static_cast<int>(wall.side)][wall.position].size =
      100 * std::uniform_int_distribution<std::int64_t>(1, 6)(wall_rng_);
  emit_depth(out, wall.side, wall.position, RowOperation::Update);
}

// An order that would have moved the price through the wall trades into it instead.
void Market::absorb_into_wall(std::vector<Document>& out) {
  // A wall must be standing here; both calls in walk check wall_at_touch first.
  Row& row = rows_[static_cast<int>(wall_->side)][wall_->position];
  // Takes 100 to 1000 shares but leaves at least 100: a wall worn down to 450 gives up no more
  // than 350.
  const std::int64_t size = std::min<std::int64_t>(
      100 * std::uniform_int_distribution<std::int64_t>(1, 10)(wall_rng_), row.size - 100);
  if (size <= 0) return;  // a wall worn down to its last lot waits for its end
  emit_trade(out, price_of(row.price_ticks), size, row.market_maker);
  row.size -= size;
  emit_depth(out, wall_->side, wall_->position, RowOperation::Update);
  emit_rt_volume(out);
}

bool Market::is_wall(BookSide side, int position) const {
  // move_row and delete_row pass over the wall by this check, while resize_row and trade_at_touch
  // may still change its size.
  return wall_ && wall_->side == side && wall_->position == position;
}

// Takes the wall as an argument because end_wall asks after `wall_` has been cleared.
bool Market::wall_at_touch_of(const Wall& wall) const {
  return wall.price_ticks == level_price(wall.side, 0);
}

bool Market::wall_at_touch(BookSide side) const {
  return wall_ && wall_->side == side && wall_at_touch_of(*wall_);
}

// The ordinary events may re-quote the wall's row elsewhere (the touch swept in its absence, the
// deepest rows moved up): then the wall is gone.
void Market::forget_wall_if_gone() {
  if (!wall_) return;
  const Row& row = rows_[static_cast<int>(wall_->side)][wall_->position];
  // The price is compared in absolute ticks, so the wall stays one when the touch moves away from
  // it and its row does not.
  if (!row.present || row.price_ticks != wall_->price_ticks) wall_.reset();
}

SnapshotDoc Market::book() const {
  SnapshotDoc book;
  for (BookSide side : {BookSide::Bid, BookSide::Ask}) {
    const auto& rows = rows_[static_cast<int>(side)];
    auto& out = side == BookSide::Bid ? book.bids : book.asks;
    for (int position = 0; position < static_cast<int>(rows.size()); ++position) {
      const Row& row = rows[position];
      // Absent rows are listed with size 0, so that an entry's index in its list equals its
      // position.
      out.push_back({position, side, price_of(row.price_ticks), row.present ? row.size : 0, row.market_maker});
    }
  }
  return book;
}

std::string Market::snapshot_document() const {
  return encode_snapshot(symbol_, book());
}

std::string Market::contract_info_document() const {
  return encode_contract_info(symbol_, profile_.long_name, profile_.industry, profile_.category);
}

std::string Market::rt_volume_document() const {
  return encode_rt_volume(symbol_, volume_, vwap());
}

double Market::best_bid() const {
  // Read from `touch_`, not searched among the rows, so the touch must be kept in step with them.
  return price_of(touch_[0]);
}
double Market::best_ask() const {
  return price_of(touch_[1]);
}

// Makes updates by cycling over the rows present, bids first: with 30 of them, document 30 is
// about the first row again. The random sizes go into copies, so the book keeps its own, though
// the generator moves on. With no row present the result is empty.
std::vector<std::string> Market::firehose_documents(std::size_t count) {
  std::vector<std::pair<BookSide, int>> rows;
  for (BookSide side : {BookSide::Bid, BookSide::Ask}) {
    for (int position : present_rows(side)) rows.emplace_back(side, position);
  }
  std::vector<std::string> out;
  if (rows.empty()) return out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto [side, position] = rows[i % rows.size()];
    DepthDoc doc = depth_doc(side, position, RowOperation::Update);
    doc.size = random_size(k_levels / 2);
    out.push_back(encode_depth(symbol_, doc));
  }
  return out;
}

// The reference follows the mid when it has moved by at least 1 %, so small moves leave the bands
// still: from 100.00, a mid of 100.50 changes nothing and 101.50 becomes the new reference. The
// first call takes the mid as it is.
LuldBands Market::luld_bands() {
  const double now = mid();
  if (luld_reference_ <= 0 || std::abs(now - luld_reference_) >= 0.01 * luld_reference_)
    luld_reference_ = now;
  return luld_bands_around(luld_reference_, profile_.tier1);
}

}  // namespace depthwarden::sim

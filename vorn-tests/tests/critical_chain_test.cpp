// How the critical chain reads the placement facts of a phase, on small
// phases written by hand: a mark is the cause of a start only when it held
// it; a send put into a gap before its tile's mark, or a mark the row's own
// lead-in passes anyway, is credited to the ready cycle; a dependency names
// the predecessor that completed last. Also the lower-bound tile and the
// exact --explain lines.

#include "vorn/driver/critical_chain.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::driver {
namespace {

using codegen::ExchangeActivity;
using codegen::ExchangeActivityKind;
using codegen::StartConstraint;
using codegen::TransferPlacement;

// One activity's cycles.
struct Cycles {
    std::uint32_t start = 0;
    std::uint32_t completion = 0;
    std::uint32_t end = 0;
};

// A one-destination Word32 transfer as placement left it.
struct Placed {
    std::uint16_t source = 0;
    std::uint32_t source_address = 0;
    std::uint16_t destination = 0;
    std::uint32_t destination_address = 0;
    std::uint32_t words = 0;
    Cycles send;
    Cycles receive;
    TransferPlacement placement;
};

struct HandPhase {
    codegen::ExchangeScheduleProblem problem;
    codegen::PhysicalExchangePhase phase;
};

constexpr std::uint16_t tiles = 4;

// The problem and the phase of the transfers, placed in the given order;
// the lower bound as the scheduler computes it (given here).
HandPhase hand_phase(const std::vector<Placed>& transfers, std::uint32_t lower_bound) {
    HandPhase hand;
    hand.problem.phase = 9;
    hand.phase.phase = 9;
    hand.phase.activities.resize(tiles);
    hand.phase.active.assign(tiles, false);
    hand.phase.endpoint_lower_bound_cycles = lower_bound;
    for (std::uint32_t t = 0; t < transfers.size(); ++t) {
        const Placed& p = transfers[t];
        hand.problem.transfers.push_back(codegen::ExchangeScheduleTransfer{p.source,
                                                                           {p.source_address},
                                                                           {{p.destination, p.destination_address}},
                                                                           p.words,
                                                                           codegen::ExchangeItemWidth::Word32});
        hand.phase.activities[p.source].push_back(ExchangeActivity{t, p.send.start, p.send.completion, p.send.end,
                                                                   p.source_address, p.words, 1,
                                                                   ExchangeActivityKind::Send, false});
        hand.phase.activities[p.destination].push_back(ExchangeActivity{t, p.receive.start, p.receive.completion,
                                                                        p.receive.end, p.destination_address, p.words,
                                                                        1, ExchangeActivityKind::Receive, false});
        hand.phase.active[p.source] = true;
        hand.phase.active[p.destination] = true;
        TransferPlacement placement = p.placement;
        placement.start = p.send.start;
        placement.completion = std::max(p.send.completion, p.receive.completion);
        hand.phase.placements.emplace_back(placement);
        hand.phase.horizon_cycles = std::max({hand.phase.horizon_cycles, p.send.end, p.receive.end});
    }
    return hand;
}

TransferPlacement placed_by(StartConstraint constraint, std::uint32_t cycle, std::optional<std::uint32_t> predecessor,
                            std::uint16_t tile, std::uint32_t not_before, std::uint32_t first_offset,
                            std::uint32_t offset) {
    TransferPlacement placement;
    placement.constraint = constraint;
    placement.constraint_cycle = cycle;
    placement.critical_predecessor = predecessor;
    placement.critical_tile = tile;
    placement.not_before = not_before;
    placement.first_offset = first_offset;
    placement.offset = offset;
    return placement;
}

// Transfer 0: tile 0 to tile 1 from the phase start. Transfer 1: tile 0 to
// tile 2; placement named tile 0's send mark (transfer 0's send completion,
// 40), but the builder put the send into the free cycles before it.
const Placed first{0,
                   0x10000,
                   1,
                   0x80000,
                   10,
                   {30, 40, 40},
                   {60, 70, 75},
                   placed_by(StartConstraint::PhaseStart, 0, std::nullopt, 0, 0, 0, 0)};
const Placed into_gap{0,
                      0x10100,
                      2,
                      0x80000,
                      4,
                      {20, 24, 24},
                      {50, 54, 59},
                      placed_by(StartConstraint::SourceSendMark, 40, 0, 0, 0, 0, 0)};

ChainStep step(std::uint32_t transfer, std::uint16_t tile, ExchangeActivityKind activity, std::uint32_t start,
               std::uint32_t completion, std::uint32_t end, StartCause cause, std::optional<std::uint32_t> after,
               std::uint32_t after_cycle, std::uint32_t latency, std::uint32_t alignment, std::uint32_t hazard,
               std::int64_t transfer_cycles) {
    return ChainStep{transfer,    tile,    activity,  start,  completion,     end, cause, after,
                     after_cycle, latency, alignment, hazard, transfer_cycles};
}

TEST(CriticalChain, CreditsAStartOnlyToWhatHeldIt) {
    constexpr auto send = ExchangeActivityKind::Send;
    constexpr auto receive = ExchangeActivityKind::Receive;
    const struct {
        std::string name;
        Placed last;  // transfer 2, to tile 2
        std::vector<ChainStep> chain;
    } cases[] = {
        {"a receive mark that held the start, with alignment and a hazard shift",
         // Tile 2's receive mark is transfer 1's receive completion, 54; the
         // receive starts 50 cycles after the offset, so from offset 0 it
         // could have started at 50, before the mark: the mark held it. The
         // builder first offered offset 10, the hazard check moved it to 12.
         Placed{3,
                0x10000,
                2,
                0x80100,
                6,
                {37, 43, 43},
                {62, 68, 80},
                placed_by(StartConstraint::DestinationReceiveMark, 54, 1, 2, 0, 10, 12)},
         {step(1, 0, send, 20, 54, 59, StartCause::PhaseStart, std::nullopt, 0, 20, 0, 0, 34),
          step(2, 2, receive, 62, 68, 80, StartCause::ReceiveMark, 1, 54, 0, 6, 2, 18)}},
        {"a mark the row's lead-in passes anyway",
         // The receive starts 60 cycles after the offset: even from offset 0
         // it would start at 60, after the mark at 54.
         Placed{3,
                0x10000,
                2,
                0x80100,
                6,
                {37, 43, 43},
                {72, 78, 80},
                placed_by(StartConstraint::DestinationReceiveMark, 54, 1, 2, 0, 10, 12)},
         {step(2, 3, send, 37, 78, 80, StartCause::PhaseStart, std::nullopt, 0, 25, 10, 2, 43)}},
        {"a dependency later than every mark",
         // It reads what transfer 0 wrote on tile 1, ready at its completion.
         Placed{1,
                0x80000,
                2,
                0x80100,
                6,
                {95, 101, 101},
                {120, 126, 131},
                placed_by(StartConstraint::Dependency, 70, std::nullopt, 1, 70, 70, 71)},
         {step(0, 0, send, 30, 70, 75, StartCause::PhaseStart, std::nullopt, 0, 30, 0, 0, 40),
          step(2, 1, send, 95, 126, 131, StartCause::Dependency, 0, 70, 24, 0, 1, 36)}},
    };
    for (const auto& c : cases) {
        const HandPhase hand = hand_phase({first, into_gap, c.last}, 14);
        const auto explanation = explain_phase(tiles, hand.problem, hand.phase);
        ASSERT_TRUE(explanation) << c.name;
        EXPECT_EQ(explanation->chain, c.chain) << c.name;
        EXPECT_EQ(explanation->lower_bound, (LowerBoundTile{0, 14, 0, 14})) << c.name;
    }
}

TEST(CriticalChain, MarksTheActivitiesOnTheChain) {
    const Placed last{3,
                      0x10000,
                      2,
                      0x80100,
                      6,
                      {37, 43, 43},
                      {62, 68, 80},
                      placed_by(StartConstraint::DestinationReceiveMark, 54, 1, 2, 0, 10, 12)};
    const HandPhase hand = hand_phase({first, into_gap, last}, 14);
    const auto explanation = explain_phase(tiles, hand.problem, hand.phase);
    ASSERT_TRUE(explanation);
    // Transfer 1's send where it started, its receive whose completion
    // transfer 2 waited for, and transfer 2's receive, which ends last.
    EXPECT_EQ(explanation->critical, (std::vector<ActivityKey>{{0, 1, ExchangeActivityKind::Send},
                                                               {2, 1, ExchangeActivityKind::Receive},
                                                               {2, 2, ExchangeActivityKind::Receive}}));
    EXPECT_EQ(explanation->final_activity, (ActivityKey{2, 2, ExchangeActivityKind::Receive}));
    EXPECT_FALSE(explanation->is_critical(ActivityKey{0, 0, ExchangeActivityKind::Send}));

    EXPECT_EQ(explanation_lines(*explanation),
              (std::vector<std::string>{
                  "phase=9 explain=lowerBound tile=0 sendItems=14 receiveItems=0 endpointLowerBoundCycles=14",
                  "phase=9 explain=chainStep step=1 transfer=1 tile=0 activity=Send start=20 completion=54 end=59 "
                  "decidedBy=phaseStart after=none afterCycle=0 latencyCycles=20 alignmentCycles=0 "
                  "hazardShiftCycles=0 transferCycles=34",
                  "phase=9 explain=chainStep step=2 transfer=2 tile=2 activity=Receive start=62 completion=68 end=80 "
                  "decidedBy=receiveMark after=1 afterCycle=54 latencyCycles=0 alignmentCycles=6 "
                  "hazardShiftCycles=2 transferCycles=18",
                  "phase=9 explain=chain steps=2 horizonCycles=80 transferCycles=52 waitCycles=28 latencyCycles=20 "
                  "alignmentCycles=6 hazardShiftCycles=2",
              }));
}

TEST(CriticalChain, PhaseWithoutTransfersHasNoChain) {
    const HandPhase hand = hand_phase({}, 0);
    const auto explanation = explain_phase(tiles, hand.problem, hand.phase);
    ASSERT_TRUE(explanation);
    EXPECT_TRUE(explanation->chain.empty());
    EXPECT_EQ(explanation->final_activity, std::nullopt);
    EXPECT_EQ(explanation_lines(*explanation),
              (std::vector<std::string>{
                  "phase=9 explain=lowerBound tile=none sendItems=0 receiveItems=0 endpointLowerBoundCycles=0",
                  "phase=9 explain=chain steps=0 horizonCycles=0 transferCycles=0 waitCycles=0 latencyCycles=0 "
                  "alignmentCycles=0 hazardShiftCycles=0",
              }));
}

TEST(CriticalChain, LowerBoundTileIsTheSmallestBusiestEndpoint) {
    // Tiles 0 and 3 send 10 items each, tiles 1 and 2 receive 10: tile 0.
    const Placed second{3,
                        0x10000,
                        2,
                        0x80100,
                        10,
                        {37, 43, 43},
                        {62, 68, 80},
                        placed_by(StartConstraint::PhaseStart, 0, std::nullopt, 2, 0, 0, 0)};
    const Placed only_first = first;
    const HandPhase hand = hand_phase({only_first, second}, 10);
    const auto explanation = explain_phase(tiles, hand.problem, hand.phase);
    ASSERT_TRUE(explanation);
    EXPECT_EQ(explanation->lower_bound, (LowerBoundTile{0, 10, 0, 10}));
}

TEST(CriticalChainDeathTest, AbortsOnALowerBoundTheFactsDoNotGive) {
    const HandPhase hand = hand_phase({first, into_gap}, 15);
    EXPECT_DEATH((void)explain_phase(tiles, hand.problem, hand.phase),
                 "internal invariant violated: endpoint work gives a lower bound of 14 cycles, the scheduler "
                 "reported 15");
}

}  // namespace
}  // namespace vorn::driver

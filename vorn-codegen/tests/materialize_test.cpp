/*
 * Tests turning a phase's pending transfers into placed schedules, either greedily or in a
 * caller-given order, and the retry used when the deferred offset search leaves a SENDPICP
 * misaligned. Phase gathers the receive configuration, topology and SchedulingProblem built from
 * the transfers, and passes them as PhaseInputs to materialize_greedy_schedule or
 * materialize_schedule_order. The greedy tests trace the tie-break order, dependency waits and
 * agreement between the deferred and validating searches. Error tests pin exact messages.
 * Alignment tests drive with_alignment_retry with scripted results and then run a phase that needs
 * the retry.
 */
#include "vorn/codegen/exchange/materialize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange_test_support.hpp"
#include "vorn/codegen/exchange/problem.hpp"
#include "vorn/exchange/invariant.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/testing/log_capture.hpp"

namespace vorn::codegen {
namespace {

using test_support::pending;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using vorn::exchange::ExchangeError;
using vorn::exchange::Topology;

// The transfers of a phase with everything materialisation needs.
struct Phase {
    // Members are initialised in declaration order. config and problem read the transfers member,
    // so it must stay declared before them.
    std::uint16_t tile_count;
    std::vector<PendingTransfer> transfers;
    ReceiveConfiguration config;
    Topology topology;
    SchedulingProblem problem;

    // config and problem use the member transfers, already passed through positions, not given,
    // which has been moved from.
    Phase(std::uint16_t tiles, std::vector<PendingTransfer> given)
        : tile_count(tiles),
          transfers(test_support::positions(std::move(given))),
          config(*receive_configuration(transfers, tiles)),
          topology(*Topology::q480_section(tiles)),
          problem(SchedulingProblem::create(transfers, tiles)) {}

    PhaseInputs inputs() const { return {topology, problem, config}; }

    tl::expected<MaterializedSchedule, ExchangeLoweringError> greedy() const {
        return materialize_greedy_schedule(inputs());
    }
    // The default is the deferred search. Tests pass OffsetSearch::Validating explicitly to
    // compare the two.
    tl::expected<MaterializedSchedule, ExchangeLoweringError> in_order(
        std::vector<std::uint32_t> order, OffsetSearch search = OffsetSearch::Deferred) const {
        return materialize_schedule_order(inputs(), order, search);
    }
};

// One source tile, one destination tile. Tests that set addresses chain transfers by making one
// transfer's destination address another's source address.
PendingTransfer point(std::uint16_t from, std::uint16_t to, std::uint32_t words, std::uint32_t source_address = 0,
                      std::uint32_t destination_address = 0x4000) {
    return pending(from, words, {source_address}, {{to, destination_address}});
}

// The loads are 8, 32, 6, 6, 8, 32 by position. Both load-32 transfers have one receiver and 16
// items, so source 2 beats 11 and the order starts 1, 5. Next 0 beats 4 on source (0 < 10). At
// load 6, two receivers put 2 ahead of 3.
TEST(GreedyMaterialization, IndependentTransfersGoByLoadThenReceiversItemsSourceAndPosition) {
    // Disjoint tiles, no dependencies: every ready cycle is 0, so the static
    // keys decide. Loads: 2 x items for point-to-point, 3 x items for a
    // two-destination multicast.
    const Phase phase(32, {
                              point(0, 1, 4),                                  // load 8
                              point(2, 3, 16),                                 // load 32
                              pending(4, 2, {0}, {{5, 0x4000}, {6, 0x4000}}),  // load 6, 2 receivers
                              point(7, 8, 3),                                  // load 6, 1 receiver
                              point(10, 9, 4),                                 // load 8, source 10
                              point(11, 12, 16),                               // load 32, later position
                          });
    const auto schedule = phase.greedy();
    ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
    EXPECT_THAT(schedule->order, ElementsAre(1, 5, 0, 4, 2, 3));
    // The horizon reported is the builder's event cycle count.
    EXPECT_EQ(schedule->horizon, schedule->builder.event_cycles());
    // Every transfer received a placement.
    for (const auto& placement : schedule->placements) {
        ASSERT_TRUE(placement.has_value());
    }
}

// All three have load 8, one receiver and 4 items, so only the source tiles 1 < 3 < 5 decide.
TEST(GreedyMaterialization, FullTieGoesToTheLowerSourceTile) {
    // Equal ready cycle, load, receivers and items.
    const Phase phase(16, {
                              point(3, 4, 4),  // load 8
                              point(1, 2, 4),  // load 8, lower source
                              point(5, 6, 4),  // load 8
                          });
    const auto schedule = phase.greedy();
    ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
    EXPECT_THAT(schedule->order, ElementsAre(1, 0, 2));
}

TEST(GreedyMaterialization, TransfersOfOneSignaturePlaceInTheirGroupOrder) {
    // Three dependency-free transfers from tile 0 to tile 1 at different
    // addresses share one signature: larger items first, then position.
    const Phase phase(4, {
                             point(0, 1, 4, 0x000, 0x4000),
                             point(0, 1, 8, 0x100, 0x5000),
                             point(0, 1, 8, 0x200, 0x6000),
                         });
    const auto schedule = phase.greedy();
    ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
    // Items 8 beat 4, so 1 and 2 come first, and between them the lower position 1 leads.
    EXPECT_THAT(schedule->order, ElementsAre(1, 2, 0));
    // Each waits for the previous one on the shared tiles.
    const auto& placements = schedule->placements;
    // placements is indexed by transfer, not by order. Starts must be non-decreasing in the order
    // 1, 2, 0.
    EXPECT_GE(placements[2]->start, placements[1]->start);
    EXPECT_GE(placements[0]->start, placements[2]->start);
}

// Transfer 0 writes tile 1 at 0x4000, and transfer 1 reads tile 1 at 0x4000, so transfer 1 must
// start no earlier than transfer 0's completion.
TEST(GreedyMaterialization, SuccessorWaitsForItsPredecessorsCompletion) {
    // Transfer 1 reads on tile 1 what transfer 0 writes there.
    const Phase phase(8, {
                             point(0, 1, 40, 0x0, 0x4000),
                             point(1, 2, 8, 0x4000, 0x8000),
                         });
    ASSERT_THAT(phase.problem.predecessors(1), ElementsAre(0));
    const auto schedule = phase.greedy();
    ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
    EXPECT_THAT(schedule->order, ElementsAre(0, 1));
    EXPECT_GE(schedule->placements[1]->start, schedule->placements[0]->completion);
    // The dependency, not a mark, decided the start: the critical tile is the
    // source, whose last send (none) is the critical predecessor.
    EXPECT_EQ(schedule->placements[1]->critical_tile, 1U);
    EXPECT_EQ(schedule->placements[1]->critical_predecessor, std::nullopt);
}

TEST(GreedyMaterialization, ValidatingAndDeferredSearchesAgreeOnPlainPhases) {
    std::vector<PendingTransfer> transfers;
    // Tile t sends to (5t + 3) mod 24. Since 5 and 24 share no factor, each tile receives once,
    // for example 0 to 3, 1 to 8 and 4 to 23. Word counts cycle through 4 to 10.
    for (std::uint16_t t = 0; t < 24; ++t) {
        transfers.push_back(
            point(t, static_cast<std::uint16_t>((t * 5 + 3) % 24), 4 + t % 7, 0x100U * t, 0x8000U + 0x100U * t));
    }
    const Phase phase(24, transfers);
    const auto deferred = phase.greedy();
    ASSERT_TRUE(deferred.has_value()) << deferred.error().to_string();
    // Every greedy choice follows from the placements before it, so placing
    // the deferred run's order with the validating search, transfer by
    // transfer alike, is what a validating greedy run does.
    const auto validating = phase.in_order(deferred->order, OffsetSearch::Validating);
    ASSERT_TRUE(validating.has_value()) << validating.error().to_string();
    // Horizon, activities and every placement must match exactly, not just the order.
    EXPECT_EQ(deferred->horizon, validating->horizon);
    EXPECT_EQ(deferred->activities, validating->activities);
    EXPECT_EQ(deferred->placements, validating->placements);
}

TEST(GreedyMaterialization, WithRetryReturnsAFinishableSchedule) {
    // A point-to-point transfer plus a three-destination multicast. finish() on the builder must
    // succeed for the returned schedule.
    const Phase phase(8, {point(0, 1, 4), pending(2, 6, {0x40}, {{3, 0x100}, {4, 0x200}, {5, 0x300}})});
    const auto schedule = phase.greedy();
    ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
    EXPECT_TRUE(schedule->builder.finish().has_value());
    EXPECT_GT(schedule->horizon, 0U);
}

TEST(GreedyMaterialization, PlacementErrorsEndTheRun) {
    // A multicast whose own tile is a destination inside its source elements.
    const Phase phase(8, {point(0, 1, 4), pending(2, 4, {0x40}, {{2, 0x40}, {3, 0x40}})});
    const auto schedule = phase.greedy();
    ASSERT_FALSE(schedule.has_value());
    EXPECT_EQ(schedule.error().to_string(),
              "exchange-schedule invariant failed: multicast loopback requires separate source and destination "
              "memory elements");
}

TEST(OrderedMaterialization, RejectsOrdersThatAreNotTopologicalPermutations) {
    // Transfer 1 reads on tile 1 what transfer 0 writes there, so 0 must precede 1 in any accepted
    // order.
    const Phase phase(8, {
                             point(0, 1, 8, 0x0, 0x4000),
                             point(1, 2, 8, 0x4000, 0x8000),  // depends on transfer 0
                             point(3, 4, 8),
                         });
    const std::string not_topological =
        "exchange-schedule invariant failed: exchange order is not a topological permutation";
    struct Case {
        std::vector<std::uint32_t> order;
        std::string error;
    };
    // Wrong positions give the topological-permutation message. An order of the wrong length gives
    // a different message, pinned here verbatim.
    const Case cases[] = {
        {{1, 0, 2}, not_topological},                        // successor first
        {{0, 0, 1}, not_topological},                        // repeated position
        {{0, 1, 3}, not_topological},                        // out of range
        {{0, 1}, "exchange address arithmetic overflowed"},  // too short
        {{0, 1, 2, 2}, "exchange address arithmetic overflowed"},
    };
    for (const Case& c : cases) {
        const auto schedule = phase.in_order(c.order);
        ASSERT_FALSE(schedule.has_value()) << ::testing::PrintToString(c.order);
        EXPECT_EQ(schedule.error().to_string(), c.error) << ::testing::PrintToString(c.order);
    }
}

TEST(OrderedMaterialization, PlacesInTheGivenOrderAfterThePredecessors) {
    const Phase phase(8, {
                             point(0, 1, 8, 0x0, 0x4000),
                             point(1, 2, 8, 0x4000, 0x8000),
                             point(3, 4, 8),
                         });
    // Transfer 2 has no dependencies, so placing it first is valid. Transfer 1 still waits for
    // transfer 0's completion.
    const auto schedule = phase.in_order({2, 0, 1});
    ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
    EXPECT_THAT(schedule->order, ElementsAre(2, 0, 1));
    EXPECT_GE(schedule->placements[1]->start, schedule->placements[0]->completion);
    EXPECT_EQ(schedule->horizon, schedule->builder.event_cycles());

    // The greedy order placed again gives the greedy schedule.
    const auto greedy = phase.greedy();
    ASSERT_TRUE(greedy.has_value());
    // Replaying the greedy order through materialize_schedule_order must reproduce the greedy
    // schedule field for field.
    const auto again = phase.in_order(greedy->order);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->horizon, greedy->horizon);
    EXPECT_EQ(again->activities, greedy->activities);
    EXPECT_EQ(again->placements, greedy->placements);
}

TEST(OrderedMaterialization, EmptyPhaseHasHorizonZero) {
    // With no transfers, both entry points succeed with horizon 0.
    const Phase phase(4, {});
    const auto schedule = phase.in_order({});
    ASSERT_TRUE(schedule.has_value());
    EXPECT_EQ(schedule->horizon, 0U);
    EXPECT_TRUE(schedule->order.empty());
    const auto greedy = phase.greedy();
    ASSERT_TRUE(greedy.has_value());
    EXPECT_EQ(greedy->horizon, 0U);
}

// ---------------------------------------------------------------------------
// The retry after "SENDPICP instruction alignment"

const ExchangeLoweringError alignment_error =
    ExchangeLoweringError::exchange(ExchangeError::schedule(vorn::exchange::invariant::sendpicp_instruction_alignment));

// with_alignment_retry calls the placement with Deferred first. Only when that fails with this
// exchange-schedule alignment error does it call Validating and return that result. Any other
// failure, including an invariant error carrying the same text, is returned after one call.
TEST(AlignmentRetry, OnlyTheAlignmentFailureOfTheDeferredSearchIsRetried) {
    using Result = tl::expected<MaterializedSchedule, ExchangeLoweringError>;
    const Phase phase(4, {point(0, 1, 4)});
    // A successful result for the scripted cases, created for the phase's four tiles and its
    // transfers.
    const auto success = [&]() -> Result { return MaterializedSchedule::create(4, phase.transfers); };
    const auto failure = [](ExchangeLoweringError error) -> Result { return tl::unexpected(std::move(error)); };
    const ExchangeLoweringError truncated =
        ExchangeLoweringError::exchange(ExchangeError::schedule(vorn::exchange::invariant::truncated_sendpicp_payload));
    const ExchangeLoweringError same_text_elsewhere =
        ExchangeLoweringError::invariant("SENDPICP instruction alignment");
    const struct {
        std::string_view name;
        std::function<Result()> deferred;
        std::function<Result()> validating;
        std::vector<OffsetSearch> calls;
        std::optional<ExchangeLoweringError> error;  // of the result
    } cases[] = {
        {"deferred placement succeeds", success, success, {OffsetSearch::Deferred}, std::nullopt},
        {"other deferred failure", [&] { return failure(truncated); }, success, {OffsetSearch::Deferred}, truncated},
        {"alignment text in another variant",
         [&] { return failure(same_text_elsewhere); },
         success,
         {OffsetSearch::Deferred},
         same_text_elsewhere},
        {"alignment failure, validating placement succeeds",
         [&] { return failure(alignment_error); },
         success,
         {OffsetSearch::Deferred, OffsetSearch::Validating},
         std::nullopt},
        {"alignment failure, validating placement fails too",
         [&] { return failure(alignment_error); },
         [&] { return failure(alignment_error); },
         {OffsetSearch::Deferred, OffsetSearch::Validating},
         alignment_error},
    };
    for (const auto& c : cases) {
        std::vector<OffsetSearch> calls;
        // The callback records each search requested, so the test checks both which searches ran
        // and in what order.
        const Result result = with_alignment_retry([&](OffsetSearch search) {
            calls.push_back(search);
            return search == OffsetSearch::Deferred ? c.deferred() : c.validating();
        });
        EXPECT_EQ(calls, c.calls) << c.name;
        ASSERT_EQ(result.has_value(), !c.error.has_value()) << c.name;
        if (c.error) {
            EXPECT_EQ(result.error(), *c.error) << c.name;
        }
    }
    // Matching is by error kind, not message text, as the same_text_elsewhere case shows.
    EXPECT_TRUE(is_sendpicp_alignment(alignment_error));
    EXPECT_FALSE(is_sendpicp_alignment(truncated));
    EXPECT_FALSE(is_sendpicp_alignment(same_text_elsewhere));
}

// Multicasts of 2 to 6 words on eight tiles whose greedy schedule, placed
// with the deferred search, leaves a SENDPICP misaligned.
std::vector<PendingTransfer> misaligning_phase() {
    return {
        pending(0, 2, {0x10030},
                {{1, 0x80048}, {2, 0x80078}, {3, 0x80068}, {4, 0x800a8}, {5, 0x800d0}, {6, 0x80030}, {7, 0x80060}}),
        pending(5, 6, {0x10010}, {{1, 0x80050}, {4, 0x800b0}, {6, 0x80038}}),
        pending(1, 3, {0x10030}, {{0, 0x800a8}, {2, 0x80098}, {3, 0x80070}, {5, 0x800d8}}),
        pending(7, 6, {0x10020},
                {{0, 0x800b8}, {1, 0x80068}, {2, 0x800a8}, {3, 0x80080}, {4, 0x800e0}, {5, 0x800e8}, {6, 0x80050}}),
        pending(2, 4, {0x10028}, {{0, 0x800e0}, {1, 0x80098}, {4, 0x800f8}, {5, 0x80118}, {6, 0x80078}, {7, 0x80090}}),
        pending(0, 2, {0x10038}, {{1, 0x800a8}, {2, 0x800d8}, {3, 0x800a8}, {6, 0x80088}}),
        pending(5, 6, {0x10028}, {{0, 0x800f0}, {1, 0x800b0}, {2, 0x800e0}, {3, 0x800b0}, {4, 0x80108}, {6, 0x80090}}),
        pending(6, 2, {0x10030}, {{0, 0x80108}, {2, 0x800f8}, {3, 0x800c8}, {7, 0x800a0}}),
        pending(1, 4, {0x10040}, {{2, 0x80100}, {5, 0x80128}}),
        pending(7, 4, {0x10038}, {{0, 0x80110}, {1, 0x800c8}, {2, 0x80110}, {3, 0x800d0}, {4, 0x80120}}),
        pending(3, 3, {0x10028}, {{0, 0x80120}, {1, 0x800d8}, {5, 0x80138}, {6, 0x800a8}, {7, 0x800a8}}),
    };
}

// A schedule names the search that placed it: the validating one only when
// the deferred greedy run could not be encoded.
TEST(GreedyMaterialization, KeepsTheSearchThatPlacedIt) {
    std::vector<PendingTransfer> plain;
    for (std::uint16_t t = 0; t < 8; ++t) {
        // Tile t sends to (t + 3) mod 8 with distinct addresses. The deferred run places these
        // without needing the retry.
        plain.push_back(point(t, static_cast<std::uint16_t>((t + 3) % 8), 4 + t, 0x100U * t, 0x8000U + 0x100U * t));
    }
    const auto deferred = Phase(8, plain).greedy();
    ASSERT_TRUE(deferred.has_value()) << deferred.error().to_string();
    EXPECT_EQ(deferred->search, OffsetSearch::Deferred);
    const auto retried = Phase(8, misaligning_phase()).greedy();
    ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
    EXPECT_EQ(retried->search, OffsetSearch::Validating);
    // Ordered placement with an explicit search records that search.
    EXPECT_EQ(Phase(8, plain).in_order(deferred->order, OffsetSearch::Validating)->search, OffsetSearch::Validating);
}

TEST(GreedyMaterializationEventsDeathTest, AlignmentRetryIsLoggedAndFinal) {
    // The threadsafe death-test style runs the child by re-executing the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runtime::test_support::run_logged(
                    "vorn_codegen::exchange=info",
                    [] {
                        // Inside the child, the lambda returns an empty string when every check
                        // passes and a description of the first failure otherwise.
                        const Phase phase(8, misaligning_phase());
                        const auto schedule = phase.greedy();
                        if (!schedule) {
                            return "the retried greedy run failed: " + schedule.error().to_string();
                        }
                        if (!schedule->builder.finish()) {
                            return std::string("the retried schedule does not encode");
                        }
                        const std::string& log = runtime::test_support::captured_log();
                        const std::string retrying =
                            "INFO vorn_codegen::exchange: retrying exchange schedule with incremental "
                            "instruction-alignment validation transfers=11\n"
                            "INFO vorn_codegen::exchange: finished incremental instruction-alignment validation "
                            "transfers=11 elapsed_ms=";
                        // The elapsed time varies, so only the prefix through "elapsed_ms=" is
                        // compared. The log must also end with success=true and contain exactly
                        // two lines, the two retry events and nothing else.
                        if (log.rfind(retrying, 0) != 0 || !log.ends_with(" success=true\n") ||
                            std::count(log.begin(), log.end(), '\n') != 2) {
                            return std::string("expected the two retry events");
                        }
                        return std::string();
                    }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorn::codegen

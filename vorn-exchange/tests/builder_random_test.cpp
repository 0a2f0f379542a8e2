// Many random transfers (point-to-point, multicast, paired; long and short;
// receives continuing the last address; some multicasts back to their own
// sender) placed on a small Q480 section in the scheduler's calling order:
// search, timing, append, then finish.
//
// - The deferred search may leave a tile whose SENDPICP cannot be aligned
//   (the scheduler then runs again validating); any other finish error is a
//   fault.
// - The validating search never places earlier than the deferred one, and
//   places later only when the earlier offset does not encode for that
//   reason. Its builder always finishes, and every program passes the
//   validator and equals a fresh encoding of its schedule.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "vorn/exchange/diagnostic.hpp"
#include "vorn/exchange/encoding.hpp"
#include "vorn/testing/builder_support.hpp"

namespace vorn::exchange {
namespace {

using testing::PreparedTransfer;

struct Step {
    PreparedTransfer transfer;
    std::uint32_t not_before_share = 0;  // percent of the phase so far to wait for (0: ready at once)
};

class TransferGenerator {
public:
    TransferGenerator(const Topology& topology, std::uint64_t seed)
        : topology_(topology),
          tiles_(static_cast<std::uint16_t>(topology.tile_count())),
          rng_(seed),
          next_address_(tiles_, 0) {}

    // The next transfer whose rows can be built.
    Step next() {
        for (;;) {
            auto transfer = attempt();
            if (transfer) {
                const std::uint32_t share = uniform(0, 3) == 0 ? uniform(1, 100) : 0;
                return Step{std::move(*transfer), share};
            }
        }
    }

    int kinds_seen[3] = {0, 0, 0};

private:
    std::uint32_t uniform(std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(rng_);
    }
    std::uint16_t tile() { return static_cast<std::uint16_t>(uniform(0, tiles_ - 1U)); }

    std::uint32_t words() {
        const std::uint32_t roll = uniform(0, 99);
        return roll < 70 ? uniform(1, 60) : roll < 95 ? uniform(61, 700) : uniform(701, max_exchange_words);
    }

    // A receive address: often the one right after the tile's last receive.
    std::uint32_t address(std::uint16_t receiver, std::uint32_t bytes) {
        std::uint32_t at = next_address_[receiver];
        if (uniform(0, 2) != 0 || at + bytes > max_receive_byte_address) {
            at = uniform(0, (max_receive_byte_address - bytes) / 8) * 8;
        }
        next_address_[receiver] = at + bytes;
        return at;
    }

    tl::expected<PreparedTransfer, ExchangeError> attempt() {
        const std::uint32_t kind = uniform(0, 99);
        const std::uint16_t sender = tile();
        if (kind < 40) {
            std::uint16_t receiver = tile();
            while (receiver == sender) {
                receiver = tile();
            }
            const std::uint32_t w = words();
            auto made = testing::prepare_point_to_point(topology_, sender, receiver, w, uniform(0, 0x3FFF) * 4);
            kinds_seen[0] += made ? 1 : 0;
            return made;
        }
        if (kind < 75) {
            const std::uint32_t count = uniform(1, 4);
            const std::uint32_t w = words();
            // A multicast may write its own tile too when it is short enough
            // for the sender's own controls to come before its payload.
            const bool loopback = count >= 2 && w <= 16 && uniform(0, 3) == 0;
            std::vector<std::uint16_t> receivers;
            if (loopback) {
                receivers.push_back(sender);
            }
            while (receivers.size() < count) {
                const std::uint16_t receiver = tile();
                if (receiver != sender && std::find(receivers.begin(), receivers.end(), receiver) == receivers.end()) {
                    receivers.push_back(receiver);
                }
            }
            std::vector<std::uint32_t> addresses;
            for (const std::uint16_t receiver : receivers) {
                addresses.push_back(address(receiver, w * 4));
            }
            auto made = testing::prepare_multicast(topology_, sender, receivers, w, uniform(0, 0x3FFF) * 4, addresses);
            kinds_seen[1] += made ? 1 : 0;
            return made;
        }
        // Paired: whole pairs other than the sender's own.
        const std::uint32_t pairs = uniform(1, 2);
        const std::uint32_t w = std::max<std::uint32_t>(2, words() & ~1U);
        std::vector<std::uint16_t> receivers;
        while (receivers.size() < 2 * pairs) {
            const auto first = static_cast<std::uint16_t>(2 * uniform(0, tiles_ / 2U - 1));
            if (first / 2 != sender / 2 && std::find(receivers.begin(), receivers.end(), first) == receivers.end()) {
                receivers.push_back(first);
                receivers.push_back(static_cast<std::uint16_t>(first + 1));
            }
        }
        std::vector<std::uint32_t> addresses;
        for (const std::uint16_t receiver : receivers) {
            addresses.push_back(address(receiver, w * 4));
        }
        auto made =
            testing::prepare_multicast(topology_, sender, receivers, w, uniform(0, 0x3FFF) * 8, addresses, true);
        kinds_seen[2] += made ? 1 : 0;
        return made;
    }

    const Topology& topology_;
    std::uint16_t tiles_;
    std::mt19937_64 rng_;
    std::vector<std::uint32_t> next_address_;
};

std::uint32_t not_before_of(const PhaseProgramBuilder& builder, const Step& step) {
    return static_cast<std::uint32_t>(std::uint64_t{builder.event_cycles()} * step.not_before_share / 100);
}

// The timing at the offset found, then the commit of that timing; checks
// what they report, and that a copy appending with the arguments again
// (timing the transfer once more) ends in the same tiles.
void commit_step(PhaseProgramBuilder& builder, const PreparedTransfer& t, std::uint32_t offset,
                 const std::string& where) {
    PhaseProgramBuilder timed_again = builder;
    const auto timing = builder.transfer_timing_at(t.sender, t.receivers, *t.plan, offset, t.items);
    ASSERT_TRUE(timing) << where << ": " << timing.error();
    const auto committed = builder.append_timed_transfer(t.partners);
    ASSERT_TRUE(committed) << where << ": " << committed.error();
    const auto appended = timed_again.append_transfer_at(t.sender, t.partners, t.receivers, *t.plan, offset, t.items);
    ASSERT_TRUE(appended) << where << ": " << appended.error();
    EXPECT_EQ(*appended, *timing) << where;
    EXPECT_GE(builder.event_cycles(), appended->horizon) << where;
    EXPECT_EQ(builder.event_cycles(), timed_again.event_cycles()) << where;
    EXPECT_TRUE(std::equal(builder.tiles().begin(), builder.tiles().end(), timed_again.tiles().begin(),
                           timed_again.tiles().end()))
        << where;
}

// True when appending `t` at `offset` leaves one of its tiles unencodable
// because a SENDPICP cannot be aligned.
bool misaligned_at(const PhaseProgramBuilder& builder, const PreparedTransfer& t, std::uint32_t offset) {
    PhaseProgramBuilder trial = builder;
    if (!trial.append_transfer_at(t.sender, t.partners, t.receivers, *t.plan, offset, t.items)) {
        return false;
    }
    std::vector<std::uint16_t> involved = t.receivers;
    involved.push_back(t.sender);
    return std::any_of(involved.begin(), involved.end(), [&](std::uint16_t tile) {
        const auto encoded = trial.tile(tile).encoded();
        return !encoded && encoded.error().is_schedule(invariant::sendpicp_instruction_alignment);
    });
}

// The widest gap between consecutive payloads per chunk of rows, measured
// afresh; none for rows that fit in two chunks.
std::vector<std::uint32_t> widest_gaps(const Chunked<ScheduledSenderRow>& rows) {
    constexpr std::size_t per_chunk = Chunked<ScheduledSenderRow>::chunk_size;
    const std::size_t chunks = (rows.len() + per_chunk - 1) / per_chunk;
    std::vector<std::uint32_t> gaps(chunks > 2 ? chunks : 0, 0);
    for (std::size_t row = 0; !gaps.empty() && row + 1 < rows.len(); ++row) {
        std::uint32_t& widest = gaps[row / per_chunk];
        widest = std::max(widest, rows[row + 1].payload_start - rows[row].payload_end);
    }
    return gaps;
}

// Counts in `indexed` the tiles that keep gaps for the search.
void check_programs(const PhaseProgramBuilder& builder, const PhasePrograms& programs, const std::string& where,
                    std::size_t& indexed) {
    EXPECT_EQ(programs.horizon, builder.event_cycles()) << where;
    for (std::uint16_t tile = 0; tile < builder.tile_count(); ++tile) {
        const TileProgramSchedule& schedule = builder.tile(tile);
        // The gaps kept for the search, after rows went into gaps as well as
        // behind the last one, are those of the rows.
        const std::span<const std::uint32_t> kept = schedule.sender_row_gaps();
        EXPECT_EQ(std::vector<std::uint32_t>(kept.begin(), kept.end()), widest_gaps(schedule.sender_rows()))
            << where << " tile " << tile;
        indexed += kept.empty() ? 0 : 1;
        ASSERT_EQ(programs.tile_horizons[tile], schedule.horizon()) << where;
        ASSERT_EQ(programs.programs[tile].has_value(), schedule.horizon() > 0) << where << " tile " << tile;
        if (!programs.programs[tile]) {
            continue;
        }
        const std::vector<Word>& words = *programs.programs[tile];
        const auto checked =
            validate_tile_program(tile, schedule.sender_rows(), schedule.receive_events(), schedule.horizon(), words);
        EXPECT_TRUE(checked) << where << " tile " << tile << ": " << checked.error();
        // Built incrementally from the previous encodings, the program is
        // what a fresh encoding of the final schedule gives.
        const auto fresh =
            encoding::build_scheduled_program(schedule.sender_rows(), schedule.receive_events(), schedule.horizon());
        ASSERT_TRUE(fresh) << where << " tile " << tile;
        EXPECT_EQ(fresh->words.to_vector(), words) << where << " tile " << tile;
    }
}

struct Case {
    std::uint16_t tiles;
    std::uint64_t seed;
    std::size_t transfers;
};

TEST(BuilderRandomPlacement, EveryPlacedPhaseEncodesAndValidates) {
    std::size_t retries = 0;
    std::size_t deferred_misaligned = 0;
    std::size_t indexed = 0;
    for (const Case& c : {Case{8, 1, 600}, Case{16, 9, 1500}, Case{24, 7, 1200}, Case{64, 4, 1500}}) {
        const std::string where = fmt::format("{} tiles, seed {}", c.tiles, c.seed);
        const Topology topology = *Topology::q480_section(c.tiles);
        TransferGenerator generator(topology, c.seed);
        std::vector<Step> steps;
        for (std::size_t i = 0; i < c.transfers; ++i) {
            steps.push_back(generator.next());
        }
        for (const int seen : generator.kinds_seen) {
            EXPECT_GT(seen, 0) << where;
        }

        // Deferred: the placement rules alone.
        PhaseProgramBuilder lazy(c.tiles);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const PreparedTransfer& t = steps[i].transfer;
            const std::string step = fmt::format("{}, deferred transfer {} ({})", where, i, t.describe());
            const std::uint32_t not_before = not_before_of(lazy, steps[i]);
            const auto offset =
                lazy.earliest_transfer_offset_deferred(t.sender, t.partners, t.receivers, *t.plan, t.items, not_before);
            ASSERT_TRUE(offset) << step << ": " << offset.error();
            ASSERT_GE(*offset, not_before) << step;
            commit_step(lazy, t, *offset, step);
        }
        const auto lazy_programs = lazy.finish();
        if (lazy_programs) {
            check_programs(lazy, *lazy_programs, where + ", deferred", indexed);
        } else {
            EXPECT_EQ(lazy_programs.error(), ExchangeError::schedule(invariant::sendpicp_instruction_alignment))
                << where;
            ++deferred_misaligned;
        }

        // Validating, with a budget the scheduler would give such a phase.
        PhaseProgramBuilder eager = PhaseProgramBuilder(c.tiles).with_validation_budget(std::uint64_t{1} << 40);
        std::size_t case_retries = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const PreparedTransfer& t = steps[i].transfer;
            const std::string step = fmt::format("{}, transfer {} ({})", where, i, t.describe());
            const std::uint32_t not_before = not_before_of(eager, steps[i]);
            const auto rule_offset = eager.earliest_transfer_offset_deferred(t.sender, t.partners, t.receivers, *t.plan,
                                                                             t.items, not_before);
            ASSERT_TRUE(rule_offset) << step << ": " << rule_offset.error();
            const auto offset =
                eager.earliest_transfer_offset(t.sender, t.partners, t.receivers, *t.plan, t.items, not_before);
            ASSERT_TRUE(offset) << step << ": " << offset.error();
            ASSERT_GE(*offset, *rule_offset) << step;
            if (*offset != *rule_offset) {
                ++case_retries;
                EXPECT_TRUE(misaligned_at(eager, t, *rule_offset)) << step;
            }
            commit_step(eager, t, *offset, step);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
        retries += case_retries;
        const auto eager_programs = eager.finish();
        ASSERT_TRUE(eager_programs) << where << ": " << eager_programs.error();
        check_programs(eager, *eager_programs, where + ", validating", indexed);
        if (case_retries == 0) {
            EXPECT_EQ(std::vector<TileProgramSchedule>(lazy.tiles().begin(), lazy.tiles().end()),
                      std::vector<TileProgramSchedule>(eager.tiles().begin(), eager.tiles().end()))
                << where;
        }
    }
    // The generator's fixed seeds are chosen so that the cases need the
    // alignment retry (it is rare: about once in a thousand placements).
    EXPECT_GT(retries, 0U);
    EXPECT_GT(deferred_misaligned, 0U);
    // Some senders hold rows enough for the search to keep their gaps.
    EXPECT_GT(indexed, 0U);
}

}  // namespace
}  // namespace vorn::exchange

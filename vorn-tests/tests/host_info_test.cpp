// The pieces of the host facts that are parsing and formatting; what the
// machine reports is checked for shape by the command's JSON tests.

#include "vorn/driver/host_info.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::driver {
namespace {

// local_date_text writes the broken-down time as it is given and takes the UTC offset in seconds,
// turning it into a sign, hours and minutes. For example, -(9·3600 + 30·60) = -34200 seconds gives
// -09:30, and an offset of zero still gets a + sign.
TEST(LocalDateText, OffsetWithSignHoursAndMinutes) {
    std::tm local{};
    // tm_year counts years from 1900 and tm_mon counts months from zero, as the standard struct
    // defines them.
    local.tm_year = 126;
    local.tm_mon = 11;
    local.tm_mday = 2;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 5;
    EXPECT_EQ(local_date_text(local, 0), "2026-12-02T03:04:05+00:00");
    EXPECT_EQ(local_date_text(local, 3600), "2026-12-02T03:04:05+01:00");
    EXPECT_EQ(local_date_text(local, -(9 * 3600 + 30 * 60)), "2026-12-02T03:04:05-09:30");
    EXPECT_EQ(local_date_text(local, 5 * 3600 + 45 * 60), "2026-12-02T03:04:05+05:45");
}

// A size with K is multiplied by 1024 (491520K → 503316480), M by 1024·1024, and a bare number is
// taken as bytes. Text with no leading digits gives 0. A CPU mask is hex groups split by commas,
// and its count is the number of set bits (ff → 8, 80000000,00000001 → 2).
TEST(SysfsValues, CacheSizesAndCpuMasks) {
    EXPECT_EQ(cache_size_bytes("32K"), 32768);
    EXPECT_EQ(cache_size_bytes("491520K"), 503316480);
    EXPECT_EQ(cache_size_bytes("2M"), 2097152);
    EXPECT_EQ(cache_size_bytes("512"), 512);
    EXPECT_EQ(cache_size_bytes("K"), 0);
    EXPECT_EQ(cache_size_bytes("x"), 0);
    EXPECT_EQ(cpu_mask_count("1"), 1);
    EXPECT_EQ(cpu_mask_count("3"), 2);
    EXPECT_EQ(cpu_mask_count("ff"), 8);
    EXPECT_EQ(cpu_mask_count("00000000,0000000F"), 4);
    EXPECT_EQ(cpu_mask_count("80000000,00000001"), 2);
}

// This reads the real machine, so it checks only shape: the date text has a formatted date's
// length, there is at least one CPU, the host name is not empty, and every cache has a known type
// and a level of at least 1.
TEST(ReadHostFacts, DescribesThisMachine) {
    const HostFacts facts = read_host_facts(std::chrono::system_clock::now());
    EXPECT_EQ(facts.date.size(), std::string("2026-12-02T03:04:05+00:00").size()) << facts.date;
    EXPECT_GE(facts.num_cpus, 1);
    EXPECT_FALSE(facts.host_name.empty());
    for (const CacheFacts& cache : facts.caches) {
        EXPECT_TRUE(cache.type == "Data" || cache.type == "Instruction" || cache.type == "Unified") << cache.type;
        EXPECT_GE(cache.level, 1);
    }
}

}  // namespace
}  // namespace vorn::driver

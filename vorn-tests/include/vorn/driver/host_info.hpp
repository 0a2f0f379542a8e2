#pragma once
// The facts about the machine that Google Benchmark puts in the context of
// its JSON output, gathered the way it gathers them on Linux, so that the
// command's JSON report carries the same keys with the same meaning: the
// local date, host name, CPU count and clock, whether frequency scaling is
// on, the CPU caches and the load average. Anything the system does not
// tell is left at its zero value; nothing here fails.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::driver {

struct CacheFacts {
    std::string type;  // "Data", "Instruction" or "Unified"
    std::int64_t level = 0;
    std::int64_t size = 0;         // bytes
    std::int64_t num_sharing = 0;  // CPUs sharing this cache
};

struct HostFacts {
    std::string date;  // local time, "2026-12-12T23:50:01+00:00"
    std::string host_name;
    std::int64_t num_cpus = 0;
    std::int64_t mhz_per_cpu = 0;  // 0 when the clock rate is not known
    bool cpu_scaling_enabled = false;
    std::vector<CacheFacts> caches;  // as CPU 0 sees them
    std::vector<double> load_avg;    // 1, 5 and 15 minutes; empty when unknown
};

// The facts at `now`.
HostFacts read_host_facts(std::chrono::system_clock::time_point now);

// "YYYY-MM-DDTHH:MM:SS+HH:MM" from a broken-down local time and its offset
// from UTC in seconds.
std::string local_date_text(const std::tm& local, long utc_offset_seconds);

// A cache size as sysfs writes it ("32K", "2M", "512"), in bytes; 0 when it
// does not parse.
std::int64_t cache_size_bytes(std::string_view text);

// The number of CPUs in a sysfs CPU mask ("3", "00000000,00000003").
std::int64_t cpu_mask_count(std::string_view text);

}  // namespace vorn::driver

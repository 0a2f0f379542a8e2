/*
 * Gathers facts about the host for a benchmark report: the local date with its UTC offset, the
 * host name, the CPU count, the clock rate, whether frequency scaling is on, cpu0's caches and the
 * load averages. It reads Linux sysfs and procfs files and calls POSIX functions. Each fact that
 * cannot be read keeps its default value rather than failing. cache_size_bytes and cpu_mask_count
 * parse the sysfs text formats of cache sizes and CPU masks.
 */
#include "vorn/driver/host_info.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace vorn::driver {
namespace {

// The first line of a small system file, without its line end.
std::optional<std::string> first_line(const std::string& path) {
    // Empty when the file cannot be opened or has no line.
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

// The whole text must be a number: empty text, trailing characters such as "32K", or a lone sign
// all give nothing. A leading '-' is accepted.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The value of the first "key : value" line of /proc/cpuinfo with that key.
std::optional<double> cpuinfo_value(std::string_view key) {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // The key is trimmed of trailing spaces and tabs, and the value of leading spaces only.
        std::string_view name(line.data(), colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
            name.remove_suffix(1);
        }
        if (name != key) {
            continue;
        }
        std::string_view value(line);
        value.remove_prefix(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        double number = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        // A number followed by other text is accepted. If the first matching line is not numeric,
        // the result is empty without trying later lines.
        if (error == std::errc() && end != value.data()) {
            return number;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The invariant TSC rate when the kernel exports it, else the "cpu MHz" of
// the first processor.
std::int64_t clock_mhz() {
    if (const auto khz = first_line("/sys/devices/system/cpu/cpu0/tsc_freq_khz")) {
        if (const auto value = parse_integer(*khz); value && *value > 0) {
            // Converts kHz to MHz, rounded to nearest: 2899600 kHz gives 2900.
            return (*value + 500) / 1000;
        }
    }
    if (const auto mhz = cpuinfo_value("cpu MHz"); mhz && *mhz > 0) {
        return std::llround(*mhz);
    }
    // 0 when neither source yields a positive rate.
    return 0;
}

// On when any CPU's frequency governor is other than "performance".
bool scaling_enabled(std::int64_t cpus) {
    // Looks at CPUs 0 through cpus - 1. A CPU without a readable governor file is skipped, so a
    // host without cpufreq reports false.
    for (std::int64_t cpu = 0; cpu < cpus; ++cpu) {
        const auto governor = first_line(fmt::format("/sys/devices/system/cpu/cpu{}/cpufreq/scaling_governor", cpu));
        if (governor && *governor != "performance") {
            return true;
        }
    }
    return false;
}

std::vector<CacheFacts> cpu0_caches() {
    std::vector<CacheFacts> caches;
    // Walks index0, index1 and so on, stopping at the first directory that has no type file.
    for (int index = 0;; ++index) {
        const std::string dir = fmt::format("/sys/devices/system/cpu/cpu0/cache/index{}/", index);
        const auto type = first_line(dir + "type");
        if (!type) {
            break;
        }
        CacheFacts cache;
        cache.type = *type;
        if (const auto level = first_line(dir + "level")) {
            // Level 0 when the text is not an integer.
            cache.level = parse_integer(*level).value_or(0);
        }
        if (const auto size = first_line(dir + "size")) {
            cache.size = cache_size_bytes(*size);
        }
        if (const auto map = first_line(dir + "shared_cpu_map")) {
            cache.num_sharing = cpu_mask_count(*map);
        }
        caches.push_back(std::move(cache));
    }
    return caches;
}

}  // namespace

// ISO 8601 with a numeric offset: an offset of -19800 seconds is 330 minutes, written as "-05:30".
std::string local_date_text(const std::tm& local, long utc_offset_seconds) {
    const char sign = utc_offset_seconds < 0 ? '-' : '+';
    const long offset_minutes = std::labs(utc_offset_seconds) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign, offset_minutes / 60,
                       offset_minutes % 60);
}

// Reads sysfs sizes with binary suffixes: "32K" gives 32768 and "1M" gives 1048576. Unparsable
// text gives 0.
std::int64_t cache_size_bytes(std::string_view text) {
    std::int64_t multiplier = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'M' || text.back() == 'G')) {
        multiplier = text.back() == 'K' ? 1024 : text.back() == 'M' ? 1024 * 1024 : 1024 * 1024 * 1024;
        text.remove_suffix(1);
    }
    const auto value = parse_integer(text);
    return value ? *value * multiplier : 0;
}

// Counts the set bits of a hex CPU mask, one digit at a time; commas and any other characters are
// skipped. For example, "00000000,0000000f" gives 4.
std::int64_t cpu_mask_count(std::string_view text) {
    std::int64_t count = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            count += std::popcount(static_cast<unsigned>(c - '0'));
        } else if (c >= 'a' && c <= 'f') {
            count += std::popcount(static_cast<unsigned>(c - 'a' + 10));
        } else if (c >= 'A' && c <= 'F') {
            count += std::popcount(static_cast<unsigned>(c - 'A' + 10));
        }
    }
    return count;
}

HostFacts read_host_facts(std::chrono::system_clock::time_point now) {
    HostFacts facts;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    if (::localtime_r(&seconds, &local) != nullptr) {
        // tm_gmtoff is the zone's offset east of UTC in seconds at that moment.
        facts.date = local_date_text(local, local.tm_gmtoff);
    }
    char name[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if it is
    // truncated.
    if (::gethostname(name, sizeof name - 1) == 0) {
        facts.host_name = name;
    }
    // sysconf returns -1 on failure, which is clamped to 0.
    facts.num_cpus = std::max<long>(::sysconf(_SC_NPROCESSORS_ONLN), 0);
    facts.mhz_per_cpu = clock_mhz();
    facts.cpu_scaling_enabled = scaling_enabled(facts.num_cpus);
    facts.caches = cpu0_caches();
    double load[3] = {};
    // The load averages are kept only when all three were returned.
    if (::getloadavg(load, 3) == 3) {
        facts.load_avg.assign(std::begin(load), std::end(load));
    }
    return facts;
}

}  // namespace vorn::driver

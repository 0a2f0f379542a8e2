#include "vorn/runtime/logging.hpp"

#include "vorn/runtime/json_text.hpp"
#include "vorn/runtime/standard_output.hpp"
#include "vorn/runtime/utf8.hpp"

#include <algorithm>
#include <cstdlib>

namespace vorn::runtime {

namespace {

// getenv needs a terminated string, hence the copy; the returned view points into the environment
// itself, not into `key`.
std::optional<std::string_view> environment_value(std::string_view name) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string_view(value);
}

// The six characters isspace accepts in the C locale, tested without depending on the current
// locale.
constexpr bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// ASCII only: any byte 0x80 or above fails, so a target containing non-ASCII letters is rejected.
constexpr bool is_path_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Segments of letters, digits and '_' joined by "::".
bool is_target_path(std::string_view text) noexcept {
    // Each turn checks one segment up to the next "::". An empty segment fails, so "", "a::",
    // "::a" and "a::::b" are rejected, and a single ':' is not a path character.
    // "vorn_codegen::exchange" passes "vorn_codegen", then "exchange" with end npos.
    while (true) {
        const std::size_t end = text.find("::");
        const std::string_view segment = text.substr(0, end);
        if (segment.empty() || !std::all_of(segment.begin(), segment.end(), is_path_char)) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(end + 2);
    }
}

// `target` is `ancestor` itself or lies below it in the module path.
bool target_within(std::string_view target, std::string_view ancestor) noexcept {
    // The "::" test stops "vorn_ex" from matching "vorn_exchange": the prefix matches, but the
    // rest, "change", does not begin with "::".
    return target.starts_with(ancestor) &&
           (target.size() == ancestor.size() || target.substr(ancestor.size()).starts_with("::"));
}

// ---------------------------------------------------------------------------
// Escaping

constexpr char hex_digits[] = "0123456789abcdef";

enum class Escaping : std::uint8_t { Plain, Json };

// Appends `text` escaped for the inside of a quoted string. Out is
// std::string or fmt::memory_buffer.
template <class Out>
void append_escaped(Out& out, std::string_view text, Escaping escaping) {
    // ASCII bytes advance one at a time; a byte of 0x80 or above goes to utf8_step, which decides
    // how many bytes form one unit and whether they are valid UTF-8.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            const Utf8Step step = utf8_step(text, i);
            if (step.valid) {
                out.append(text.data() + i, text.data() + i + step.length);
            } else if (escaping == Escaping::Json) {
                out.append(utf8_replacement.data(), utf8_replacement.data() + utf8_replacement.size());
            } else {
                for (std::size_t k = 0; k < step.length; ++k) {
                    const auto bad = static_cast<unsigned char>(text[i + k]);
                    const char escape[] = {'\\', 'x', hex_digits[bad >> 4], hex_digits[bad & 0xF]};
                    out.append(escape, escape + 4);
                }
            }
            i += step.length;
            continue;
        }
        ++i;
        // '"' and '\' are escaped the same way in both formats.
        if (byte == '"' || byte == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(byte));
        } else if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(static_cast<char>(byte));
        } else if (escaping == Escaping::Json) {
            if (byte == 0x7F) {
                out.push_back(static_cast<char>(byte));  // allowed in JSON strings
            } else {
                const char escape[] = {'\\', 'u', '0', '0', hex_digits[byte >> 4], hex_digits[byte & 0xF]};
                out.append(escape, escape + 6);
            }
        } else if (byte == '\n' || byte == '\r' || byte == '\t') {
            out.push_back('\\');
            out.push_back(byte == '\n' ? 'n' : byte == '\r' ? 'r' : 't');
        } else {
            // Any other control byte in plain text, NUL and DEL included, becomes \xHH: 0x00 gives
            // \x00, 0x7F gives \x7f.
            const char escape[] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0xF]};
            out.append(escape, escape + 4);
        }
    }
}

// Instantiated for both std::string and fmt::memory_buffer, so tool output and log lines share one
// quoting.
template <class Out>
void append_quoted_as(Out& out, std::string_view text, Escaping escaping) {
    out.push_back('"');
    append_escaped(out, text, escaping);
    out.push_back('"');
}

void append_text(fmt::memory_buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

// ---------------------------------------------------------------------------
// Line formats

// Appends `value` as exactly `width` decimal digits (value < 10^width).
void append_digits(fmt::memory_buffer& out, std::uint32_t value, int width) {
    // Fills from the right, so unused leading positions become zeros: 7 at width 2 gives "07". The
    // array holds at most 8 digits; the widths used here are 2, 4 and 6.
    char digits[8] = {};
    for (int k = width - 1; k >= 0; --k) {
        digits[k] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, digits + width);
}

// Written by hand: it is on every line, and fmt's general path costs more
// than the rest of a short line.
void append_timestamp(fmt::memory_buffer& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Truncating to microseconds first keeps date and time of day consistent: 09:45:34.1234569
    // prints as .123456. floor, unlike a cast toward zero, also puts times before 1970 on the
    // correct day.
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    const int year = static_cast<int>(date.year());
    // Years outside 0..9999 do not fit four fixed digits and go through fmt, which keeps the sign
    // and any extra digits.
    if (year < 0 || year > 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}", year);
    } else {
        append_digits(out, static_cast<std::uint32_t>(year), 4);
    }
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(date.month()), 2);
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(date.day()), 2);
    out.push_back('T');
    append_digits(out, static_cast<std::uint32_t>(clock.hours().count()), 2);
    out.push_back(':');
    append_digits(out, static_cast<std::uint32_t>(clock.minutes().count()), 2);
    out.push_back(':');
    append_digits(out, static_cast<std::uint32_t>(clock.seconds().count()), 2);
    out.push_back('.');
    // Subseconds here are microseconds below one second, always under 1,000,000, so six digits.
    append_digits(out, static_cast<std::uint32_t>(clock.subseconds().count()), 6);
    out.push_back('Z');
}

template <class Integer>
void append_integer(fmt::memory_buffer& out, Integer value) {
    const fmt::format_int text(value);
    out.append(text.data(), text.data() + text.size());
}

std::string_view level_colour(Level level) noexcept {
    switch (level) {
    case Level::Error:
        return "\x1b[31m";  // red
    case Level::Warn:
        return "\x1b[33m";  // yellow
    case Level::Info:
        return "\x1b[32m";  // green
    case Level::Debug:
        return "\x1b[34m";  // blue
    case Level::Trace:
        return "\x1b[35m";  // magenta
    }
    // Reached only for a value outside the enum: no colour escape.
    return "";
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";
// Right-aligns the level name to five columns: "INFO" gets one leading space, "ERROR" none.
constexpr std::string_view five_spaces = "     ";

// Integers and booleans as they are in both formats; a debug form as it is
// in plain text and as a string in JSON; texts quoted.
void append_value(fmt::memory_buffer& out, const FieldValue& value, Escaping escaping) {
    // std::string_view and std::string both fall to the last branch and are quoted; only DebugText
    // depends on the format.
    std::visit(
        [&out, escaping](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::same_as<V, bool>) {
                append_text(out, v ? "true" : "false");
            } else if constexpr (std::same_as<V, std::int64_t> || std::same_as<V, std::uint64_t>) {
                append_integer(out, v);
            } else if constexpr (std::same_as<V, DebugText>) {
                if (escaping == Escaping::Json) {
                    append_quoted_as(out, v.text, escaping);
                } else {
                    append_text(out, v.text);
                }
            } else {
                append_quoted_as(out, v, escaping);
            }
        },
        value);
}

void append_plain_line(fmt::memory_buffer& out, const Event& event, bool colour,
                       std::chrono::system_clock::time_point time) {
    // Every coloured part is followed by its own reset before the next space, so a colour never
    // runs into the following text.
    if (colour) {
        append_text(out, dim);
    }
    append_timestamp(out, time);
    if (colour) {
        append_text(out, reset);
    }
    out.push_back(' ');
    if (colour) {
        append_text(out, level_colour(event.level));
    }
    const std::string_view name = level_name(event.level);
    // 5 - name.size() spaces: "WARN" gives " WARN"; the empty name of an unknown level gives five
    // spaces.
    out.append(five_spaces.data(), five_spaces.data() + (5 - name.size()));
    append_text(out, name);
    if (colour) {
        append_text(out, reset);
    }
    out.push_back(' ');
    if (colour) {
        append_text(out, dim);
    }
    append_text(out, event.target);
    out.push_back(':');
    if (colour) {
        append_text(out, reset);
    }
    out.push_back(' ');
    append_text(out, event.message);
    // Fields are written in the order given; names are written raw here, but quoted and escaped in
    // JSON.
    for (const Field& field : event.fields) {
        out.push_back(' ');
        append_text(out, field.name);
        out.push_back('=');
        append_value(out, field.value, Escaping::Plain);
    }
    out.push_back('\n');
}

void append_json_line(fmt::memory_buffer& out, const Event& event, std::chrono::system_clock::time_point time) {
    // Keys in fixed order: timestamp, level, fields (with message first), target; the line ends in
    // "}\n".
    append_text(out, "{\"timestamp\":\"");
    append_timestamp(out, time);
    append_text(out, "\",\"level\":\"");
    append_text(out, level_name(event.level));
    append_text(out, "\",\"fields\":{\"message\":");
    append_quoted_as(out, event.message, Escaping::Json);
    for (const Field& field : event.fields) {
        out.push_back(',');
        append_quoted_as(out, field.name, Escaping::Json);
        out.push_back(':');
        append_value(out, field.value, Escaping::Json);
    }
    append_text(out, "},\"target\":");
    append_quoted_as(out, event.target, Escaping::Json);
    append_text(out, "}\n");
}

}  // namespace

// Tool-written JSON uses this same escaping, so JSON documents and JSON log lines agree.
void append_json_string(std::string& out, std::string_view text) { append_quoted_as(out, text, Escaping::Json); }

void append_json_string(fmt::memory_buffer& out, std::string_view text) { append_quoted_as(out, text, Escaping::Json); }

// A present but empty variable gives an empty string, which differs from absence (nothing).
std::optional<std::string> log_filter_from_environment() {
    const std::optional<std::string_view> value = environment_value(log_filter_variable);
    if (!value) {
        return std::nullopt;
    }
    return std::string(*value);
}

// ---------------------------------------------------------------------------
// Levels and filters

std::string_view level_name(Level level) noexcept {
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    // Reached only for a value outside the enum.
    return "";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
    static constexpr std::pair<std::string_view, LevelFilter> names[] = {
        {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
    };
    for (const auto& [name, level] : names) {
        // std::equal with four iterators also requires equal lengths, so "inf" and "infos" fail.
        // Only ASCII A-Z of `text` are lowered: "DeBuG" gives Debug.
        const bool same = std::equal(name.begin(), name.end(), text.begin(), text.end(), [](char expected, char c) {
            const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            return lower == expected;
        });
        if (same) {
            return level;
        }
    }
    return std::nullopt;
}

// Splits at every comma. The loop runs while start <= size, so the item after the last comma,
// possibly empty, is still seen: "info," gives "info" and "". Empty text yields one empty item and
// the ERROR-only default.
std::optional<EventFilter> EventFilter::parse(std::string_view directives) {
    EventFilter filter;
    std::size_t start = 0;
    while (start <= directives.size()) {
        std::size_t end = directives.find(',', start);
        if (end == std::string_view::npos) {
            end = directives.size();
        }
        const std::string_view item = trim(directives.substr(start, end - start));
        // Advanced before the empty-item `continue`, so empty items cannot stall the loop.
        start = end + 1;
        if (item.empty()) {
            continue;
        }
        // Only the first '=' splits: "a=b=c" has level text "b=c", which fails.
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            const std::optional<LevelFilter> level = parse_level_filter(item);
            if (!level) {
                return std::nullopt;
            }
            filter.default_level_ = *level;
            continue;
        }
        const std::string_view target = trim(item.substr(0, equals));
        const std::optional<LevelFilter> level = parse_level_filter(trim(item.substr(equals + 1)));
        if (!level || !is_target_path(target)) {
            return std::nullopt;
        }
        // Dropping an earlier directive for the same target makes the last one count and keeps
        // targets unique.
        std::erase_if(filter.targets_, [target](const Directive& directive) { return directive.target == target; });
        filter.targets_.push_back(Directive{std::string(target), *level});
    }
    // Longest first, so level_for's first match is the nearest ancestor. Equal-length targets are
    // distinct, and at most one of them can contain a given target, so their order does not
    // matter.
    std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // "warn,vorn_exchange=debug" gives default Warn and max Debug; enabled then rejects Trace by
    // max_level_ alone, without scanning targets.
    filter.max_level_ = filter.default_level_;
    for (const Directive& directive : filter.targets_) {
        filter.max_level_ = std::max(filter.max_level_, directive.level);
    }
    return filter;
}

EventFilter EventFilter::parse_or_info(std::string_view directives) {
    std::optional<EventFilter> filter = parse(directives);
    if (!filter) {
        // "info" always parses, so *filter below is set.
        filter = parse("info");
    }
    return std::move(*filter);
}

// With "vorn_codegen::exchange=trace,vorn_codegen=debug", "vorn_codegen::exchange::plan" gets
// Trace, "vorn_codegen::emit" Debug, any other target the default.
LevelFilter EventFilter::level_for(std::string_view target) const noexcept {
    for (const Directive& directive : targets_) {
        if (target_within(target, directive.target)) {
            return directive.level;
        }
    }
    return default_level_;
}

// ---------------------------------------------------------------------------
// Configuration and formatting

LogConfig log_config_from(std::optional<std::string_view> filter, std::optional<std::string_view> format,
                          std::optional<std::string_view> no_colour) {
    LogConfig config;
    // An absent, non-UTF-8 or unparsable value gives INFO; an empty value parses to the ERROR-only
    // default.
    config.filter =
        (filter && is_valid_utf8(*filter)) ? EventFilter::parse_or_info(*filter) : EventFilter::parse_or_info("info");
    config.format = (format && *format == "json") ? LogFormat::Json : LogFormat::Plain;
    // NO_COLOR="" leaves colour on; NO_COLOR="1" turns it off.
    config.colour = !(no_colour && !no_colour->empty());
    return config;
}

LogConfig log_config_from_environment() {
    return log_config_from(environment_value(log_filter_variable), environment_value(log_format_variable),
                           environment_value(no_colour_variable));
}

std::string rfc3339_timestamp(std::chrono::system_clock::time_point time) {
    fmt::memory_buffer out;
    append_timestamp(out, time);
    return fmt::to_string(out);
}

void append_event_line(fmt::memory_buffer& out, const Event& event, LogFormat format, bool colour,
                       std::chrono::system_clock::time_point time) {
    if (format == LogFormat::Json) {
        append_json_line(out, event, time);
    } else {
        append_plain_line(out, event, colour, time);
    }
}

std::string event_line(const Event& event, LogFormat format, bool colour, std::chrono::system_clock::time_point time) {
    fmt::memory_buffer out;
    append_event_line(out, event, format, colour, time);
    return fmt::to_string(out);
}

void detail::append_quoted(std::string& out, std::string_view text) { append_quoted_as(out, text, Escaping::Plain); }

// ---------------------------------------------------------------------------
// The subscriber

LineWriter standard_output_line_writer() {
    // Flush::Later leaves the line in the stdio buffer shared with report lines.
    return [](std::string_view line) {
        // A failure is kept by standard output and reported at the next
        // report line; there is nobody to tell here.
        static_cast<void>(write_standard_output(line, Flush::Later));
    };
}

Subscriber::Subscriber(LogConfig config, LineWriter writer) : config_(std::move(config)), writer_(std::move(writer)) {}

void Subscriber::emit(const Event& event) const noexcept {
    // Catches allocation failures while the line grows and anything the writer throws; escaping
    // this noexcept function would end the process.
    try {
        fmt::memory_buffer line;
        append_event_line(line, event, config_.format, config_.colour, std::chrono::system_clock::now());
        writer_(std::string_view(line.data(), line.size()));
    } catch (...) {
        // Logging never disturbs the program: the line is lost.
    }
}

std::atomic<const Subscriber*> detail::installed{nullptr};

bool install_subscriber(std::unique_ptr<Subscriber> subscriber) noexcept {
    const Subscriber* expected = nullptr;
    // Succeeds only while the pointer is null, so among concurrent installs exactly one wins.
    // Release on success makes the constructed subscriber visible to readers that load with
    // acquire. A loser returns false and its unique_ptr deletes the subscriber.
    if (!detail::installed.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) {
        return false;
    }
    // Installed for the rest of the process; reachable through `installed`.
    static_cast<void>(subscriber.release());
    return true;
}

void init_tracing() noexcept {
    // Avoids reading the environment and allocating when a subscriber exists; a race between
    // callers is still settled by install_subscriber.
    if (detail::active_subscriber() != nullptr) {
        return;
    }
    try {
        install_subscriber(std::make_unique<Subscriber>(log_config_from_environment(), standard_output_line_writer()));
    } catch (...) {
        // Without memory for the subscriber the program runs without logging.
    }
}

void detail::emit(const Subscriber& subscriber, Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields) noexcept {
    // The span views the initializer_list's array, which lives only until VORN_EVENT's full
    // expression ends; emit formats and writes synchronously, so the fields are used before that.
    subscriber.emit(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace vorn::runtime

#pragma once
// A snapshot read from simdjson's DOM: a second reading of a snapshot
// document that shares no code with the snapshot reader, for the tests and
// the fuzz target that hold the reader and the writers to it.
//
// It applies the mapping rules of the snapshot format to a parsed JSON
// value: every record an object (keys in any order, unknown keys skipped
// whatever their value, each known key exactly once) or an array of its
// field values in declaration order; integers without fraction, exponent or
// sign within the field's range; a width "Word32" or "Paired64", as a
// string or as an object whose single key it is, with a null value.
//
// It says only whether the value maps onto a snapshot, not why not. Two
// things it cannot see in a DOM, which its users deal with before parsing:
// the sign of `-0` (simdjson stores it as the integer 0; the format counts it
// as negative) and numbers simdjson does not hold (beyond 64-bit integers or
// the range of a double). Users need vorn-codegen and simdjson.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "vorn/codegen/exchange/snapshot.hpp"

namespace vorn::testing {

namespace snapshot_dom_detail {

using simdjson::dom::element;

// An integer field: a JSON integer (simdjson stores those without fraction
// or exponent as int64 or uint64, all others as double) from 0 to T's
// maximum.
template <class T>
bool read_integer(element value, T& out) {
    std::uint64_t number = 0;
    switch (value.type()) {
    case simdjson::dom::element_type::INT64: {
        std::int64_t signed_number = 0;
        if (value.get_int64().get(signed_number) != simdjson::SUCCESS || signed_number < 0) {
            return false;
        }
        number = static_cast<std::uint64_t>(signed_number);
        break;
    }
    case simdjson::dom::element_type::UINT64:
        if (value.get_uint64().get(number) != simdjson::SUCCESS) {
            return false;
        }
        break;
    default:
        return false;
    }
    if (number > std::numeric_limits<T>::max()) {
        return false;
    }
    out = static_cast<T>(number);
    return true;
}

// A sequence field: a JSON array whose every element `read_element` reads.
template <class T, class ReadElement>
bool read_sequence(element value, std::vector<T>& out, ReadElement read_element) {
    simdjson::dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) {
        return false;
    }
    for (const element item : array) {
        if (!read_element(item, out.emplace_back())) {
            return false;
        }
    }
    return true;
}

inline bool read_width(element value, codegen::ExchangeItemWidth& out) {
    std::string_view name;
    simdjson::dom::object object;
    if (value.get_object().get(object) == simdjson::SUCCESS) {
        std::size_t members = 0;
        for (const simdjson::dom::key_value_pair member : object) {
            if (members++ == 0) {
                if (!member.value.is_null()) {
                    return false;
                }
                name = member.key;
            }
        }
        if (members != 1) {
            return false;
        }
    } else if (value.get_string().get(name) != simdjson::SUCCESS) {
        return false;
    }
    if (name == "Word32") {
        out = codegen::ExchangeItemWidth::Word32;
        return true;
    }
    if (name == "Paired64") {
        out = codegen::ExchangeItemWidth::Paired64;
        return true;
    }
    return false;
}

// A record with the fields `names`, in declaration order; read_field(i,
// value) reads field i.
template <std::size_t N, class ReadField>
bool read_record(element value, const std::array<std::string_view, N>& names, ReadField read_field) {
    simdjson::dom::array array;
    if (value.get_array().get(array) == simdjson::SUCCESS) {
        std::size_t index = 0;
        for (const element item : array) {
            if (index == N || !read_field(index, item)) {
                return false;
            }
            ++index;
        }
        return index == N;
    }
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
        return false;
    }
    std::array<bool, N> seen{};
    for (const simdjson::dom::key_value_pair member : object) {
        const auto index = static_cast<std::size_t>(std::find(names.begin(), names.end(), member.key) - names.begin());
        if (index == N) {
            continue;
        }
        if (seen[index] || !read_field(index, member.value)) {
            return false;
        }
        seen[index] = true;
    }
    return std::all_of(seen.begin(), seen.end(), [](bool field_seen) { return field_seen; });
}

inline bool read_destination(element value, codegen::ExchangeScheduleDestination& out) {
    static constexpr std::array<std::string_view, 2> names{"tile", "address"};
    return read_record(value, names, [&](std::size_t field, element item) {
        return field == 0 ? read_integer(item, out.tile) : read_integer(item, out.address);
    });
}

inline bool read_transfer(element value, codegen::ExchangeScheduleTransfer& out) {
    static constexpr std::array<std::string_view, 5> names{"source", "source_addresses", "destinations", "words",
                                                           "width"};
    return read_record(value, names, [&](std::size_t field, element item) {
        switch (field) {
        case 0:
            return read_integer(item, out.source);
        case 1:
            return read_sequence(item, out.source_addresses,
                                 [](element address, std::uint32_t& to) { return read_integer(address, to); });
        case 2:
            return read_sequence(item, out.destinations, read_destination);
        case 3:
            return read_integer(item, out.words);
        default:
            return read_width(item, out.width);
        }
    });
}

inline bool read_problem(element value, codegen::ExchangeScheduleProblem& out) {
    static constexpr std::array<std::string_view, 2> names{"phase", "transfers"};
    return read_record(value, names, [&](std::size_t field, element item) {
        if (field == 0) {
            return read_integer(item, out.phase);
        }
        return read_sequence(item, out.transfers, read_transfer);
    });
}

}  // namespace snapshot_dom_detail

// The snapshot `root` stands for, or nothing when it stands for none.
inline std::optional<codegen::ExchangeScheduleSnapshot> snapshot_from_dom(simdjson::dom::element root) {
    using namespace snapshot_dom_detail;
    static constexpr std::array<std::string_view, 3> names{"schema_version", "tile_count", "phases"};
    codegen::ExchangeScheduleSnapshot snapshot;
    const bool read = read_record(root, names, [&](std::size_t field, element item) {
        switch (field) {
        case 0:
            return read_integer(item, snapshot.schema_version);
        case 1:
            return read_integer(item, snapshot.tile_count);
        default:
            return read_sequence(item, snapshot.phases, read_problem);
        }
    });
    if (!read) {
        return std::nullopt;
    }
    return snapshot;
}

}  // namespace vorn::testing

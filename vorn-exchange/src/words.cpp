/*
 * Gives each word kind and receive event kind a fixed display name, and prints those kinds,
 * receive events and scheduled sender rows to a stream through fmt. Every stream operator takes
 * its names from debug_name, so a name changed in a switch shows in all printouts.
 */
#include "vorn/exchange/words.hpp"

#include <ostream>

#include <fmt/format.h>

namespace vorn::exchange {

std::string_view debug_name(WordKind kind) noexcept {
    switch (kind) {
    case WordKind::Return:
        return "Return";
    case WordKind::Delay:
        return "Delay";
    case WordKind::XpicControl:
        return "XpicControl";
    case WordKind::PicControl:
        return "PicControl";
    case WordKind::SendPicPair:
        return "SendPicPair";
    case WordKind::SendPic:
        return "SendPic";
    case WordKind::SendExplicit:
        return "SendExplicit";
    case WordKind::SendOffset:
        return "SendOffset";
    case WordKind::Sync:
        return "Sync";
    case WordKind::Unknown:
        return "Unknown";
    }
    // Reached only for a value outside the listed enumerators, such as a cast integer; it prints
    // as "Unknown", the same as WordKind::Unknown.
    return "Unknown";
}

std::string_view debug_name(ReceiveEventKind kind) noexcept {
    switch (kind) {
    case ReceiveEventKind::XpicSource:
        return "XpicSource";
    case ReceiveEventKind::XpicTeardown:
        return "XpicTeardown";
    case ReceiveEventKind::PairedXpicSource:
        return "PairedXpicSource";
    case ReceiveEventKind::PairedXpicTeardown:
        return "PairedXpicTeardown";
    case ReceiveEventKind::PairedPicPointer:
        return "PairedPicPointer";
    case ReceiveEventKind::PicPointer:
        return "PicPointer";
    case ReceiveEventKind::PicFormat:
        return "PicFormat";
    }
    // An out-of-range value prints this marker rather than any real kind name.
    return "ReceiveEventKind(?)";
}

std::ostream& operator<<(std::ostream& out, WordKind kind) { return out << debug_name(kind); }

std::ostream& operator<<(std::ostream& out, ReceiveEventKind kind) { return out << debug_name(kind); }

std::ostream& operator<<(std::ostream& out, const ReceiveEvent& event) {
    // The doubled braces print literal braces; {:#010x} prints the word as 0x plus eight
    // zero-padded hex digits, so 42 becomes 0x0000002a.
    return out << fmt::format("ReceiveEvent {{ time: {}, word: {:#010x}, kind: {} }}", event.time, event.word,
                              debug_name(event.kind));
}

std::ostream& operator<<(std::ostream& out, const ScheduledSenderRow& row) {
    // fmt::join applies the same hex format to each word and puts ", " between them.
    return out << fmt::format("ScheduledSenderRow {{ words: [{:#010x}], payload_start: {}, payload_end: {} }}",
                              fmt::join(row.words, ", "), row.payload_start, row.payload_end);
}

}  // namespace vorn::exchange

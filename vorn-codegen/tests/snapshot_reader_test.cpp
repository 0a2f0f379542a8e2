// The snapshot reader: which documents map onto which snapshots, and the
// exact message, position and kind of every way a document can fail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorn/codegen/exchange/snapshot_reader.hpp"

namespace vorn::codegen {
namespace {

using Kind = SnapshotReadErrorKind;

// The named form of the smallest full snapshot: one phase holding one transfer. It reads to
// minimal_snapshot(), and the trailing-character cases count their columns from its length of 204
// bytes, so the first byte appended lands at column 205.
constexpr const char* minimal_document =
    R"({"schema_version": 3, "tile_count": 1472, "phases": [{"phase": 7, "transfers": [{"source": 0, )"
    R"("source_addresses": [4096], "destinations": [{"tile": 1, "address": 8192}], "words": 4, "width": "Word32"}]}]})";

ExchangeScheduleSnapshot minimal_snapshot() {
    // Aggregate order follows the fields: schema version 3, 1472 tiles, then phase 7, whose only
    // transfer has source 0 and source address 4096 and goes to tile 1 at address 8192, carrying 4
    // words of width Word32.
    return {3, 1472, {{7, {{0, {4096}, {{1, 8192}}, 4, ExchangeItemWidth::Word32}}}}};
}

// A document whose only transfer is `transfer`; the transfer's text starts at
// column 73.
std::string with_transfer(std::string_view transfer) {
    // Doubled braces are fmt escapes for literal braces. The prefix holds no whitespace, so a
    // failure inside the transfer is reported at column 72 plus its 1-based offset in the transfer
    // text; TransferAsNull, for example, fails at 73.
    return fmt::format(R"({{"schema_version":3,"tile_count":1472,"phases":[{{"phase":7,"transfers":[{}]}}]}})",
                       transfer);
}

ExchangeScheduleSnapshot snapshot_with(ExchangeScheduleTransfer transfer) {
    // The snapshot that with_transfer's text should read to: the same schema version, tile count
    // and phase 7, with the given transfer as the phase's only one.
    return {3, 1472, {{7, {std::move(transfer)}}}};
}

std::string describe(const tl::expected<ExchangeScheduleSnapshot, SnapshotReadError>& result) {
    // Turns a result into assertion text: the rendered error with its position, or "accepted" when
    // the document read, since a value has nothing to render.
    return result ? std::string("accepted") : result.error().render();
}

// ---- documents that read ----

struct AcceptedCase {
    // Serves both as the printed parameter and, through the name generator at the end of the
    // instantiation, as the test name, so each name must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::string document;
    // The snapshot the document must read to, compared whole with operator==.
    ExchangeScheduleSnapshot expected;
};

// gtest finds this through argument-dependent lookup, so a failing case is printed by its name
// instead of as the raw bytes of the struct.
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class ReaderAccepts : public testing::TestWithParam<AcceptedCase> {};

TEST_P(ReaderAccepts, ReadsTheExpectedSnapshot) {
    // read_snapshot takes the text and returns a tl::expected that holds either the snapshot or a
    // SnapshotReadError. The assertion below stops the test before *result is used on a failure.
    const auto result = read_snapshot(GetParam().document);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(*result, GetParam().expected);
}

// Three source addresses, two destinations and the Paired64 width. Several cases spell this one
// transfer differently, in named, positional and escaped forms, and each must read to it.
const ExchangeScheduleTransfer paired{5, {16, 32, 48}, {{6, 64}, {7, 128}}, 8, ExchangeItemWidth::Paired64};

INSTANTIATE_TEST_SUITE_P(
    Documents, ReaderAccepts,
    testing::Values(
        AcceptedCase{"Minimal", minimal_document, minimal_snapshot()},
        AcceptedCase{"KeysReversedAtEveryLevel",
                     R"({"phases": [{"transfers": [{"width": "Word32", "words": 4, "destinations": [{"address": 8192, )"
                     R"("tile": 1}], "source_addresses": [4096], "source": 0}], "phase": 7}], "tile_count": 1472, )"
                     R"("schema_version": 3})",
                     minimal_snapshot()},
        AcceptedCase{"UnknownKeysWithAnyValueAtEveryLevel",
                     R"({"comment": {"a": [1, 2.5e-3, -0, true, false, null, "x\"\\\u00e9"], "b": {}}, )"
                     R"("schema_version": 3, "tile_count": 1472, "phases": [{"phase": 7, "note": [[[]]], )"
                     R"("transfers": [{"source": 0, "extra": "", "source_addresses": [4096], "destinations": )"
                     R"([{"tile": 1, "address": 8192, "x": -1.5E+10}], "words": 4, "width": "Word32", "y": null}]}]})",
                     minimal_snapshot()},
        AcceptedCase{"UnknownKeyHoldingFieldNames",
                     R"({"schema": {"schema_version": 4, "phases": 1}, "schema_version": 3, "tile_count": 1472, )"
                     R"("phases": [{"phase": 7, "transfers": [{"source": 0, "source_addresses": [4096], )"
                     R"("destinations": [{"tile": 1, "address": 8192}], "words": 4, "width": "Word32"}]}]})",
                     minimal_snapshot()},
        AcceptedCase{"PositionalEverywhere", R"([3, 1472, [[7, [[0, [4096], [[1, 8192]], 4, "Word32"]]]]])",
                     minimal_snapshot()},
        AcceptedCase{"PositionalWithoutPhases", "[3, 1472, []]", {3, 1472, {}}},
        AcceptedCase{"FormsMixed",
                     R"([3, 1472, [{"phase": 7, "transfers": [[0, [4096], [{"tile": 1, "address": 8192}], 4, )"
                     R"({"Word32": null}]]}]])",
                     minimal_snapshot()},
        AcceptedCase{
            "PairedWidthAsString",
            with_transfer(R"({"source":5,"source_addresses":[16,32,48],"destinations":[{"tile":6,"address":64},)"
                          R"({"tile":7,"address":128}],"words":8,"width":"Paired64"})"),
            snapshot_with(paired)},
        AcceptedCase{"PairedWidthAsObject",
                     with_transfer(R"([5,[16,32,48],[[6,64],[7,128]],8, { "Paired64" : null } ])"),
                     snapshot_with(paired)},
        AcceptedCase{"EscapedKeysAndWidth",
                     with_transfer(R"({"\u0073ource":5,"source\u005faddresses":[16,32,48],"destinations":[[6,64],)"
                                   R"([7,128]],"wor\u0064s":8,"width":"Pa\u0069red64"})"),
                     snapshot_with(paired)},
        AcceptedCase{"EscapedKeyOfWidthObject",
                     with_transfer(R"([5,[16,32,48],[[6,64],[7,128]],8,{"\u0050aired64":null}])"),
                     snapshot_with(paired)},
        AcceptedCase{
            "AllJsonWhitespace",
            " \t\r\n[ 3 ,\n\t1472\r\n, [ [ 7 , [ [ 0 , [ 4096 ] , [ { \"tile\" : 1 , \"address\" : 8192 } ] , 4 , "
            "\"Word32\" ] ] ] ] ] \n\t\r ",
            minimal_snapshot()},
        AcceptedCase{
            "LargestValues",
            with_transfer(R"([65535,[4294967295],[[65535,4294967295]],4294967295,"Word32"])"),
            {3, 1472, {{7, {{65535, {4294967295u}, {{65535, 4294967295u}}, 4294967295u, ExchangeItemWidth::Word32}}}}}},
        AcceptedCase{"ZerosAndEmptySequences",
                     R"({"schema_version":0,"tile_count":0,"phases":[[0,[[0,[],[],0,"Word32"]]]]})",
                     {0, 0, {{0, {{0, {}, {}, 0, ExchangeItemWidth::Word32}}}}}}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.name); });

// ---- documents that fail ----

struct FailureCase {
    const char* name;
    std::string document;
    // What render() must return: the message followed by " at line L column C", both 1-based. A
    // missing field is placed at the record's closing brace, a duplicate at the opening quote of
    // the second key, a bad value at its first byte, and a wrong positional length at the closing
    // bracket. For example, MissingWordsAtTheClosingBrace ends its 69-byte transfer at column 72 +
    // 69 = 141.
    std::string rendered;  // message and position
    // Checked separately from the text: Data for valid JSON that is not a snapshot, Syntax for
    // text that is not valid JSON, and Limit for nesting past max_snapshot_nesting.
    Kind kind;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ReaderRejects : public testing::TestWithParam<FailureCase> {};

// Three suites share this body: Data, Syntax and Limits. In the Data cases, integers out of range,
// including -0 and an integer beyond 64 bits that keeps all its digits, are invalid values, while
// fractions and exponents, even 1e2 and 4096.0, are invalid types. A string in a message is its
// decoded text, with quotes, backslashes and newlines escaped again and non-ASCII kept as raw
// UTF-8. A width map must have exactly one key, and its value must be null.
TEST_P(ReaderRejects, WithTheExpectedErrorAndPosition) {
    const auto result = read_snapshot(GetParam().document);
    // This must hold before error() is read, since a tl::expected that holds a value has no error
    // to return.
    ASSERT_FALSE(result) << "the document was accepted";
    EXPECT_EQ(result.error().render(), GetParam().rendered);
    // A worked Limits case, with max_snapshot_nesting at 1000 as the messages show: the value of
    // key "x" sits at level 2 under the snapshot object, so 999 arrays there are still read.
    // NestingAtTheLimitIsRead then fails only on its missing field, at the closing brace in column
    // 5 + 1998 + 1 = 2004. A thousandth '[', at column 1005, is reported as the limit.
    EXPECT_EQ(result.error().kind, GetParam().kind);
}

// nested_arrays(3) is "[[[]]]": depth levels of empty arrays, opened and then closed.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Data errors: valid JSON that is not a snapshot.
INSTANTIATE_TEST_SUITE_P(
    Data, ReaderRejects,
    testing::Values(
        // Fields: missing at the closing brace, duplicates at the second key.
        FailureCase{"MissingWordsAtTheClosingBrace",
                    with_transfer(R"({"source":0,"source_addresses":[],"destinations":[],"width":"Word32"})"),
                    "missing field `words` at line 1 column 141", Kind::Data},
        FailureCase{"MissingSourceAndWidthNamesSource",
                    with_transfer(R"({"source_addresses":[],"destinations":[],"words":1} )"),
                    "missing field `source` at line 1 column 123", Kind::Data},
        FailureCase{"MissingEverything", "{\n  \"comment\": 1\n}", "missing field `schema_version` at line 3 column 1",
                    Kind::Data},
        FailureCase{"EmptyObject", "{}", "missing field `schema_version` at line 1 column 2", Kind::Data},
        FailureCase{"KeysAreCaseSensitive", R"({"Schema_version":3,"tile_count":1472,"phases":[]})",
                    "missing field `schema_version` at line 1 column 50", Kind::Data},
        FailureCase{"TwoPhasesKeysEvenIfEqual", R"({"schema_version":3,"tile_count":1472,"phases":[],"phases":[]})",
                    "duplicate field `phases` at line 1 column 51", Kind::Data},
        FailureCase{"DuplicateThroughAnEscapedKey", with_transfer(R"({"words":1,"source":0,"wor\u0064s":1})"),
                    "duplicate field `words` at line 1 column 95", Kind::Data},
        // Positional records: the length at the closing bracket.
        FailureCase{"SnapshotWithTwoElements", "[3, 1472]",
                    "invalid length 2, expected struct ExchangeScheduleSnapshot with 3 elements at line 1 column 9",
                    Kind::Data},
        FailureCase{"SnapshotWithFourElements", "[3, 1472, [], {\"x\": []}]",
                    "invalid length 4, expected struct ExchangeScheduleSnapshot with 3 elements at line 1 column 24",
                    Kind::Data},
        FailureCase{"EmptyPositionalSnapshot", "[ ]",
                    "invalid length 0, expected struct ExchangeScheduleSnapshot with 3 elements at line 1 column 3",
                    Kind::Data},
        FailureCase{"ProblemWithOneElement", "[3, 1472, [[7]]]",
                    "invalid length 1, expected struct ExchangeScheduleProblem with 2 elements at line 1 column 14",
                    Kind::Data},
        FailureCase{"TransferWithSixElements", with_transfer(R"([0,[],[],1,"Word32",0])"),
                    "invalid length 6, expected struct ExchangeScheduleTransfer with 5 elements at line 1 column 94",
                    Kind::Data},
        FailureCase{"DestinationWithThreeElements", with_transfer(R"([0,[],[[1,2,3]],1,"Word32"])"),
                    "invalid length 3, expected struct ExchangeScheduleDestination with 2 elements at line 1 column 86",
                    Kind::Data},
        // Integers: reported at the value.
        FailureCase{"TileCountAbove16Bits", R"({"schema_version":3,"tile_count":65536,"phases":[]})",
                    "invalid value: integer `65536`, expected u16 at line 1 column 34", Kind::Data},
        FailureCase{"U32Overflow", R"([4294967296, 1, []])",
                    "invalid value: integer `4294967296`, expected u32 at line 1 column 2", Kind::Data},
        FailureCase{"BeyondU64", R"([3, 1, [[99999999999999999999999, []]]])",
                    "invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 10", Kind::Data},
        FailureCase{"Negative", R"([-1, 1, []])", "invalid value: integer `-1`, expected u32 at line 1 column 2",
                    Kind::Data},
        FailureCase{"NegativeZero", R"([3, -0, []])", "invalid value: integer `-0`, expected u16 at line 1 column 5",
                    Kind::Data},
        FailureCase{"Fraction", R"([3, 1.5, []])",
                    "invalid type: floating point `1.5`, expected u16 at line 1 column 5", Kind::Data},
        FailureCase{"ExponentOfAnInteger", R"([1e2, 1, []])",
                    "invalid type: floating point `1e2`, expected u32 at line 1 column 2", Kind::Data},
        FailureCase{"IntegerWithZeroFraction", with_transfer(R"([0,[4096.0],[],1,"Word32"])"),
                    "invalid type: floating point `4096.0`, expected u32 at line 1 column 77", Kind::Data},
        FailureCase{"IntegerAsString", R"({"schema_version":"3"})",
                    "invalid type: string \"3\", expected u32 at line 1 column 19", Kind::Data},
        FailureCase{"StringIsShownUnescaped", R"([3, "a\"b\\c\u00e9\n", []])",
                    "invalid type: string \"a\\\"b\\\\c\xc3\xa9\\n\", expected u16 at line 1 column 5", Kind::Data},
        FailureCase{"IntegerAsBoolean", R"([true, 1, []])",
                    "invalid type: boolean `true`, expected u32 at line 1 column 2", Kind::Data},
        FailureCase{"IntegerAsNull", R"([3, null, []])", "invalid type: null, expected u16 at line 1 column 5",
                    Kind::Data},
        FailureCase{"IntegerAsArray", R"([[3], 1, []])", "invalid type: sequence, expected u32 at line 1 column 2",
                    Kind::Data},
        FailureCase{"IntegerAsObject", R"([{}, 1, []])", "invalid type: map, expected u32 at line 1 column 2",
                    Kind::Data},
        // Records and sequences of the wrong type.
        FailureCase{"SnapshotAsInteger", " 42 ",
                    "invalid type: integer `42`, expected struct ExchangeScheduleSnapshot at line 1 column 2",
                    Kind::Data},
        FailureCase{
            "SnapshotAsFloat", "-4.5e1",
            "invalid type: floating point `-4.5e1`, expected struct ExchangeScheduleSnapshot at line 1 column 1",
            Kind::Data},
        FailureCase{"SnapshotAsString", "\"snapshot\"",
                    "invalid type: string \"snapshot\", expected struct ExchangeScheduleSnapshot at line 1 column 1",
                    Kind::Data},
        FailureCase{"SnapshotAsNull", "null",
                    "invalid type: null, expected struct ExchangeScheduleSnapshot at line 1 column 1", Kind::Data},
        FailureCase{"PhasesAsObject", R"({"schema_version":3,"tile_count":1,"phases":{}})",
                    "invalid type: map, expected a sequence at line 1 column 45", Kind::Data},
        FailureCase{"ProblemAsString", R"([3, 1, ["phase"]])",
                    "invalid type: string \"phase\", expected struct ExchangeScheduleProblem at line 1 column 9",
                    Kind::Data},
        FailureCase{"TransferAsNull", with_transfer("null"),
                    "invalid type: null, expected struct ExchangeScheduleTransfer at line 1 column 73", Kind::Data},
        FailureCase{"DestinationAsInteger", with_transfer(R"([0,[],[5],1,"Word32"])"),
                    "invalid type: integer `5`, expected struct ExchangeScheduleDestination at line 1 column 80",
                    Kind::Data},
        FailureCase{"SourceAddressesAsInteger", with_transfer(R"([0,4096,[],1,"Word32"])"),
                    "invalid type: integer `4096`, expected a sequence at line 1 column 76", Kind::Data},
        // Widths.
        FailureCase{"WidthLowerCase", with_transfer(R"([0,[],[],1,"word32"])"),
                    "unknown variant `word32`, expected `Word32` or `Paired64` at line 1 column 84", Kind::Data},
        FailureCase{"WidthUnknownAfterUnescaping", with_transfer(R"([0,[],[],1,"Word\u0033"])"),
                    "unknown variant `Word3`, expected `Word32` or `Paired64` at line 1 column 84", Kind::Data},
        FailureCase{"WidthAsInteger", with_transfer(R"([0,[],[],1,0])"),
                    "invalid type: integer `0`, expected variant identifier at line 1 column 84", Kind::Data},
        FailureCase{"WidthAsNull", with_transfer(R"([0,[],[],1,null])"),
                    "invalid type: null, expected variant identifier at line 1 column 84", Kind::Data},
        FailureCase{"WidthAsArray", with_transfer(R"([0,[],[],1,["Word32"]])"),
                    "invalid type: sequence, expected variant identifier at line 1 column 84", Kind::Data},
        FailureCase{"WidthObjectEmpty", with_transfer(R"([0,[],[],1,{ }])"),
                    "invalid length 0, expected map with a single key at line 1 column 86", Kind::Data},
        FailureCase{"WidthObjectWithTwoKeys", with_transfer(R"([0,[],[],1,{"Word32":null,"Paired64":null}])"),
                    "invalid length 2, expected map with a single key at line 1 column 114", Kind::Data},
        FailureCase{"WidthObjectUnknownKey", with_transfer(R"([0,[],[],1,{"Word64":null}])"),
                    "unknown variant `Word64`, expected `Word32` or `Paired64` at line 1 column 85", Kind::Data},
        FailureCase{"WidthObjectWithValue", with_transfer(R"([0,[],[],1,{"Word32":1}])"),
                    "invalid type: integer `1`, expected unit at line 1 column 94", Kind::Data},
        FailureCase{"WidthObjectWithObjectValue", with_transfer(R"([0,[],[],1,{"Word32":{}}])"),
                    "invalid type: map, expected unit at line 1 column 94", Kind::Data},
        // Reading stops at the first error, even when a syntax error follows.
        FailureCase{"TypeErrorBeforeSyntaxError", "[[3, 1, []]",
                    "invalid type: sequence, expected u32 at line 1 column 2", Kind::Data}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Syntax errors: at the offending byte, whether in a field or in a value
// nobody reads.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ReaderRejects,
    testing::Values(
        FailureCase{"Empty", "", "EOF while parsing a value at line 1 column 1", Kind::Syntax},
        FailureCase{"OnlyWhitespace", " \n\t ", "EOF while parsing a value at line 2 column 3", Kind::Syntax},
        FailureCase{"TrailingCharacters", std::string(minimal_document) + " x",
                    "trailing characters at line 1 column 206", Kind::Syntax},
        FailureCase{"TrailingBrace", std::string(minimal_document) + "}", "trailing characters at line 1 column 205",
                    Kind::Syntax},
        FailureCase{"SecondDocument", "[3, 1472, []]\n[3, 1472, []]", "trailing characters at line 2 column 1",
                    Kind::Syntax},
        FailureCase{"TrailingNul", std::string("[3, 1472, []]\0", 14), "trailing characters at line 1 column 14",
                    Kind::Syntax},
        FailureCase{"UnclosedObject", R"({"schema_version":3,)", "EOF while parsing an object at line 1 column 21",
                    Kind::Syntax},
        FailureCase{"UnclosedArray", "[3, 1472, [", "EOF while parsing a list at line 1 column 12", Kind::Syntax},
        FailureCase{"UnclosedString", "{\"schema_version", "EOF while parsing a string at line 1 column 17",
                    Kind::Syntax},
        FailureCase{"UnbalancedClose", "[3, 1472, []]]", "trailing characters at line 1 column 14", Kind::Syntax},
        FailureCase{"MissingComma", R"({"schema_version":3 "tile_count":1})", "expected `,` or `}` at line 1 column 21",
                    Kind::Syntax},
        FailureCase{"MissingColon", R"({"schema_version" 3})", "expected `:` at line 1 column 19", Kind::Syntax},
        FailureCase{"KeyNotAString", R"({"schema_version":3, tile_count:1})",
                    "key must be a string at line 1 column 22", Kind::Syntax},
        FailureCase{"TrailingCommaInArray", "[3, 1472, [],]", "trailing comma at line 1 column 14", Kind::Syntax},
        FailureCase{"TrailingCommaInObject", R"({"schema_version":3,})", "trailing comma at line 1 column 21",
                    Kind::Syntax},
        FailureCase{"ValueMissing", R"({"schema_version":})", "expected value at line 1 column 19", Kind::Syntax},
        FailureCase{"LiteralMisspeltWhereAnIntegerIsExpected", "[tru, 1, []]", "invalid literal at line 1 column 5",
                    Kind::Syntax},
        FailureCase{"NumberWithGarbage", "[3, 12a, []]", "invalid number at line 1 column 7", Kind::Syntax},
        FailureCase{"NumberWithTwoPoints", "[3, 1.5.3, []]", "invalid number at line 1 column 8", Kind::Syntax},
        FailureCase{"LeadingZero", "[03, 1, []]", "invalid number at line 1 column 3", Kind::Syntax},
        FailureCase{"NumberFollowedByString", "[3 \"x\", 1, []]", "expected `,` or `]` at line 1 column 4",
                    Kind::Syntax},
        FailureCase{"WidthStringFollowedByAColon", with_transfer(R"({"source":1,"width":"Paired64":[1,2],"words":1})"),
                    "expected `,` or `}` at line 1 column 103", Kind::Syntax},
        FailureCase{"SkippedStringFollowedByAColon", R"({"comment": "x": 1})",
                    "expected `,` or `}` at line 1 column 16", Kind::Syntax},
        FailureCase{"StringGluedToANumber", R"({"comment": 3"schema_version", "tile_count": []})",
                    "invalid number at line 1 column 14", Kind::Syntax},
        FailureCase{"StringGluedToALiteral", R"([3, 1, [], true"x"])", "invalid literal at line 1 column 16",
                    Kind::Syntax},
        FailureCase{"ByteOrderMark", "\xef\xbb\xbf[3, 1472, []]", "expected value at line 1 column 1", Kind::Syntax},
        // Values under unknown keys are checked completely.
        FailureCase{"SkippedArrayWithDoubleComma", R"({"comment": [1, 2,, 3], "schema_version": 3})",
                    "expected value at line 1 column 19", Kind::Syntax},
        FailureCase{"SkippedNumberIncomplete", R"({"comment": {"a": [1.]}})", "invalid number at line 1 column 22",
                    Kind::Syntax},
        FailureCase{"SkippedMinusAlone", R"({"comment": -})", "invalid number at line 1 column 14", Kind::Syntax},
        FailureCase{"SkippedLiteralTooLong", R"({"comment": [truex]})", "invalid literal at line 1 column 18",
                    Kind::Syntax},
        FailureCase{"SkippedLiteralCapitalised", R"({"comment": Null})", "expected value at line 1 column 13",
                    Kind::Syntax},
        FailureCase{"SkippedStringWithBadEscape", R"({"comment": "a\x"})", "invalid escape at line 1 column 15",
                    Kind::Syntax},
        FailureCase{"SkippedStringWithShortUnicodeEscape", R"({"comment": "\u12"})",
                    "invalid escape at line 1 column 14", Kind::Syntax},
        FailureCase{"SkippedLoneSurrogate", R"({"comment": "\ud800x"})",
                    "invalid unicode code point at line 1 column 14", Kind::Syntax},
        FailureCase{"UnknownKeyWithBadEscape", R"({"comm\ent": 1})", "invalid escape at line 1 column 7", Kind::Syntax},
        FailureCase{"SkippedObjectMissingColon", R"({"comment": {"a" 1}})", "expected `:` at line 1 column 18",
                    Kind::Syntax},
        FailureCase{"ExtraElementInvalid", "[3, 1472, [], -]", "invalid number at line 1 column 16", Kind::Syntax},
        FailureCase{"WidthObjectExtraKeyInvalid", with_transfer(R"([0,[],[],1,{"Word32":null,"x":01}])"),
                    "invalid number at line 1 column 104", Kind::Syntax},
        // Bytes and characters of strings.
        FailureCase{"BadUtf8InString", "{\"comment\": \"ab\xff\"}", "invalid UTF-8 at line 1 column 16", Kind::Syntax},
        FailureCase{"BadUtf8OnALaterLine", "[3,\n 1472,\n [], \"\xc3\xa9\xc3\"]", "invalid UTF-8 at line 3 column 9",
                    Kind::Syntax},
        FailureCase{"Utf8EncodedSurrogate", "[\"\xed\xa0\x80\", 1, []]", "invalid UTF-8 at line 1 column 3",
                    Kind::Syntax},
        FailureCase{"OverlongUtf8", "[\"\xc0\xaf\", 1, []]", "invalid UTF-8 at line 1 column 3", Kind::Syntax},
        FailureCase{"ControlCharacterInString", "[\"a\tb\", 1, []]", "control character in string at line 1 column 4",
                    Kind::Syntax},
        FailureCase{"UnclosedStringAfterValidPart", "[3, 1472, [], \"abc",
                    "EOF while parsing a string at line 1 column 19", Kind::Syntax},
        FailureCase{"DeepUnclosedNesting", "{\"x\": " + std::string(max_snapshot_nesting - 1, '['),
                    "EOF while parsing a list at line 1 column 1006", Kind::Syntax}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Nesting: the reader's limit counts the document's own levels, so a value
// under a key of the snapshot object may nest max_snapshot_nesting - 1 deep.
INSTANTIATE_TEST_SUITE_P(
    Limits, ReaderRejects,
    testing::Values(FailureCase{"NestingAtTheLimitIsRead", "{\"x\":" + nested_arrays(max_snapshot_nesting - 1) + "}",
                                "missing field `schema_version` at line 1 column 2004", Kind::Data},
                    FailureCase{"NestingBeyondTheLimit", "{\"x\":" + nested_arrays(max_snapshot_nesting) + "}",
                                "nesting deeper than 1000 arrays and objects at line 1 column 1005", Kind::Limit},
                    FailureCase{"DeepObjectsInAnExtraElement",
                                "[3, 1, [], " +
                                    [] {
                                        // The fourth element of a positional snapshot, nesting 2 *
                                        // max_snapshot_nesting objects deep. The limit is met
                                        // inside it before the closing bracket could reveal the
                                        // wrong length. The outer array is level 1, so the
                                        // thousandth object is level 1001, and its brace is at
                                        // column 11 + 999 * 5 + 1 = 5007.
                                        std::string nested;
                                        for (std::size_t i = 0; i < 2 * max_snapshot_nesting; ++i) {
                                            // Each step opens one object and names its only key,
                                            // so every object holds the next one as its value.
                                            nested += "{\"a\":";
                                        }
                                        // A number at the centre keeps the text valid JSON apart
                                        // from its depth.
                                        nested += "0";
                                        for (std::size_t i = 0; i < 2 * max_snapshot_nesting; ++i) {
                                            nested += "}";
                                        }
                                        // Closes the positional snapshot after its fourth element.
                                        return nested + "]";
                                    }(),
                                "nesting deeper than 1000 arrays and objects at line 1 column 5007", Kind::Limit},
                    // The limit is met before the end of a document that never closes.
                    FailureCase{"UnclosedNestingBeyondTheLimit", "{\"x\": " + std::string(100000, '['),
                                "nesting deeper than 1000 arrays and objects at line 1 column 1006", Kind::Limit}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---- the first error wins ----

// A document read front to back stops at the first problem it meets. Each
// document below holds a data error (or the nesting limit) and, after it,
// one of the syntax errors that only show when the rest of the text is
// looked at: the data error is reported. Put before the data error, the
// syntax error is.
TEST(ReaderFirstError, ADataErrorBeforeASyntaxErrorWins) {
    // Each entry pairs one data error, or in the last case the nesting limit, with the exact text
    // it must render. In "nesting" the outer array is level 1, so the thousandth inner '[' is
    // level 1001, at column 11 + 1000 = 1011.
    const struct {
        const char* name;
        std::string document;  // valid JSON ending in ']' or '}'
        std::string error;
    } data_errors[] = {
        {"type", R"({"schema_version":"3","tile_count":2,"phases":[]})",
         "invalid type: string \"3\", expected u32 at line 1 column 19"},
        {"range", "[3, 70000, []]", "invalid value: integer `70000`, expected u16 at line 1 column 5"},
        {"negative zero", "[3, -0, []]", "invalid value: integer `-0`, expected u16 at line 1 column 5"},
        {"duplicate", R"({"schema_version":3,"schema_version":3,"tile_count":2,"phases":[]})",
         "duplicate field `schema_version` at line 1 column 21"},
        {"missing", R"([3, 2, [{"phase": 1}]])", "missing field `transfers` at line 1 column 20"},
        {"length", "[3, 2, [[1, [], 0]]]",
         "invalid length 3, expected struct ExchangeScheduleProblem with 2 elements "
         "at line 1 column 18"},
        {"variant", with_transfer(R"([0,[],[],1,"word32"])"),
         "unknown variant `word32`, expected `Word32` or `Paired64` at line 1 column 84"},
        {"nesting", "[3, 2, [], " + nested_arrays(max_snapshot_nesting) + "]",
         "nesting deeper than 1000 arrays and objects at line 1 column 1011"},
    };
    // Each breaker turns a valid document into invalid JSON by changing only text after the data
    // error. The first two insert a bad string value just before the final bracket, which they
    // take from d.back(); the others cut the final bracket off, leave a string open, or append
    // bytes after the end.
    const struct {
        const char* name;
        // A plain function pointer, which each captureless lambda below converts to.
        std::string (*apply)(const std::string&);
    } breakers[] = {
        {"invalid UTF-8",
         [](const std::string& d) { return d.substr(0, d.size() - 1) + ",\"x\":\"\xff\"" + d.back(); }},
        {"control character",
         [](const std::string& d) { return d.substr(0, d.size() - 1) + ",\"x\":\"a\x01\"" + d.back(); }},
        {"unterminated string", [](const std::string& d) { return d.substr(0, d.size() - 1) + ", \"abc"; }},
        {"truncated end", [](const std::string& d) { return d.substr(0, d.size() - 1); }},
        {"trailing characters", [](const std::string& d) { return d + "x"; }},
        {"trailing bracket on a new line", [](const std::string& d) { return d + "\n]\n"; }},
    };
    // Every data error is tried with every breaker, 8 × 6 documents, and each must still render
    // the data error's message and position unchanged.
    for (const auto& data : data_errors) {
        for (const auto& breaker : breakers) {
            // Names the failing combination, since the loops give no other context.
            SCOPED_TRACE(fmt::format("{} then {}", data.name, breaker.name));
            const auto result = read_snapshot(breaker.apply(data.document));
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().render(), data.error);
        }
    }
}

// The mirror image: each document breaks the JSON before its data error, so the syntax error is
// reported instead, at its own byte; in the first document that is the 0xFF byte at column 9. The
// last three cases show the exception: a duplicate key, or an unknown width variant written as a
// map key, is noticed at the key itself and reported as a data error, even though the missing
// colon after it is a syntax error.
TEST(ReaderFirstError, ASyntaxErrorBeforeADataErrorWins) {
    const struct {
        std::string document;
        std::string error;
        Kind kind;
    } cases[] = {
        {"{\"x\": \"a\xff\", \"schema_version\": \"3\"}", "invalid UTF-8 at line 1 column 9", Kind::Syntax},
        {"{\"x\": \"a\x01\", \"schema_version\": \"3\"}", "control character in string at line 1 column 9",
         Kind::Syntax},
        {R"({"x": "a\qb", "schema_version": "3"})", "invalid escape at line 1 column 9", Kind::Syntax},
        {R"({"x": [1 2], "schema_version": "3"})", "expected `,` or `]` at line 1 column 10", Kind::Syntax},
        // The text of a string is read before its type is looked at.
        {"[\"3\xff\", 1, []]", "invalid UTF-8 at line 1 column 4", Kind::Syntax},
        {"[\"3", "EOF while parsing a string at line 1 column 4", Kind::Syntax},
        // A number is read whole before its range is.
        {"[99999999999x, 1, []]", "invalid number at line 1 column 13", Kind::Syntax},
        // A duplicate key is met before the colon that should follow it.
        {R"({"phases":[],"phases" []})", "duplicate field `phases` at line 1 column 14", Kind::Data},
        {R"({"tile_count":1,"tile_count")", "duplicate field `tile_count` at line 1 column 17", Kind::Data},
        // So is a width object's unknown variant.
        {with_transfer(R"([0,[],[],1,{"Word64" null}])"),
         "unknown variant `Word64`, expected `Word32` or `Paired64` at line 1 column 85", Kind::Data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const auto result = read_snapshot(c.document);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().render(), c.error);
        // The kind is checked as well as the text, because the last three cases must come out as
        // Data despite the broken syntax after them.
        EXPECT_EQ(result.error().kind, c.kind);
    }
}

// ---- large documents ----

// A deterministic multi-phase snapshot and its text, in either form.
struct Generated {
    // What the text must read to, built in step with it so that no separate expectation has to be
    // written.
    ExchangeScheduleSnapshot snapshot;
    // The same snapshot as a document, named or positional, compact or spread over lines.
    std::string text;
};

// Builds phases problems of random transfers and the matching text at the same time. positional
// chooses the record form, and pretty chooses whether a newline and two spaces precede each phase
// and transfer. The generator starts from a constant seed, so equal arguments give equal output.
Generated generate(std::uint32_t phases, bool positional, bool pretty) {
    Generated out{{3, 1472, {}}, {}};
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    const auto next = [&state](std::uint32_t bound) {
        // One step of a 64-bit linear congruential generator; wraparound on overflow is defined
        // for unsigned integers.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Takes the high bits of the state and reduces them below bound, which must be nonzero.
        return static_cast<std::uint32_t>((state >> 33) % bound);
    };
    // Inserted only before a record, where JSON allows whitespace.
    const char* nl = pretty ? "\n  " : "";
    std::string& t = out.text;
    t += positional ? "[3, 1472, [" : R"({"schema_version": 3, "tile_count": 1472, "phases": [)";
    for (std::uint32_t p = 0; p < phases; ++p) {
        ExchangeScheduleProblem& problem = out.snapshot.phases.emplace_back();
        // Phases are odd and increasing: 1, 3, 5 and so on.
        problem.phase = p * 2 + 1;
        // fmt::runtime is needed because the format string is picked at run time; in the named
        // template {{ stands for a literal brace. The separator is empty only for the first phase.
        t += fmt::format(fmt::runtime(positional ? "{}{}[{}, [" : R"({}{}{{"phase": {}, "transfers": [)"), p ? "," : "",
                         nl, problem.phase);
        // Between 0 and 39 transfers, so some phases have an empty transfers list.
        const std::uint32_t transfers = next(40);
        for (std::uint32_t i = 0; i < transfers; ++i) {
            ExchangeScheduleTransfer& transfer = problem.transfers.emplace_back();
            transfer.source = static_cast<std::uint16_t>(next(1472));
            // Words are odd, from 1 up to (2^31 - 1) * 2 + 1 = 4294967295, so the top of the u32
            // range is reached without overflow.
            transfer.words = next(1u << 31) * 2 + 1;
            // About one transfer in three gets Paired64.
            transfer.width = next(3) == 0 ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32;
            t += fmt::format(fmt::runtime(positional ? "{}{}[{}, [" : R"({}{}{{"source": {}, "source_addresses": [)"),
                             i ? "," : "", nl, transfer.source);
            // n is drawn once, when the loop starts, giving 0 to 4 source addresses; each value is
            // appended to the record and to the text together.
            for (std::uint32_t a = 0, n = next(5); a < n; ++a) {
                transfer.source_addresses.push_back(next(0xFFFFFFFFu));
                t += fmt::format("{}{}", a ? ", " : "", transfer.source_addresses.back());
            }
            t += positional ? "], [" : R"(], "destinations": [)";
            for (std::uint32_t d = 0, n = next(7); d < n; ++d) {
                // Tiles span the whole 16-bit range, beyond the 1472 tiles declared, and the
                // reader accepts them, as it does in the LargestValues case.
                transfer.destinations.push_back({static_cast<std::uint16_t>(next(65536)), next(0xFFFFFFFFu)});
                t +=
                    fmt::format(fmt::runtime(positional ? "{}[{}, {}]" : R"({}{{"tile": {}, "address": {}}})"),
                                d ? ", " : "", transfer.destinations.back().tile, transfer.destinations.back().address);
            }
            // The width goes in as a string in both forms, never as the one-key map form.
            const char* width = transfer.width == ExchangeItemWidth::Paired64 ? "Paired64" : "Word32";
            // Closes the destinations and then writes words and width; the positional form closes
            // the transfer array, and the named form closes the transfer object with }}.
            t += fmt::format(fmt::runtime(positional ? R"(], {}, "{}"])" : R"(], "words": {}, "width": "{}"}})"),
                             transfer.words, width);
        }
        // Closes the transfer list and then the phase record.
        t += positional ? "]]" : "]}";
    }
    // Closes the phases list and the snapshot itself.
    t += positional ? "]]" : "]}";
    return out;
}

// Reads 2000 generated phases in all four combinations of record form and layout, and requires the
// whole snapshot back.
TEST(ReaderLargeDocuments, ReadEveryFieldOfEveryRecordInBothForms) {
    for (const bool positional : {false, true}) {
        for (const bool pretty : {false, true}) {
            SCOPED_TRACE(fmt::format("positional={} pretty={}", positional, pretty));
            const Generated generated = generate(2000, positional, pretty);
            // 4 << 20 is 4 MiB; this confirms that the generated text really is that large.
            ASSERT_GT(generated.text.size(), 4u << 20);
            const auto result = read_snapshot(generated.text);
            ASSERT_TRUE(result) << describe(result);
            // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch reports a failure without
            // printing two multi-megabyte snapshots.
            EXPECT_TRUE(*result == generated.snapshot);
        }
    }
}

// Sequences of a megabyte and more are handed over differently from short
// ones; both kinds, one after the other, read alike, also by one reader.
TEST(ReaderLargeDocuments, LongAndShortSequencesInTurn) {
    ExchangeScheduleSnapshot expected{3, 1472, {}};
    std::string text = R"({"schema_version":3,"tile_count":1472,"phases":[)";
    // add_phase appends one phase of positional transfers to both expected and text; it captures
    // both by reference.
    const auto add_phase = [&](std::uint32_t id, std::uint32_t transfers, std::uint32_t addresses) {
        ExchangeScheduleProblem& problem = expected.phases.emplace_back();
        problem.phase = id;
        // Only phase 0 is written without a leading comma, so it must be added first.
        text += fmt::format(R"({}{{"phase":{},"transfers":[)", id == 0 ? "" : ",", id);
        for (std::uint32_t t = 0; t < transfers; ++t) {
            ExchangeScheduleTransfer& transfer = problem.transfers.emplace_back();
            transfer.source = static_cast<std::uint16_t>(t % 1472);
            for (std::uint32_t a = 0; a < addresses; ++a) {
                // Addresses step by 4 within a transfer and by 8 between transfers. The largest,
                // 1199996 in the phase with 300,000 addresses, fits in 32 bits.
                transfer.source_addresses.push_back(t * 8 + a * 4);
            }
            // One destination: the next tile, wrapping at 1472, at an address equal to t.
            transfer.destinations = {{static_cast<std::uint16_t>((t + 1) % 1472), t}};
            transfer.words = t + 1;
            // A positional transfer; fmt::join writes the source addresses separated by commas.
            text += fmt::format(R"({}[{},[{}],[[{},{}]],{},"Word32"])", t == 0 ? "" : ",", transfer.source,
                                fmt::join(transfer.source_addresses, ","), transfer.destinations[0].tile,
                                transfer.destinations[0].address, transfer.words);
        }
        text += "]}";
    };
    add_phase(0, 20000, 1);  // 20,000 transfers: a long sequence
    // A short phase between the two long ones, so long and short sequences alternate.
    add_phase(1, 3, 1);
    add_phase(2, 1, 300000);  // 300,000 addresses: a long sequence
    // A long sequence again, straight after the long address list, this time with two addresses
    // per transfer.
    add_phase(3, 20000, 2);
    // Closes the phases list and the snapshot object.
    text += "]}";
    const auto result = read_snapshot(text);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_TRUE(*result == expected);
    // One reader reads the same text twice, and the second read must come out exactly like the
    // first and like the fresh read above.
    SnapshotReader reader;
    for (int round = 0; round < 2; ++round) {
        const auto again = reader.read(text);
        ASSERT_TRUE(again) << describe(again);
        EXPECT_TRUE(*again == expected);
    }
}

// Breaks the width of the last transfer in a pretty 2000-phase document and checks that the line
// and column, counted here by hand, match the reader's, so positions must stay exact over
// megabytes of text.
TEST(ReaderLargeDocuments, ReportsAnErrorNearTheEndAtItsLineAndColumn) {
    std::string text = generate(2000, false, true).text;
    // Break the last width of the document: "Word32" or "Paired64" becomes
    // an unknown variant; count the line and column independently.
    const std::size_t width = text.rfind("\"width\": \"") + 10;
    text[width] = 'X';
    // Lines are 1-based: one plus the number of newlines before the changed byte.
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + width, '\n'));
    // The distance from the previous newline is the changed byte's 1-based column; pretty output
    // puts a newline before every transfer, so one is always found.
    const std::size_t column = width - text.rfind('\n', width);
    const auto result = read_snapshot(text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().line, line);
    EXPECT_EQ(result.error().column, column - 1);  // the opening quote, one before the changed byte
    // Only the start is fixed, since the rest of the name, ord32 or aired64, depends on which
    // width came last.
    EXPECT_THAT(result.error().message, testing::StartsWith("unknown variant `X"));
}

// ---- the two entry points and the buffer ----

TEST(ReaderEntryPoints, BytesAndTextReadAlike) {
    const SnapshotBytes bytes(minimal_document);
    // read_snapshot accepts a SnapshotBytes as well as text, and both must give the same snapshot.
    const auto from_bytes = read_snapshot(bytes);
    ASSERT_TRUE(from_bytes) << describe(from_bytes);
    EXPECT_EQ(*from_bytes, minimal_snapshot());

    const SnapshotBytes broken("[3, 1472]");
    const auto error = read_snapshot(broken);
    ASSERT_FALSE(error);
    // The whole error is compared, message, position and kind, against the one read from the same
    // text passed as a string_view.
    EXPECT_EQ(error.error(), read_snapshot(std::string_view("[3, 1472]")).error());
}

TEST(ReaderEntryPoints, OneReaderReadsDocumentsInTurnAsIfFresh) {
    // Failures in the middle of sequences leave partial elements behind in
    // the reader; later documents must not see them.
    const std::vector<std::string> documents = {
        generate(50, false, false).text,
        with_transfer(R"([1,[1,2,3],[[1,2],[3,4],[5,6]],1,"Word33"])"),
        R"([3, 1, [[1, [[0, [7], [[1, 2]], 1, "Word32"], [0, [8, -1]]]]]])",
        minimal_document,
        "[3, 1472, [[1, [[0, [1], [], 1, \"Word32\"], 5]]]]",
        generate(10, true, true).text,
        "[3, 1472, [[2, []], [3, [[0, [], [], 0, \"Paired64\"]]]]]",
    };
    // Each document is read by one long-lived reader over two rounds and must give exactly what a
    // fresh read_snapshot gives, whether a snapshot or an error. Among them, the unknown width
    // Word33 fails after three destinations are filled in, the address -1 fails in the middle of a
    // second transfer, and a bare 5 fails after a complete transfer.
    SnapshotReader reader;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& document : documents) {
            // Trimmed to 60 bytes because the generated documents are long.
            SCOPED_TRACE(document.substr(0, 60));
            EXPECT_EQ(reader.read(document), read_snapshot(document));
        }
    }
}

// SnapshotBytes must keep its capacity at least padding bytes beyond its size, keep its content as
// it grows, and leave zeros in the padding after shrinking.
TEST(SnapshotBytes, KeepsContentWhileGrowingAndZeroesThePadding) {
    SnapshotBytes bytes;
    EXPECT_EQ(bytes.size(), 0u);
    std::string expected;
    // Grow the way a file reader does: a block at a time.
    for (int block = 0; block < 50; ++block) {
        // Grows by 1000 bytes and fills the new bytes through data(), each block with one letter
        // from a to z in turn; expected receives the same bytes.
        const std::size_t old_size = bytes.size();
        bytes.resize(old_size + 1000);
        std::memset(bytes.data() + old_size, 'a' + block % 26, 1000);
        expected.append(1000, static_cast<char>('a' + block % 26));
        // The padding must remain available after every resize, not only at the end.
        ASSERT_GE(bytes.capacity(), bytes.size() + SnapshotBytes::padding);
    }
    EXPECT_EQ(bytes.view(), expected);
    bytes.resize(10);  // shrinking keeps the prefix and pads after it
    EXPECT_EQ(bytes.view(), expected.substr(0, 10));
    // data() is read past size() here, into the padding, which must hold zero bytes.
    for (std::size_t i = 0; i < SnapshotBytes::padding; ++i) {
        ASSERT_EQ(bytes.data()[10 + i], '\0') << "padding byte " << i;
    }
}

TEST(SnapshotReadError, RendersThePositionOnlyWhenThereIsOne) {
    // An error built with a line and column renders them after its message; one built from the
    // message alone renders just the message.
    EXPECT_EQ((SnapshotReadError{"missing field `words`", 1, 118, Kind::Data}).render(),
              "missing field `words` at line 1 column 118");
    EXPECT_EQ((SnapshotReadError{"Is a directory (os error 21)"}).render(), "Is a directory (os error 21)");
}

// ---- the public JSON conformance corpus ----

std::string read_file(const std::filesystem::path& path) {
    // Binary mode hands the bytes to the reader unchanged, line endings and invalid UTF-8
    // included; rdbuf copies the whole file into the stream.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs every .json file in the corpus directory named by VORN_JSONTESTSUITE_DIR through the
// reader. A file's first letter, followed by an underscore, says whether its text is valid JSON
// (y), invalid JSON (n) or either (i). The test is skipped when the directory does not exist.
TEST(ReaderConformance, RejectsInvalidJsonAndNeverCallsValidJsonASyntaxError) {
    const std::filesystem::path dir = VORN_JSONTESTSUITE_DIR;
    if (!std::filesystem::is_directory(dir)) {
        GTEST_SKIP() << "JSON conformance corpus not found at " << dir << "; skipping";
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Files without the letter-and-underscore prefix are neither counted nor read.
        if (entry.path().extension() != ".json" || name.size() < 2 || name[1] != '_') {
            continue;
        }
        ++files;
        SCOPED_TRACE(name);
        const auto result = read_snapshot(read_file(entry.path()));
        switch (name[0]) {
        case 'n':  // invalid JSON: never accepted (a data error may come first)
            EXPECT_FALSE(result) << "accepted";
            break;
        case 'y':  // valid JSON: fails, if at all, as not being a snapshot
            if (!result) {
                EXPECT_EQ(result.error().kind, Kind::Data) << result.error().render();
            }
            break;
        default:  // either way; reaching here means it did not crash
            break;
        }
    }
    // Fails when the directory exists but holds no matching files, which would otherwise pass
    // having read nothing.
    EXPECT_GT(files, 0u) << "no y_/n_/i_ files in " << dir;
}

}  // namespace
}  // namespace vorn::codegen

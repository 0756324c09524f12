// Argument decoding: what decodes into which record, and the exact failure texts the page sees.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/command_args.hpp"
#include "bridge/registry.hpp"
#include "support.hpp"

namespace fennu::desktop::bridge {
namespace {

using nlohmann::json;

// Built on first use and then shared by every case. The stub takes its arguments as `const auto&`,
// so one lambda fits whatever record a command decodes into, and it ignores them and replies null.
// What a case sees therefore depends on the decoding alone.
const CommandRegistry& every_command() {
    static const CommandRegistry registry = [] {
        CommandRegistry r;
        testing::register_rest(r, [](const Caller&, const auto&) -> Reply { return nullptr; });
        return r;
    }();
    return registry;
}

// "" when the arguments decode, else the failure text.
std::string failure(std::string_view command, std::string_view args_json) {
    // `prepare` decodes and hands back a job, which is dropped here without being run. `command`
    // has to be a name that `find_command` knows, because its result is dereferenced as it comes,
    // and `args_json` has to be well-formed: `json::parse` throws on broken text, which would end
    // the test instead of giving a failure text to compare.
    auto job = every_command().prepare(*find_command(command), json::parse(args_json));
    return job ? "" : job.error();
}

// A fault deep inside a value is told under the top-level argument that holds it: when the record
// given for `confirm` lacks `cancel`, the text names `confirm` as the argument and `cancel` only
// in the detail. Arguments that are null or an array count as having no keys, so `about_info`
// decodes from null while `set_text_zoom` reports `scale` as missing.
TEST(Decode, FailureTextsNameTheKeyTheCommandAndTheReadersDetail) {
    struct Case {
        const char* command;
        // JSON as text, so that each case passes through the parser as well. The spelling matters:
        // `2` is stored as an integer and `2.0` as floating point, and an integer field tells them
        // apart.
        const char* args;
        // Compared character by character; empty for arguments that must decode.
        const char* expected;
    };
    // For whole-number fields the detail depends on how the JSON number is stored. An integer that
    // does not fit is an `invalid value`: -1 for a usize, 5000000000 for a u32, which ends at
    // 4294967295, or 9223372036854775808 for an i64, one more than it can hold. A floating-point
    // number is an `invalid type` even when it is whole, as 2.0 is. The list of accepted names
    // changes its wording with its length: two are joined by "or", while three or more follow "one
    // of".
    const Case cases[] = {
        // Missing keys, also when the arguments are no object at all.
        {"set_text_zoom", R"({})",
         "invalid args `scale` for command `set_text_zoom`: command set_text_zoom missing required "
         "key scale"},
        {"set_text_zoom", R"(null)",
         "invalid args `scale` for command `set_text_zoom`: command set_text_zoom missing required "
         "key scale"},
        {"set_text_zoom", R"([1.5])",
         "invalid args `scale` for command `set_text_zoom`: command set_text_zoom missing required "
         "key scale"},
        {"chat_delete", R"({"id": "x"})",
         "invalid args `confirm` for command `chat_delete`: command chat_delete missing required "
         "key confirm"},
        // Wrong JSON types and values out of range.
        {"set_text_zoom", R"({"scale": "big"})",
         "invalid args `scale` for command `set_text_zoom`: invalid type: string \"big\", expected "
         "f64"},
        {"document_state", R"({"id": "7"})",
         "invalid args `id` for command `document_state`: invalid type: string \"7\", expected "
         "u64"},
        {"chat_state", R"({"chat": 1, "turn": -1})",
         "invalid args `turn` for command `chat_state`: invalid value: integer `-1`, expected "
         "usize"},
        {"chat_state", R"({"chat": 1, "turn": 1.5})",
         "invalid args `turn` for command `chat_state`: invalid type: floating point `1.5`, "
         "expected usize"},
        {"chat_state", R"({"chat": 1, "turn": 2.0})",
         "invalid args `turn` for command `chat_state`: invalid type: floating point `2.0`, "
         "expected usize"},
        {"search_memories", R"({"query": "q", "limit": 5000000000})",
         "invalid args `limit` for command `search_memories`: invalid value: integer `5000000000`, "
         "expected u32"},
        {"search_memories", R"({"query": "q", "limit": 5, "matchCase": "yes"})",
         "invalid args `matchCase` for command `search_memories`: invalid type: string \"yes\", "
         "expected a boolean"},
        {"search_memories",
         R"({"query": "q", "limit": 5, "range": {"from": 9223372036854775808, "to": 0, "fromWall": 0, "toWall": 0}})",
         "invalid args `range` for command `search_memories`: invalid value: integer "
         "`9223372036854775808`, expected i64"},
        {"recent_memories", R"({"ids": ["a", 1]})",
         "invalid args `ids` for command `recent_memories`: invalid type: integer `1`, expected a "
         "string"},
        {"recent_memories", R"({"ids": "a"})",
         "invalid args `ids` for command `recent_memories`: invalid type: string \"a\", expected a "
         "sequence"},
        {"cancel_model_download", R"({"feature": null})",
         "invalid args `feature` for command `cancel_model_download`: invalid type: null, expected "
         "a string"},
        {"set_privacy_mode", R"({"on": 1})",
         "invalid args `on` for command `set_privacy_mode`: invalid type: integer `1`, expected a "
         "boolean"},
        {"report_window_error", R"({"name": "a\"b\n", "stack": {}})",
         "invalid args `stack` for command `report_window_error`: invalid type: map, expected a "
         "string"},
        {"passphrase_strength", R"({"passphrase": ["x"]})",
         "invalid args `passphrase` for command `passphrase_strength`: invalid type: sequence, "
         "expected a string"},
        {"copy_recovery_key", R"({"key": "tab\there \"q\" \\"})", ""},
        {"copy_recovery_key", R"({"key": true})",
         "invalid args `key` for command `copy_recovery_key`: invalid type: boolean `true`, "
         "expected a string"},
        // Arguments are read in the body's order; the first failure ends the call.
        {"ask", R"({"matchCase": 3})",
         "invalid args `question` for command `ask`: command ask missing required key question"},
        // Named variants.
        {"set_shortcut", R"({"action": "QuickSearch"})",
         "invalid args `action` for command `set_shortcut`: unknown variant `QuickSearch`, "
         "expected one of "
         "`quickSearch`, `captureRegion`, `captureWindow`, `voiceNote`, `privacyMode`"},
        {"set_shortcut", R"({"action": 1})",
         "invalid args `action` for command `set_shortcut`: invalid type: integer `1`, expected "
         "enum ShortcutAction"},
        {"timeline", R"({"filter": "voice_notes"})",
         "invalid args `filter` for command `timeline`: unknown variant `voice_notes`, expected "
         "one of `all`, "
         "`photos`, `documents`, `recordings`, `screenshots`, `voiceNotes`"},
        {"make_document",
         R"({"kind": {"kind": "brief"}, "format": "word", "labels": {"sources": "S", "name": "N"}})",
         "invalid args `format` for command `make_document`: unknown variant `word`, expected "
         "`office` or `pdf`"},
        // Tagged variants.
        {"make_document",
         R"({"kind": {"kind": "slides"}, "labels": {"sources": "S", "name": "N"}})",
         "invalid args `kind` for command `make_document`: missing field `count`"},
        {"make_document", R"({"kind": {"kind": "poster"}})",
         "invalid args `kind` for command `make_document`: unknown variant `poster`, expected one "
         "of `brief`, "
         "`slides`, `shortSlides`"},
        {"make_document", R"({"kind": "brief"})",
         "invalid args `kind` for command `make_document`: invalid type: string \"brief\", "
         "expected internally "
         "tagged enum DocKind"},
        {"make_document", R"({"kind": {"count": 3}})",
         "invalid args `kind` for command `make_document`: missing field `kind`"},
        {"make_document", R"({"kind": {"kind": 3}})",
         "invalid args `kind` for command `make_document`: invalid type: integer `3`, expected "
         "variant identifier"},
        {"finish_capture", R"({"choice": {"kind": "window", "id": -2}})",
         "invalid args `choice` for command `finish_capture`: invalid value: integer `-2`, "
         "expected u32"},
        // Records: by key or as an array of exactly their fields.
        {"chat_delete", R"({"id": "x", "confirm": {"title": "t", "message": "m", "confirm": "y"}})",
         "invalid args `confirm` for command `chat_delete`: missing field `cancel`"},
        {"chat_delete", R"({"id": "x", "confirm": ["t", "m", "y"]})",
         "invalid args `confirm` for command `chat_delete`: invalid length 3, expected struct "
         "Confirm with 4 elements"},
        {"chat_delete", R"({"id": "x", "confirm": ["t", "m", "y", "n", "extra"]})",
         "invalid args `confirm` for command `chat_delete`: invalid length 5, expected fewer "
         "elements in array"},
        {"chat_delete", R"({"id": "x", "confirm": []})",
         "invalid args `confirm` for command `chat_delete`: invalid length 0, expected struct "
         "Confirm with 4 elements"},
        {"chat_delete", R"({"id": "x", "confirm": [1, "m", "y", "n"]})",
         "invalid args `confirm` for command `chat_delete`: invalid type: integer `1`, expected a "
         "string"},
        {"chat_delete", R"({"id": "x", "confirm": "yes"})",
         "invalid args `confirm` for command `chat_delete`: invalid type: string \"yes\", expected "
         "struct Confirm"},
        // A wrong value is told before a missing field, as the reader meets it.
        {"chat_delete", R"({"id": "x", "confirm": {"cancel": 5}})",
         "invalid args `confirm` for command `chat_delete`: invalid type: integer `5`, expected a "
         "string"},
        {"timeline", R"({"filter": "all", "after": {"when": 5}})",
         "invalid args `after` for command `timeline`: missing field `id`"},
        {"search_memories",
         R"({"query": "q", "limit": 5, "range": {"from": 1.5, "to": 0, "fromWall": 0, "toWall": 0}})",
         "invalid args `range` for command `search_memories`: invalid type: floating point `1.5`, "
         "expected i64"},
        {"save_recovery_kit",
         R"({"key": "k", "text": {"fileName": "f", "title": "t", "intro": "i", "keyLabel": "k",
            "created": "c", "stepsTitle": "s", "steps": [1], "warning": "w"}})",
         "invalid args `text` for command `save_recovery_kit`: invalid type: integer `1`, expected "
         "a string"},
        // What must decode.
        {"set_keep_chats", R"({"on": false})", ""},
        {"set_keep_chats", R"({"on": false, "confirm": null})", ""},
        {"timeline", R"({"filter": "voiceNotes", "after": null})", ""},
        {"cancel_model_download", R"({"feature": "Answers"})", ""},
        {"model_status", R"({"feature": "everything"})", ""},
        {"about_info", R"(null)", ""},
        {"chat_list", R"({"unexpected": 1})", ""},
    };
    // Many rows share a command, so a mismatch prints the arguments too. EXPECT rather than ASSERT
    // lets the remaining rows run after a failure.
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.command, c.args), c.expected) << c.command << " " << c.args;
}

// The two forms differ in how strict they are. An object is matched by key, so the order is free
// and the unknown `x` is passed over. An array is matched by position and must have exactly as
// many elements as the record has fields: the failure table above refuses 3 and 5 for the four of
// `Confirm`.
TEST(Decode, RecordsReadAlikeFromObjectsAndArrays) {
    // The fields stand here in the order the array form must follow: title, message, confirm,
    // cancel. All four are strings, so swapping two of them in the record would still decode and
    // only this comparison would notice.
    const Confirm expected{"Delete?", "It goes for good.", "Delete", "Keep"};
    for (
        const char* form : {
            R"({"message": "It goes for good.", "cancel": "Keep", "title": "Delete?", "confirm": "Delete", "x": 1})",
            R"(["Delete?", "It goes for good.", "Delete", "Keep"])",
        }) {
        // The outer braces hold one pair that starts with a string, which the JSON library turns
        // into an object with the single key `confirm`; the parsed form becomes its value, whether
        // object or array.
        auto a = args::ChatDeleteAll::decode(json{{"confirm", json::parse(form)}});
        // Stops the test here on a failed decode, since the next line reads through `a` and there
        // would be no record behind it.
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->confirm, expected) << form;
    }
    // A record of numbers nested in an argument takes the array form as well, and the -3 shows
    // that its fields are signed.
    auto range = args::SearchMemories::decode(
        json::parse(R"({"query": "q", "limit": 20, "range": [1, 2, -3, 4]})"));
    ASSERT_TRUE(range) << range.error();
    EXPECT_EQ(range->range, (DateRange{1, 2, -3, 4}));
    // `matchCase` was not sent, and that has to stay distinguishable from a sent `false`.
    EXPECT_EQ(range->match_case, std::nullopt);
}

// Leaving out `format` and `chat` is no failure, unlike a missing `labels` or `confirm`: the
// record simply holds nothing there, and what to do without them is left to the command.
TEST(Decode, OptionalArgumentsAreAbsentWhenMissingOrNull) {
    auto without = args::MakeDocument::decode(json::parse(
        R"({"kind": {"kind": "slides", "count": 4}, "labels": {"sources": "S", "name": "N"}})"));
    ASSERT_TRUE(without) << without.error();
    EXPECT_EQ(without->format, std::nullopt);
    EXPECT_EQ(without->chat, std::nullopt);
    // The tag `slides` selects the alternative and its `count` of 4 goes into it.
    EXPECT_EQ(without->kind, DocKind{DocKind::Slides{4}});

    // `answer` is present but null and must read as if it had not been sent, while `chat` and
    // `format` beside it are filled. `shortSlides` decodes without the `count` that the failure
    // table demands of `slides`, and `labels` comes in its array form.
    auto with = args::MakeDocument::decode(json::parse(
        R"({"chat": 7, "answer": null, "kind": {"kind": "shortSlides"}, "format": "pdf", "labels": ["S", "N"]})"));
    ASSERT_TRUE(with) << with.error();
    EXPECT_EQ(with->format, DocFormat::pdf);
    EXPECT_EQ(with->chat, 7u);
    EXPECT_EQ(with->answer, std::nullopt);
    EXPECT_EQ(with->labels, (DocLabels{"S", "N"}));
}

// `kind` is read to choose the alternative, and then only the fields of that alternative count.
// The `id` of 3 sent with `screen` is dropped, whereas for `window` the same key is the value that
// matters.
TEST(Decode, TaggedVariantsCarryTheirOwnFields) {
    struct Case {
        const char* choice;
        Choice expected;
    };
    // 4294967295 is the largest u32, so the window case sits on the upper edge of what an id can
    // be; the failure table has -2 below the lower one. The region mixes integers with 2.5, and
    // both kinds of number are taken.
    const Case cases[] = {
        {R"({"kind": "screen", "id": 3})", Choice{Choice::Screen{}}},
        {R"({"kind": "window", "id": 4294967295})", Choice{Choice::Window{4294967295u}}},
        {R"({"kind": "region", "x": 1, "y": 2.5, "width": 300, "height": 4})",
         Choice{Choice::Region{1, 2.5, 300, 4}}},
    };
    for (const Case& c : cases) {
        auto a = args::FinishCapture::decode(json{{"choice", json::parse(c.choice)}});
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->choice, c.expected) << c.choice;
    }
}

// Unsigned fields have to go by a number's value and not by its stored kind: the 3 and 0 below are
// held as signed integers, yet they are as good as parsed ones. Without that, records built in
// code would be refused although the same JSON text decodes.
TEST(Decode, ValuesBuiltInCodeReadLikeParsedOnes) {
    // Integers made in C++ are signed in the JSON library; parsed ones are unsigned.
    auto state = args::ChatState::decode(json{{"chat", 3}, {"turn", 0}});
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->chat, 3u);
    // A floating-point field takes an integer and widens it, so 2 arrives as 2.0; the reverse does
    // not hold, as 2.0 is refused for a usize.
    EXPECT_EQ(args::SetTextZoom::decode(json{{"scale", 2}})->scale, 2.0);
    // 1e21 lies beyond every 64-bit integer, which end near 1.8e19, but a double holds it.
    EXPECT_EQ(args::SetTextZoom::decode(json{{"scale", 1e21}}).has_value(), true);
    // The exponent makes the parser store floating point, so the complaint is about the type and
    // not about the range. The number is written back as `1e21`, with no plus sign in the
    // exponent.
    EXPECT_EQ(failure("chat_state", R"({"chat": 1, "turn": 1e21})"),
              "invalid args `turn` for command `chat_state`: invalid type: floating point `1e21`, "
              "expected usize");
    EXPECT_EQ(decode::describe(json("a\"b\n\x01")), "string \"a\\\"b\\n\\u{1}\"");
}

}  // namespace
}  // namespace fennu::desktop::bridge

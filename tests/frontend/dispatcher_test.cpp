// The page's scripting object: method names, the parse of event names and
// parameter texts, and the answers to calls of the wrong shape.
#include <gtest/gtest.h>

#include <string>

#include "frontend/scriptdispatcher.h"
#include "tests/frontend/frontend_support.h"
#include "tests/support/log_capture.h"

namespace {

// Turns one parsed parameter into a short text, a type letter and the value, so that a whole parse
// can be compared as one string. std::to_string prints doubles with six decimals, so 2.5 reads
// "D:2.500000"; a bool reads as its stored number, 0 or 1.
std::string Describe(const ScriptParameter &p) {
    switch (p.Type) {
    case SCRIPT_VALUE_STRING:
        return "S:" + std::string(p.Value.Text);
    case SCRIPT_VALUE_INT:
        return "I:" + std::to_string(p.Value.Int);
    case SCRIPT_VALUE_DOUBLE:
        return "D:" + std::to_string(p.Value.Double);
    case SCRIPT_VALUE_NUMERIC:
        return "N:" + std::to_string(p.Value.Numeric);
    case SCRIPT_VALUE_BOOL:
        return "B:" + std::to_string(p.Value.Bool);
    }
    // Reached when Type holds none of the five known values, so a bad type shows up as a mismatch
    // in the expected text.
    return "?";
}

std::string Parse(const char *parameters, int *result = nullptr) {
    // The leading 1 marks a value as a string; the refusal test below passes 0 for one that is
    // not. The event name comes first, the parameter text second.
    ScriptPageValue values[2] = {{1, "event"}, {1, parameters}};
    ScriptCall call;
    int parsed = ScriptDispatcher::ParseParameters(&call, values, 2);
    if (result != nullptr)
        *result = parsed;
    std::string shown;
    for (int i = 0; i < call.Event.Count; i++)
        shown += (i ? "|" : "") + Describe(call.Event.Parameters[i]);
    return shown;
}

// Names match by exact case: the all-lowercase spelling of a known method gets -1, as an unknown
// name does.
TEST(Dispatcher, MethodNames) {
    EXPECT_EQ(ScriptDispatcher::GetIDOfName("XRBLauncher_ReturnBool"), 0x10329);
    EXPECT_EQ(ScriptDispatcher::GetIDOfName("XRBLauncher_ReturnSettings"), 0x1032A);
    EXPECT_EQ(ScriptDispatcher::GetIDOfName("XRBLauncher_ReturnString"), 0x1032B);
    EXPECT_EQ(ScriptDispatcher::GetIDOfName("XRBLauncher_ReturnPackageOptions"), 0x1032C);
    EXPECT_EQ(ScriptDispatcher::GetIDOfName("xrblauncher_returnbool"), -1);
    EXPECT_EQ(ScriptDispatcher::GetIDOfName("QTRLauncher"), -1);
}

// Tokens split at '|' and then at their first colon, so "a:b:c" keeps "b:c" as its value, and the
// unknown type "a" counts as a string. Empty tokens vanish, but one without a colon stays as an
// empty string, which keeps later parameters in position. Odd values still parse: "12abc" gives
// 12, 99999999999 stops at INT_MAX and an unknown bool word gives 0.
TEST(Dispatcher, ParsesParameterTexts) {
    struct {
        const char *Text;
        const char *Expected;
    } cases[] = {
        {"string:c:\\games|bool:TRUE", "S:c:\\games|B:1"},
        {"string:a|int:5|bool:yes", "S:a|I:5|B:1"},
        {"a:b:c", "S:b:c"},
        {"STRING:x|Int:-7|DOUBLE:2.5|numeric:9000000000|Bool:off",
         "S:x|I:-7|D:2.500000|N:9000000000|B:0"},
        {"bool:maybe", "B:0"},
        {"||int:1||", "I:1"},
        {"", ""},
        {"noColon|int:2", "S:|I:2"},
        {"string:", "S:"},
        {"int:12abc", "I:12"},
        {"int:99999999999", "I:2147483647"},
    };
    for (auto &c : cases) {
        int result = -1;
        EXPECT_EQ(Parse(c.Text, &result), c.Expected) << c.Text;
        EXPECT_EQ(result, SCRIPT_PARSE_OK) << c.Text;
    }
}

TEST(Dispatcher, LogsATokenWithoutAColon) {
    testsupport::ConsoleCapture console;
    Parse("justtext");
    EXPECT_TRUE(console.Contains("Unable to properly parse [justtext]")) << console.Text();
}

// String values keep their first 127 bytes and only the first 319 bytes of
// the parameter text count; neither cut splits a character.
TEST(Dispatcher, CutsTextsAtTheirLimits) {
    const std::string v127(127, 'v');
    // The padding of '|' adds no parameters and only moves the token towards the 319-byte limit.
    // After 307 bars the 12 bytes of "int:12345678" just fit; after 310 only 9 remain, leaving
    // "int:12345", or "int:1|boo", whose colonless rest becomes an empty string. After 314, 5
    // bytes hold "s:" and one two-byte character, and half of the next is dropped.
    struct {
        std::string Text;
        std::string Expected;
    } cases[] = {
        {"string:" + v127, "S:" + v127},
        {"string:" + v127 + "w", "S:" + v127},
        {"string:" + std::string(200, 'v') + "|int:3", "S:" + v127 + "|I:3"},
        {"string:" + std::string(126, 'a') + "\xC3\xA9", "S:" + std::string(126, 'a')},
        {std::string(307, '|') + "int:12345678", "I:12345678"},
        {std::string(310, '|') + "int:12345678", "I:12345"},
        {std::string(310, '|') + "int:1|bool:1", "I:1|S:"},
        {std::string(314, '|') + "s:\xC3\xA9\xC3\xA9", "S:\xC3\xA9"},
    };
    for (auto &c : cases) {
        int result = -1;
        EXPECT_EQ(Parse(c.Text.c_str(), &result), c.Expected) << c.Text;
        EXPECT_EQ(result, SCRIPT_PARSE_OK) << c.Text;
    }
}

TEST(Dispatcher, EventNamesAreCutAtACharacterBoundary) {
    ScriptCall call;
    std::string forty(40, 'n');
    ScriptPageValue one[1] = {{1, forty.c_str()}};
    ASSERT_EQ(ScriptDispatcher::ParseParameters(&call, one, 1), SCRIPT_PARSE_OK);
    // Of the 40 letters 31 remain. A call with a name alone is valid and has no parameters.
    EXPECT_EQ(std::string(call.Event.Name), std::string(31, 'n'));
    EXPECT_EQ(call.Event.Count, 0);
    // 30 ASCII bytes, then a two-byte character that would straddle byte 31.
    std::string utf8 = std::string(30, 'a') + "\xC3\xA9" + "tail";
    ScriptPageValue two[1] = {{1, utf8.c_str()}};
    // The same call object is filled again, so a letter left over from the longer first name would
    // show up here.
    ASSERT_EQ(ScriptDispatcher::ParseParameters(&call, two, 1), SCRIPT_PARSE_OK);
    EXPECT_EQ(std::string(call.Event.Name), std::string(30, 'a'));
}

TEST(Dispatcher, RefusesCallsOfTheWrongShape) {
    testsupport::ConsoleCapture console;
    ScriptCall call;
    // Each value is a proper string, so only the count passed, 3 or 0, can cause the refusal.
    ScriptPageValue three[3] = {{1, "a"}, {1, "b"}, {1, "c"}};
    EXPECT_EQ(ScriptDispatcher::ParseParameters(&call, three, 3), SCRIPT_PARSE_FAILED);
    EXPECT_TRUE(
        console.Contains("ScriptDispatcher::ParseParameters() insufficient # of parameters"));
    EXPECT_EQ(ScriptDispatcher::ParseParameters(&call, three, 0), SCRIPT_PARSE_FAILED);
    // A valid name does not save the call when its parameter value is not a string.
    ScriptPageValue number[2] = {{1, "play"}, {0, nullptr}};
    EXPECT_EQ(ScriptDispatcher::ParseParameters(&call, number, 2), SCRIPT_PARSE_FAILED);
    EXPECT_TRUE(console.Contains("ScriptDispatcher::ParseParameters() argument not a BSTR"));
    ScriptPageValue name[1] = {{0, nullptr}};
    EXPECT_EQ(ScriptDispatcher::ParseParameters(&call, name, 1), SCRIPT_PARSE_FAILED);
}

} // namespace

/*
 * Checks how the request channel answers single lines, using a fixture whose dispatcher registers
 * test methods and a helper that feeds one line to a fresh RequestChannel. Blank lines get no
 * answer. Malformed lines get one fixed error. Unknown methods and handler exceptions become error
 * objects with a code. A result holding NaN gets no answer. Ids and numbers beyond double or int64
 * range come back exactly as written. Separate tests cover LineAssembly joining many pieces, a
 * very deeply nested id, and writeCompactJson writing compact text and refusing non-finite
 * numbers.
 */
#include "channel/HelperError.h"
#include "channel/JsonWriter.h"
#include "channel/Params.h"
#include "channel/RequestChannel.h"
#include "channel/RequestParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace tarvio;

namespace {

// Fixture whose constructor registers one method per behaviour the rows exercise; "ping" is never
// registered here, yet the rows expect it to answer with the pong object.
class RequestChannelTest : public ::testing::Test {
protected:
    RequestChannelTest()
    {
        dispatcher.add("echo", [](const Json& params) { return params; });
        // The rows expect notFound to surface as code "not_found" with this message unchanged.
        dispatcher.add("fail", [](const Json&) -> Json { throw notFound("nada aqui"); });
        // A standard exception is expected to become code "internal" carrying its what() text.
        dispatcher.add("throw", [](const Json&) -> Json { throw std::runtime_error("disco cheio"); });
        // Throwing something that is not an exception reaches the catch-all path, which the rows
        // expect to answer "internal" with a fixed message instead of crashing.
        dispatcher.add("throwInt", [](const Json&) -> Json { throw 42; });
        // A NaN result cannot be written as JSON, and the matching row expects nothing at all on
        // the output.
        dispatcher.add("nan", [](const Json&) { return Json {{"level", std::nan("")}}; });
        // Reports what numberParam and integerParam each read from member "n", leaving null where
        // a helper yields nothing; for example n = 18446744073709551616 or -1e400 yields null for
        // both.
        dispatcher.add("number", [](const Json& params) {
            Json result = {{"number", nullptr}, {"integer", nullptr}};
            if (auto number = numberParam(params, "n"))
                result["number"] = *number;
            if (auto integer = integerParam(params, "n"))
                result["integer"] = *integer;
            return result;
        });
        dispatcher.add("path", [](const Json&) { return Json {{"path", "/tmp/ação.wav"}}; });
    }

    // A new RequestChannel over the fixture's dispatcher is built for each line, so nothing
    // carries over between rows; the result is exactly what answerLine appended, possibly empty.
    std::string answer(std::string_view line)
    {
        std::string out;
        RequestChannel(dispatcher).answerLine(line, out);
        return out;
    }

    Dispatcher dispatcher;
};

// The only answer for any line that is not an object with a string "method"; its id is null even
// when the line had one, as the {"id":7} row shows.
const char* const invalidLine = R"({"id":null,"error":{"code":"invalid_params","message":"linha não é uma requisição JSON válida"}})";
// What the built-in ping returns, expected byte for byte.
const char* const pong = R"({"pong":true,"version":"1.0.0"})";

}

TEST_F(RequestChannelTest, LinesAndTheirResponses)
{
    struct Case {
        std::string line;
        std::string response; // empty: nothing written
    } cases[] = {
        {"", ""},
        {" \t ", ""},
        {"\r", ""},
        {"\xC2\xA0", ""},
        {R"({"id":1,"method":"ping"})", std::string(R"({"id":1,"result":)") + pong + "}"},
        {R"({"id":1,"method":"ping"})" "\r", std::string(R"({"id":1,"result":)") + pong + "}"},
        {R"(  {"id":1,"method":"ping"}  )", std::string(R"({"id":1,"result":)") + pong + "}"},
        {R"({"method":"ping"})", std::string(R"({"id":null,"result":)") + pong + "}"},
        {R"({"id":7,"method":"ping","params":[1,2]})", std::string(R"({"id":7,"result":)") + pong + "}"},
        {R"({"id":{"a":[1,"x"]},"method":"ping"})", std::string(R"({"id":{"a":[1,"x"]},"result":)") + pong + "}"},
        {R"({"id":[true,null],"method":"ping"})", std::string(R"({"id":[true,null],"result":)") + pong + "}"},
        {R"({"id":2.5,"method":"ping"})", std::string(R"({"id":2.5,"result":)") + pong + "}"},
        {"[1,2]", invalidLine},
        {R"("ping")", invalidLine},
        {"42", invalidLine},
        {"not json", invalidLine},
        {R"({"id":7})", invalidLine},
        {R"({"id":7,"method":5})", invalidLine},
        {R"({"id":7,"method":"ping"} x)", invalidLine},
        {"\v", invalidLine},
        {R"({"id":3,"method":"Ping"})", R"({"id":3,"error":{"code":"invalid_params","message":"método desconhecido: Ping"}})"},
        {R"({"id":3,"method":" ping"})", R"({"id":3,"error":{"code":"invalid_params","message":"método desconhecido:  ping"}})"},
        {R"({"id":3,"method":""})", R"({"id":3,"error":{"code":"invalid_params","message":"método desconhecido: "}})"},
        {R"({"id":4,"method":"fail"})", R"({"id":4,"error":{"code":"not_found","message":"nada aqui"}})"},
        {R"({"id":5,"method":"throw"})", R"({"id":5,"error":{"code":"internal","message":"disco cheio"}})"},
        {R"({"id":5,"method":"throwInt"})", R"({"id":5,"error":{"code":"internal","message":"erro interno"}})"},
        {R"({"id":6,"method":"nan"})", ""},
        {R"({"id":8,"method":"path"})", R"({"id":8,"result":{"path":"/tmp/ação.wav"}})"},
        {R"({"id":9,"method":"echo","params":{"s":"a\u00e7\/b\n\u0001"}})", R"({"id":9,"result":{"s":"aç/b\n\u0001"}})"},
        {"{\"id\":9,\"method\":\"echo\",\"params\":{\"s\":\"a\xFF\"}}", "{\"id\":9,\"result\":{\"s\":\"a\xEF\xBF\xBD\"}}"},
    };
    // SCOPED_TRACE names the failing line, since all rows share one test.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line);
        std::string out = answer(row.line);
        // An empty expected response means no output at all, not even a newline.
        if (row.response.empty()) {
            EXPECT_EQ(out, "");
            continue;
        }
        ASSERT_FALSE(out.empty());
        // Every written answer ends in a newline.
        EXPECT_EQ(out.back(), '\n');
        // Compared as parsed JSON, so member order and spacing in the answer do not matter.
        EXPECT_EQ(Json::parse(out), Json::parse(row.response));
        // The closing newline must be the only one, so a newline inside a string value must stay
        // escaped, as in the echo row with "\n".
        EXPECT_EQ(out.find('\n'), out.size() - 1);
    }
}

// Compared as text: a JSON parser would round the numbers these rows are about.
TEST_F(RequestChannelTest, NumbersBeyondDoubleAndInt64AreNeitherRoundedNorFatal)
{
    // Shared ending of every ping answer, including the line's newline.
    const std::string pongTail = std::string(R"(,"result":)") + pong + "}\n";
    struct Case {
        std::string line;
        std::string response;
    } cases[] = {
        {R"({"id":123456789012345678901234567890,"method":"ping"})",
            R"({"id":123456789012345678901234567890)" + pongTail},
        {R"({"id":1e400,"method":"ping"})", R"({"id":1e400)" + pongTail},
        {R"({"id":[1.50,-1E+2,0.1,{"a":-1e-400}],"method":"ping"})", R"({"id":[1.50,-1E+2,0.1,{"a":-1e-400}])" + pongTail},
        {R"({"id":18446744073709551615,"method":"ping"})", R"({"id":18446744073709551615)" + pongTail},
        {R"({"id":1,"method":"number","params":{"n":18446744073709551616}})",
            R"({"id":1,"result":{"integer":null,"number":null}})" "\n"},
        {R"({"id":1,"method":"number","params":{"n":-1e400}})", R"({"id":1,"result":{"integer":null,"number":null}})" "\n"},
        // Huge numbers before and around the member read, and in strings.
        {R"({"id":1,"method":"number","params":{"a":[1e999,"\"1e999"],"n":7,"z":1e999}})",
            R"({"id":1,"result":{"integer":7,"number":7}})" "\n"},
        {R"({"id":1,"method":"echo","params":{"a":1e999,"b":99999999999999999999,"c":0.5}})",
            R"({"id":1,"result":{"a":1e999,"b":99999999999999999999,"c":0.5}})" "\n"},
        {R"([1e400])", std::string(invalidLine) + "\n"},
        {R"({"id":1e400,"method":"ping"} x)", std::string(invalidLine) + "\n"},
        {R"({"id":1e400,"method":"ping",})", std::string(invalidLine) + "\n"},
    };
    // Compared as exact text, newline included, so a number such as 1e400 must come back in the
    // same spelling and not as a rounded or infinite value.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(answer(row.line), row.response);
    }
}

// Long plain string values skip the parser; every other reading must stay.
TEST_F(RequestChannelTest, LongStringValuesReadAsTheyDo)
{
    // 200000 plain characters make the string values long enough for the long-value path; the
    // 70000-character one is used alongside it.
    const std::string text(200000, 'A');
    const std::string other(70000, 'b');
    std::string escaped = text;
    // Turning positions 100 and 101 into a backslash and 'n' makes the value carry a real newline
    // once read, so escapedValue is 100 + 1 + 199898 = 199999 characters.
    escaped[100] = '\\';
    escaped[101] = 'n';
    const std::string escapedValue = text.substr(0, 100) + "\n" + text.substr(102);
    struct Case {
        std::string line;
        Json params; // null: the invalid-line response
    } cases[] = {
        {R"({"id":1,"method":"echo","params":{"a":")" + text + R"("}})", {{"a", text}}},
        {R"({"method":"echo","params":{"a":[")" + other + R"(", 2, ")" + text + R"("], "b" : ")" + other + R"(" },"id":1})",
            {{"a", {other, 2, text}}, {"b", other}}},
        {R"({"id":1,"method":"echo","params":{"a":")" + escaped + R"("}})", {{"a", escapedValue}}},
        {R"({"id":1,"method":"echo","params":{")" + text + R"(":1}})", {{text, 1}}},
        {R"({"id":1,"method":"echo","params":{"a":")" + text + R"(","n":1e400,"m":-1e999}})",
            {{"a", text}, {"n", rawNumber("1e400")}, {"m", rawNumber("-1e999")}}},
        {R"({"id":1,"method":"echo","params":{"a":")" + text + R"(\tç"}})", {{"a", text + "\tç"}}},
        {R"({"id":1,"method":"echo","params":{"a":")" + text + "\x01" + R"("}})", nullptr},
        {R"({"id":1,"method":"echo","params":{"a":")" + text + R"("})", nullptr},
        {R"({"id":1,"method":"echo","params":{"a":")" + text + R"(" "b":1}})", nullptr},
        {R"({"id":1,"method":"echo","params":{"a":")" + text + R"(","n":1e400,}})", nullptr},
    };
    for (const auto& row : cases) {
        // Only the first 60 characters are traced, because the lines run to hundreds of thousands.
        SCOPED_TRACE(row.line.substr(0, 60));
        std::string out = answer(row.line);
        if (row.params.is_null()) {
            EXPECT_EQ(out, std::string(invalidLine) + "\n");
            continue;
        }
        ASSERT_FALSE(out.empty());
        // The answer is read back with parseRequestLine, the same reader under test, so huge
        // numbers compare as rawNumber values and are not rounded.
        Json response = parseRequestLine(out);
        EXPECT_EQ(response["result"], row.params);
    }
}

// Forty pieces sized piece * 7919 + 1, so 6176860 bytes in all, with sizes that do not line up
// with any block size; take returns the whole text, leaves the assembly empty, and leaves it
// usable again.
TEST(LineAssembly, JoinsPiecesAcrossBlocks)
{
    LineAssembly assembly;
    EXPECT_TRUE(assembly.empty());
    std::string expected;
    for (size_t piece = 0; piece < 40; ++piece) {
        std::string bytes(piece * 7919 + 1, static_cast<char>('a' + piece % 26));
        assembly.append(bytes);
        expected += bytes;
    }
    EXPECT_FALSE(assembly.empty());
    std::string line = assembly.take();
    EXPECT_EQ(line, expected);
    EXPECT_TRUE(assembly.empty());
    assembly.append("x");
    EXPECT_EQ(assembly.take(), "x");
}

// The id is 200000 opening and 200000 closing brackets, and the answer must contain it unchanged.
TEST_F(RequestChannelTest, DeeplyNestedIdIsEchoed)
{
    const size_t depth = 200000;
    std::string id = std::string(depth, '[') + std::string(depth, ']');
    std::string out = answer(R"({"method":"ping","id":)" + id + "}");
    EXPECT_NE(out.find(id), std::string::npos);
}

// writeCompactJson returns false when it refuses a value, and its output has no whitespace between
// tokens.
TEST(JsonWriter, CompactAndRefusesNonFinite)
{
    std::string out;
    EXPECT_TRUE(writeCompactJson(Json::parse(R"({"a": [1, -2, 0.5, "x/y", null, true, {}], "b": {}})"), out));
    EXPECT_EQ(Json::parse(out), Json::parse(R"({"a":[1,-2,0.5,"x/y",null,true,{}],"b":{}})"));
    // None of the strings in the input contains a space, so any space would have to be padding.
    EXPECT_EQ(out.find(' '), std::string::npos);
    // NaN and both infinities are refused even when nested two levels down inside an array and an
    // object.
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        std::string rejected;
        EXPECT_FALSE(writeCompactJson(Json {{"deep", {1, {{"x", bad}}}}}, rejected));
    }
    std::string numbers;
    // Extremes must survive a round trip through parse: 1e300, negative zero, the largest uint64,
    // INT64_MIN and 0.1.
    EXPECT_TRUE(writeCompactJson(Json {1e300, -0.0, 18446744073709551615ull, INT64_MIN, 0.1}, numbers));
    EXPECT_EQ(Json::parse(numbers), (Json {1e300, -0.0, 18446744073709551615ull, INT64_MIN, 0.1}));
}

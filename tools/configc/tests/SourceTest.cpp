// The compiler's input: faults in a source are refused with a message that names them; settings,
// merged inputs, numbers and texts are read as written; an embedded blob keeps its bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BlockLayouts.h"
#include "ConfigSample.h"
#include "EmbedBlob.h"

namespace {
// Gives the text of the ConfigError, or "compiled" when the source goes through, so a fault that
// is not refused fails the search for its message and shows "compiled" in the output. Exceptions
// of other types are not caught here.
std::string CompileError(const Json &source)
{
    try {
        CompileSample(source);
    } catch (const ConfigError &error) {
        return error.what();
    }
    return "compiled";
}

TEST(Source, FaultsAreRefusedWithTheirPlace)
{
    // Plant breaks one thing in an otherwise good sample; Error is a part of the expected message,
    // not the whole of it.
    struct Case {
        const char *Name;
        std::function<void(Json &)> Plant;
        const char *Error;
    };
    const Case cases[] = {
        {"unknown class", [](Json &s) { s["receivers"][0]["class"] = "Nothing"; }, "unknown class Nothing"},
        {"unknown receiver", [](Json &s) { s["routes"]["0x308000EF"][1]["pass"][0]["sync"] = "third"; },
         "no receiver named third"},
        {"unknown filter", [](Json &s) { s["routes"]["0x308000EF"][1]["filter"] = "none"; },
         "no filter named none"},
        {"event routed twice",
         [](Json &s) { s["routes"]["0x308000AA"] = s["routes"]["ConfigurationLoaded"]; },
         "the event is routed twice"},
        {"route of an event without type", [](Json &s) { s["routes"]["0x308000AB"] = Json::array(); },
         "event 0x308000AB has no event type"},
        {"ambiguous event name",
         [](Json &s) {
             // Renaming alone leaves the name usable in "events"; the route that looks it up is
             // what makes the double meaning an error.
             s["events"][3]["name"] = "Error";
             s["routes"]["Error"] = Json::array();
         },
         "no single event named Error"},
        {"field defined twice", [](Json &s) { s["fields"].push_back(s["fields"][0]); },
         "field id 1 is defined twice"},
        {"event defined twice", [](Json &s) { s["events"].push_back(s["events"][3]); },
         "event id 0x30800246 is defined twice"},
        {"event id 0", [](Json &s) { s["events"][3]["id"] = 0; }, "event id 0 is invalid"},
        {"undefined field",
         [](Json &s) {
             // Only the reference is added. No entry with id 4 exists in "fields", so the lookup
             // has to fail.
             s["events"][0]["fields"].push_back({{"id", 4}});
         },
         "field 4 is not defined"},
        {"repeated protobuf number", [](Json &s) { s["events"][1]["fields"][1]["number"] = 1; },
         "bad or repeated protobuf number"},
        {"flag bits beyond the two", [](Json &s) { s["events"][1]["fields"][1]["flags"] = 4; }, "is above 3"},
        {"type without a wire type", [](Json &s) { s["fields"][0]["type"] = 6; },
         "FieldType 0x00000006 has no protobuf wire type"},
        {"unknown restricted interface", [](Json &s) { s["receivers"][0]["push"] = {"Nope"}; },
         "no restricted interface named Nope"},
        {"restricted index beyond the list", [](Json &s) { s["receivers"][0]["push"] = {2}; },
         "no restricted interface 2"},
        {"name taken", [](Json &s) { s["receivers"][1]["name"] = "first"; }, "the name first is taken"},
        {"misspelt key", [](Json &s) { s["receivers"][0]["blok"] = Json::object(); }, "unknown key \"blok\""},
        {"block and blockData", [](Json &s) { s["singletons"][0]["block"] = Json::object(); },
         "give either block or blockData"},
        {"item of no kind",
         [](Json &s) {
             s["routes"]["0x308000EF"][1]["pass"][0] = {{"value", 1}};
         },
         "an item is sync, deferred, a filter or end"},
        {"number out of range", [](Json &s) { s["channels"][0]["channel"] = "0x100000000"; },
         "is above 4294967295"},
        {"not a number", [](Json &s) { s["header"]["buildId"] = "94o3"; }, "not an unsigned number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts from a fresh sample, so one planted fault cannot hide or cause the
        // error of the next.
        Json source = SampleConfigSource();
        c.Plant(source);
        std::string error = CompileError(source);
        EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    }
}

TEST(Source, SettingsReplaceTheirPlaceholders)
{
    Json source = Json::parse(R"({"settings": {"host": "127.0.0.1", "port": 4443, "pins": []},
                                  "block": {"serverName": "${host}", "port": "${port}", "pins": "${pins}",
                                            "label": "at ${host}:${port}"}})");
    Json result = SubstituteSettings(source, Json{{"port", 8443}});
    EXPECT_FALSE(result.contains("settings"));
    EXPECT_EQ(result["block"]["serverName"], "127.0.0.1");
    EXPECT_EQ(result["block"]["port"], 8443);
    EXPECT_EQ(result["block"]["pins"], Json::array());
    EXPECT_EQ(result["block"]["label"], "at 127.0.0.1:8443");
    // A placeholder without a setting is an error and does not stay in the output as text.
    EXPECT_THROW(SubstituteSettings(Json{{"x", "${missing}"}}, Json::object()), ConfigError);
}

TEST(Source, InputsMergeByKey)
{
    // Arrays are joined and objects united, so both inputs contribute to "fields" and "classes"; a
    // key that only one input has is accepted.
    Json merged = MergeSources({Json::parse(R"({"fields": [{"id": 1}], "classes": {"A": 1}, "header": {}})"),
                                Json::parse(R"({"fields": [{"id": 2}], "classes": {"B": 2}})")});
    EXPECT_EQ(merged["fields"].size(), 2u);
    EXPECT_EQ(merged["classes"].size(), 2u);
    // The same class key with the values 1 and 2 is refused instead of letting the later input
    // win.
    EXPECT_THROW(
        MergeSources({Json::parse(R"({"classes": {"A": 1}})"), Json::parse(R"({"classes": {"A": 2}})")}),
        ConfigError);
    // A header may come from one input only: two are refused even when both are empty.
    EXPECT_THROW(MergeSources({Json::parse(R"({"header": {}})"), Json::parse(R"({"header": {}})")}),
                 ConfigError);
}

TEST(Source, NumbersAndTexts)
{
    // Text with 0x is read as hexadecimal, other text as decimal, and the limit itself is still a
    // valid value.
    EXPECT_EQ(ReadNumber(Json("0x03EF0001"), UINT32_MAX, "n"), 0x03EF0001u);
    EXPECT_EQ(ReadNumber(Json("9403"), UINT32_MAX, "n"), 9403u);
    EXPECT_EQ(ReadNumber(Json(18446744073709551615ull), UINT64_MAX, "n"), UINT64_MAX);
    EXPECT_THROW(ReadNumber(Json("0x"), UINT32_MAX, "n"), ConfigError);
    // This is 2^64, one more than 64 bits hold; a reader that wrapped around would give 0 instead
    // of an error.
    EXPECT_THROW(ReadNumber(Json("0x10000000000000000"), UINT64_MAX, "n"), ConfigError);
    EXPECT_THROW(ReadNumber(Json(-1), UINT32_MAX, "n"), ConfigError);
    // The magnitude 2^63 does not fit a positive int64_t, so the lowest value needs its own care
    // when the sign is applied.
    EXPECT_EQ(ReadSigned(Json("-0x8000000000000000"), "n"), INT64_MIN);
    EXPECT_EQ(ReadSigned(Json(-5), "n"), -5);

    // Little-endian UTF-16 without a terminator. The last character is U+1F600: less 0x10000 it is
    // 0xF600, which splits into the surrogates 0xD83D and 0xDE00, stored as 3D D8 00 DE.
    EXPECT_EQ(Utf16Bytes("a\xC3\xA9\xF0\x9F\x98\x80", "t"),
              (std::vector<uint8_t>{'a', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}));
    // In order: a sequence cut short, a byte that UTF-8 never uses, an encoded surrogate (U+D800),
    // and a lead byte followed by one that is no continuation.
    for (const char *bad : {"\xC3", "\xFF", "\xED\xA0\x80", "\xC3\x28"}) {
        EXPECT_THROW(Utf16Bytes(bad, "t"), ConfigError) << bad;
    }
    // The first three groups are stored little-endian, so f8e11898 becomes 98 18 e1 f8; the last
    // eight bytes keep their written order.
    EXPECT_EQ(GuidBytes("{f8e11898-7dc7-4025-abc3-b930753f2911}", "g"),
              (std::vector<uint8_t>{0x98, 0x18, 0xe1, 0xf8, 0xc7, 0x7d, 0x25, 0x40, 0xab, 0xc3, 0xb9, 0x30,
                                    0x75, 0x3f, 0x29, 0x11}));
    // The pieces are joined without padding: 258 is 0x0102 and gives 2, 1, the space in the hex
    // text is skipped, and the text gets no terminator.
    EXPECT_EQ(DataBytes(Json::parse(R"([{"u16": 258}, {"hex": "ff 00"}, {"utf8": "ok"}])"), "d"),
              (std::vector<uint8_t>{2, 1, 0xff, 0x00, 'o', 'k'}));
}

TEST(Source, EmbeddedBlobKeepsItsBytes)
{
    std::vector<uint8_t> blob;
    // The highest value is 36 * 7 = 252, so nothing wraps and all bytes differ: a lost or swapped
    // byte shows up.
    for (int i = 0; i < 37; i++) {
        blob.push_back(uint8_t(i * 7));
    }
    std::string text = EmbeddedBlobSource(blob, "g_Sample");
    // A const array at namespace scope is local to its source file unless declared extern, so the
    // keyword is needed for other files to link to it.
    EXPECT_NE(text.find("alignas(8) extern const uint8_t g_Sample[] = {"), std::string::npos);
    EXPECT_NE(text.find("extern const size_t g_SampleSize = sizeof(g_Sample);"), std::string::npos);
    std::vector<uint8_t> back;
    // Reads the bytes back from the generated text. Each literal is taken as four characters, 0x
    // and two digits, so the search goes on 4 further; any other "0x" in the text would count as a
    // byte.
    for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 4)) {
        back.push_back(uint8_t(std::stoul(text.substr(at, 4), nullptr, 16)));
    }
    EXPECT_EQ(back, blob);
}
} // namespace

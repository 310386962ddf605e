/*
 * Feeds short JSON texts to the container, image and engine parsers and checks the records they
 * fill, with no engine or actor involved. The container tests go through WalkContainer; the table
 * of single fields then uses FieldOf to turn a number, a flag or a list into text, so that one
 * kind of row covers them all. Many documents hold decoys, the same name in another section or at
 * another depth, which must not reach the record. The last test covers the decoder that turns an
 * id's text into bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "OciContainerData.h"
#include "TraceLogTest.h"

namespace {

// Widens char by char, which is right for the ASCII text used here.
std::u16string Wide(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

std::u16string TextOf(const OciTextList &list)
{
    // Length counts bytes, so it is divided by the size of a character. The text is taken by its
    // length and not up to a closing zero.
    const UNICODE_STRING *text = list.Text();
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

using OciWalkTest = TraceLogTest;

// The length passed leaves out the string's closing zero.
bool WalkContainer(const std::string &json, ContainerInfo *info)
{
    return ParseContainerInspectJson(json.c_str(), uint32_t(json.size()), info);
}

TEST_F(OciWalkTest, ContainerListsJoinInJsonOrder)
{
    ContainerInfo info;
    ASSERT_TRUE(
        WalkContainer(R"({"Mounts": [{"S": "a", "D": "b", "RW": true}, {"S": "c", "D": "d", "RW": false}],
        "HostConfig": {"Links": ["/x:/y", "/z:/w"], "Devices": [{"P": "/dev/a", "Q": "rwm"}, {"P": "/dev/b"}]},
        "Config": {"Env": ["A=1", "B=\"q\""], "Labels": {"k": "v", "k2": "v2"}}})",
                      &info));
    // Values inside one mount are joined with "," and the mounts with "|". Keys are dropped and
    // the booleans become words.
    EXPECT_EQ(TextOf(info.Mounts), u"a,b,true|c,d,false");
    EXPECT_EQ(TextOf(info.Links), u"/x:/y|/z:/w");
    EXPECT_EQ(TextOf(info.Devices), u"/dev/a,rwm|/dev/b");
    // Escapes stay as the reply wrote them.
    EXPECT_EQ(TextOf(info.Env), u"A=1|B=\\\"q\\\"");
    // Labels are the exception among the objects: the key stays, with ":" before its value.
    EXPECT_EQ(TextOf(info.Labels), u"k:v|k2:v2");
}

std::string Narrow(const OciTextList &list)
{
    const std::u16string text = TextOf(list);
    return std::string(text.begin(), text.end());
}

// One field of the record by its JSON name, as text.
std::string FieldOf(const ContainerInfo &info, const std::string &name)
{
    // Numbers come back in decimal, so a process id that was not found reads "-1" and an address
    // that was not found reads "0".
    if (name == "Pid") {
        return std::to_string(info.Pid);
    }
    if (name == "IPAddress") {
        return std::to_string(info.IpAddress);
    }
    // Pairs each JSON name with a pointer to its member. The byte is printed as a number, so a
    // flag reads "0" or "1".
    const struct {
        const char *Name;
        uint8_t ContainerInfo::*Flag;
    } flags[] = {{"OOMKilled", &ContainerInfo::OomKilled},
                 {"PublishAllPorts", &ContainerInfo::PublishAllPorts},
                 {"Privileged", &ContainerInfo::Privileged},
                 {"ReadonlyRootfs", &ContainerInfo::ReadonlyRootfs},
                 {"OomKillDisable", &ContainerInfo::OomKillDisable},
                 {"Tty", &ContainerInfo::Tty}};
    for (const auto &flag : flags) {
        if (name == flag.Name) {
            return std::to_string(info.*flag.Flag);
        }
    }
    // "ImageId" is this table's own name for the top-level "Image" of the document, because
    // "Image" here means the one inside "Config".
    const struct {
        const char *Name;
        OciTextList ContainerInfo::*List;
    } texts[] = {{"ImageId", &ContainerInfo::ImageId}, {"Name", &ContainerInfo::Name},
                 {"Cgroup", &ContainerInfo::Cgroup},   {"User", &ContainerInfo::User},
                 {"Image", &ContainerInfo::Image},     {"Labels", &ContainerInfo::Labels}};
    for (const auto &text : texts) {
        if (name == text.Name) {
            return Narrow(info.*text.List);
        }
    }
    // A misspelt name has to fail loudly: the empty string returned below is what some cases
    // expect.
    ADD_FAILURE() << "no field " << name;
    return {};
}

// Each case: a document and what the walk must make of one field.
TEST_F(OciWalkTest, ContainerFieldsFollowSectionAndDepth)
{
    const struct {
        const char *Json;
        const char *Field;
        const char *Expected;
    } cases[] = {
        {R"({"Image": "sha256:ab12", "Config": {"Image": "nginx"}})", "ImageId", "ab12"},
        {R"({"Image": "sha256:ab12", "Config": {"Image": "nginx"}})", "Image", "nginx"},
        // Decoys: the same names in other sections or deeper.
        {R"({"HostConfig": {"Config": {"Image": "decoy"}}, "Config": {"Image": "real"}})", "Image", "real"},
        {R"({"Config": {"Image": "real"}, "HostConfig": {"Config": {"Image": "decoy"}}})", "Image", "real"},
        {R"({"NetworkSettings": {"Networks": {"b": {"IPAddress": "10.0.0.1"}}}})", "IPAddress", "0"},
        {R"({"NetworkSettings": {"IPAddress": "172.17.0.5"}})", "IPAddress", "2886795269"},
        {R"({"NetworkSettings": {"IPAddress": "172.17.0.5.1234567"}})", "IPAddress", "0"},
        {R"({"NetworkSettings": {"IPAddress": "fe80::1"}})", "IPAddress", "0"},
        {R"({"State": {"Pid": 77, "Health": {"Pid": 99}}})", "Pid", "77"},
        {R"({"State": {"Health": {"Pid": 99}}})", "Pid", "-1"},
        {R"({"Pid": 5})", "Pid", "-1"},
        {R"({"State": {"OOMKilled": true}})", "OOMKilled", "1"},
        {R"({"State": {"OOMKilled": false}})", "OOMKilled", "0"},
        {R"({"HostConfig": {"OOMKilled": true}})", "OOMKilled", "0"},
        {R"({"HostConfig": {"Privileged": true, "PublishAllPorts": false}})", "Privileged", "1"},
        {R"({"HostConfig": {"Privileged": true, "PublishAllPorts": false}})", "PublishAllPorts", "0"},
        {R"({"Config": {"Tty": true}, "HostConfig": {"ReadonlyRootfs": true, "OomKillDisable": true}})",
         "Tty", "1"},
        {R"({"HostConfig": {"ReadonlyRootfs": true, "OomKillDisable": true}})", "OomKillDisable", "1"},
        {R"({"HostConfig": {"Cgroup": "host"}, "Cgroup": "top"})", "Cgroup", "host"},
        {R"({"Config": {"User": "www"}, "HostConfig": {"User": "decoy"}})", "User", "www"},
        {R"({"Name": "/web", "Config": {"Name": "decoy"}})", "Name", "/web"},
        // "Image" too short for its prefix: no id, nothing read outside the value.
        {R"({"Image": "sha25"})", "ImageId", ""},
        {R"({"Config": {"Labels": null}})", "Labels", ""},
        {R"({"Config": {}})", "Labels", ""},
        {R"({"Labels": {"top": "decoy"}, "Config": {"Labels": {"k": "v"}}})", "Labels", "k:v"},
    };
    for (const auto &c : cases) {
        // A new record for each case, so a value from an earlier document cannot hide a field that
        // was not filled.
        ContainerInfo info;
        // The parse succeeds in every case: a field that is absent, null or not a valid address
        // leaves its default and is no error.
        ASSERT_TRUE(WalkContainer(c.Json, &info)) << c.Json;
        EXPECT_EQ(FieldOf(info, c.Field), c.Expected) << c.Json;
    }
}

TEST_F(OciWalkTest, UnbalancedOrBrokenRepliesAreRefused)
{
    // Text the reader refuses, a reply cut short, and an object end with no object open.
    for (const char *json : {"not json", "{\"State\": {\"Pid\": 1", "{\"a\": 1}}", "}{"}) {
        // The last text, "}{", has as many ends as starts, so comparing the totals would let it
        // through; the depth has to be checked at each end. All three parsers must refuse each
        // text.
        ContainerInfo container;
        ImageInfo image;
        EngineInfo engine;
        const auto length = uint32_t(std::char_traits<char>::length(json));
        EXPECT_FALSE(ParseContainerInspectJson(json, length, &container)) << json;
        EXPECT_FALSE(ParseImageJson(json, length, &image)) << json;
        EXPECT_FALSE(ParseInfoVersionJson(json, length, &engine)) << json;
    }
}

TEST_F(OciWalkTest, ImageAndEngineTakeTheirSectionsOnly)
{
    // The decoys sit in "Config": its labels and its "RepoTags" must not be taken, since only
    // "ContainerConfig" gives labels and only the top level gives tags.
    const std::string image = R"({"RepoTags": ["a:1", "a:latest"], "RepoDigests": ["a@sha256:00"],
        "ContainerConfig": {"Labels": {"m": "x", "n": "y"}}, "Config": {"Labels": {"decoy": "z"},
        "RepoTags": ["decoy"]}})";
    ImageInfo info;
    ASSERT_TRUE(ParseImageJson(image.c_str(), uint32_t(image.size()), &info));
    EXPECT_EQ(TextOf(info.RepoTags), u"a:1|a:latest");
    EXPECT_EQ(TextOf(info.RepoDigests), u"a@sha256:00");
    EXPECT_EQ(TextOf(info.Labels), u"m:x|n:y");

    // The version reply and the info reply fill one record.
    const std::string version = R"({"Components": [{"Version": "decoy"}], "Version": "24.0.7"})";
    const std::string details = R"({"RegistryConfig": {"IndexServerAddress": "decoy"},
        "IndexServerAddress": "https://index.example/v1/"})";
    EngineInfo engine;
    ASSERT_TRUE(ParseInfoVersionJson(version.c_str(), uint32_t(version.size()), &engine));
    ASSERT_TRUE(ParseInfoVersionJson(details.c_str(), uint32_t(details.size()), &engine));
    // Checked after the second parse, so this also shows that the info reply does not wipe the
    // version set by the first.
    EXPECT_EQ(TextOf(engine.Version), u"24.0.7");
    EXPECT_EQ(TextOf(engine.IndexServerAddress), u"https://index.example/v1/");
}

TEST_F(OciWalkTest, IdTextMustBeSixtyFourHexCharacters)
{
    // 64 digits in both cases of letters, where byte i comes from the digits at 2i and 2i + 1.
    const std::string digits = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
    // The row with " 0" keeps the right length but holds a space, which number parsers such as
    // strtoul skip. Each character must be a digit on its own.
    const struct {
        std::string Text;
        bool Valid;
    } cases[] = {
        {digits, true},
        {digits.substr(0, 63), false},       // 126 bytes
        {digits + "0", false},               // 130 bytes
        {digits.substr(0, 63) + "g", false}, // not hexadecimal
        {digits.substr(0, 62) + " 0", false},
    };
    for (const auto &c : cases) {
        std::u16string wide = Wide(c.Text);
        // The length is in bytes: 64 characters make 128, the only size accepted.
        const auto bytes = USHORT(wide.size() * sizeof(char16_t));
        UNICODE_STRING text{bytes, bytes, wide.data()};
        uint8_t hash[OCI_ID_BYTES] = {};
        ClearTraceLog();
        const STATUS status = UnicodeStringToSha256Hash(&text, hash);
        EXPECT_EQ(status, c.Valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER) << c.Text;
        if (c.Valid) {
            // Byte 10 comes from the digits "aa" at 20 and 21, and byte 16 from the "FF" at 32 and
            // 33, so either case of letter decodes.
            EXPECT_EQ(hash[0], 0x00);
            EXPECT_EQ(hash[10], 0xAA);
            EXPECT_EQ(hash[16], 0xFF); // upper case
            EXPECT_EQ(hash[31], 0x00);
        } else {
            EXPECT_TRUE(Logged("Invalid Unicode hex string \"" + c.Text + "\"")) << TraceLog();
        }
    }
    // An odd byte count (half a character) is refused too.
    std::u16string wide = Wide(digits);
    // The digits are all good and only the count is wrong: 127 bytes are 63 characters and a half.
    UNICODE_STRING odd{127, 128, wide.data()};
    uint8_t hash[OCI_ID_BYTES];
    EXPECT_EQ(UnicodeStringToSha256Hash(&odd, hash), STATUS_INVALID_PARAMETER);
}
} // namespace

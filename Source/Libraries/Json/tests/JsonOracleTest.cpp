// The reader and the writer against independent JSON implementations: Python's json module walks
// the tree of random documents and compares it with what JsonParse reported; jq reads back the
// objects JsonCreateObject wrote and must find exactly the pairs that went in.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Json.h"
#include "JsonEvents.h"

namespace {

const std::string kOracle = std::string(TAVRIN_JSON_TEST_DIR) + "/json_oracle.py";

// Documents, keys and strings may hold newlines, spaces or zero bytes. As hex they fit the line
// and field format shared with the script.
std::string Hex(const std::string &bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 0x7f as well.
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0xF];
    }
    return hex;
}

std::string Unhex(const std::string &hex)
{
    std::string bytes;
    // Takes whole pairs only; a single digit left at the end is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Runs a command and returns what it printed; the exit status goes to *status.
std::string RunCommand(const std::string &command, int *status)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        // Appending by count keeps zero bytes in the output, which the jq test needs for its
        // decoded values.
        output.append(chunk, got);
    }
    *status = pclose(pipe);
    return output;
}

// Only names a file; the test creates it. The process id keeps parallel runs apart, and the
// destructor removes the file even when an ASSERT leaves the test early.
class TemporaryFile {
public:
    explicit TemporaryFile(const char *name) : m_Path(std::filesystem::temp_directory_path() / name)
    {
        m_Path += "." + std::to_string(getpid());
    }
    ~TemporaryFile() { std::filesystem::remove(m_Path); }
    std::string Path() const { return m_Path.string(); }

private:
    std::filesystem::path m_Path;
};

TEST(JsonOracle, ReaderAgreesWithPythonOnRandomDocuments)
{
    int status;
    const std::string documents = RunCommand("python3 " + kOracle + " generate 19 600", &status);
    ASSERT_EQ(status, 0) << documents;

    std::ostringstream report;
    std::istringstream lines(documents);
    std::string hex;
    int count = 0;
    while (std::getline(lines, hex)) {
        const std::string text = Unhex(hex);
        JsonParseResult result = ParseJson(text);
        report << "DOC " << hex << "\n";
        for (const JsonEvent &event : result.Events) {
            // The x in front keeps an empty text visible as a field. An empty string is written as
            // x, and a value without a string as a dash.
            report << "EV " << event.Kind << " x" << Hex(event.Key) << " "
                   << (event.HasString ? "x" + Hex(event.String) : "-") << " " << event.Value << "\n";
        }
        report << "END " << result.Status << "\n";
        count++;
    }
    // Without this a generator that printed fewer documents would quietly shrink the test.
    ASSERT_EQ(count, 600);

    TemporaryFile events("json-oracle-events");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the script opens the file.
    std::ofstream(events.Path()) << report.str();
    const std::string verdict = RunCommand("python3 " + kOracle + " check " + events.Path(), &status);
    EXPECT_EQ(status, 0) << verdict;
    // The exit status alone would also be 0 for a check that looked at nothing, so the count must
    // appear in the verdict.
    EXPECT_NE(verdict.find("CHECKED 600"), std::string::npos) << verdict;
}

TEST(JsonOracle, JqReadsBackExactlyThePairsWritten)
{
    // The pairs mix quotes, backslashes in last place, control bytes, multi-byte UTF-8 and text
    // that looks like JSON structure. The control strings carry explicit lengths because one
    // contains a zero byte, which would otherwise end it.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"plain", "value"},
        {"quote\"in key", "\",\"injected\":\"1"},
        {"backslash\\", "\\\\\\"},
        {"trailing backslash", "ends with \\"},
        {std::string("controls\x01\x02", 10), std::string("\t\n\r\b\f\x1b\x1f\0", 8)},
        {"utf-8 \xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "del \x7f and slash /"},
        {"brace }", "]} {\"x\":"},
    };
    std::vector<const char *> keys, values;
    std::vector<uint32_t> keyLengths, valueLengths;
    for (const auto &[key, value] : pairs) {
        keys.push_back(key.data());
        keyLengths.push_back(uint32_t(key.size()));
        values.push_back(value.data());
        valueLengths.push_back(uint32_t(value.size()));
    }
    std::vector<char> buffer(4096);
    uint32_t length = uint32_t(buffer.size());
    ASSERT_EQ(JsonCreateObject(buffer.data(), &length, keys.data(), keyLengths.data(), values.data(),
                               valueLengths.data(), uint32_t(pairs.size())),
              STATUS_SUCCESS);

    TemporaryFile object("json-oracle-object");
    // Writes length bytes, which leaves out the terminator; binary mode keeps the bytes as they
    // are.
    std::ofstream(object.Path(), std::ios::binary).write(buffer.data(), length);
    int status;
    // Base64 puts each key and value on one line of its own, whatever newlines it contains. Keys
    // and values alternate, which is why pair i is found at 2 * i and 2 * i + 1 below.
    const std::string output =
        RunCommand("jq -r 'to_entries[] | (.key | @base64), (.value | @base64)' " + object.Path(), &status);
    ASSERT_EQ(status, 0) << std::string(buffer.data(), length);

    std::istringstream lines(output);
    std::string line;
    std::vector<std::string> decoded;
    while (std::getline(lines, line)) {
        int ignored;
        // The base64 alphabet has no single quote, so the line cannot break out of the shell
        // quoting. The exit status is not needed, as a failed decode shows up in the comparison.
        decoded.push_back(RunCommand("printf %s '" + line + "' | base64 -d", &ignored));
    }
    ASSERT_EQ(decoded.size(), pairs.size() * 2) << output;
    for (size_t i = 0; i < pairs.size(); i++) {
        EXPECT_EQ(decoded[2 * i], pairs[i].first);
        EXPECT_EQ(decoded[2 * i + 1], pairs[i].second);
    }
}

} // namespace

/*
 * Reads a file whole and cuts the text up afterwards: bytes and lines are both made from ReadFile,
 * and trace messages from the lines, so a file that cannot be opened gives an empty result in each
 * of them. ContainsInOrder works on such a list in memory and looks for a subsequence.
 */
#include "FileReadBack.h"

#include <algorithm>

#include <fstream>
#include <regex>
#include <sstream>

namespace PrivateMounts {

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> ReadFileBytes(const std::string &path)
{
    std::string text = ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<std::string> ReadLines(const std::string &path)
{
    const std::string text = ReadFile(path);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    // "a\nb" gives "a" and "b"; for "a\n" start ends at 2, the size of the text, so no empty
    // second line is added.
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

std::vector<std::string> ReadTraceMessages(const std::string &path)
{
    // "%c" in the C locale, a blank, the message, "\t(thread) [line]" and ESC "[0m".
    static const std::regex line(
        R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} ([\s\S]*)\t\(\d+\) \[\d+\]\x1b\[0m)");
    std::vector<std::string> messages;
    for (const std::string &text : ReadLines(path)) {
        std::smatch match;
        messages.push_back(std::regex_match(text, match, line) ? match[1].str() : text);
    }
    return messages;
}

bool ContainsInOrder(const std::vector<std::string> &messages, const std::vector<std::string> &expected)
{
    auto next = messages.begin();
    for (const std::string &wanted : expected) {
        next = std::find(next, messages.end(), wanted);
        if (next == messages.end()) {
            return false;
        }
        // Steps past the match, so one message cannot stand for two expected entries: {"a", "a"}
        // needs "a" twice.
        ++next;
    }
    return true;
}

} // namespace PrivateMounts

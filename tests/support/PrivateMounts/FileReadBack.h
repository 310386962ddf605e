// Reading back what the code under test wrote: a whole file as text, bytes or lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace PrivateMounts {

// The file's content; empty when it cannot be opened.
std::string ReadFile(const std::string &path);
std::vector<uint8_t> ReadFileBytes(const std::string &path);

// The file's lines without their '\n'; a last line without one still counts.
std::vector<std::string> ReadLines(const std::string &path);

// The messages of a trace file, one per line, without the time stamp in front and the thread
// id, line number and colour reset behind. A line not of that shape is kept whole.
std::vector<std::string> ReadTraceMessages(const std::string &path);

// Whether every one of `expected` occurs in `messages`, in that order (other lines may come
// between them: threads of their own log beside the one being checked).
bool ContainsInOrder(const std::vector<std::string> &messages, const std::vector<std::string> &expected);

} // namespace PrivateMounts

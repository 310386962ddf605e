// The state of one response being read, and the steps of reading it that both the shared reader
// (HTTPHelper.cpp) and the release's own steps (HTTPReceive.cpp) use.
#pragma once

#include <cstdint>
#include <string_view>

#include "HTTPHelper.h"

namespace HTTPHelper {

inline constexpr std::string_view LINE_END = "\r\n";

// A growing buffer and the response read into it; offsets, not pointers, since every read may
// move the block.
struct Response {
    ISocket *Socket;
    Timestamp *Timeout;
    uint8_t *Headers = nullptr;
    uint32_t HeadersLength = 0;
    size_t BodyStart = 0; // the byte behind the blank line
    bool Chunked = false;
    uint32_t ContentLength = 0;
    uint32_t StatusCode = 0;
    uint8_t *Body = nullptr;
    uint32_t BodyLength = 0;

    ~Response();

    std::string_view Text() const
    {
        return Headers == nullptr
                   ? std::string_view()
                   : std::string_view(reinterpret_cast<const char *>(Headers), HeadersLength - 1);
    }

    // One more read appended to the header buffer.
    STATUS ReadMore();
};

char Upper(char c);
// The first match of the pattern at or after start, comparing in upper case, that starts before
// end; npos when none.
size_t FindNoCase(std::string_view text, size_t start, size_t end, std::string_view pattern);
// The value of a header, from behind its colon to its line end; the searches stop at the blank
// line, so a body that mentions a header name is not taken for one.
bool FindHeader(const Response &response, std::string_view name, size_t *value, size_t *valueEnd,
                bool *hasEnd);
STATUS ParseContentLength(Response &response);
STATUS ParseStatusCode(Response &response);
STATUS ReadBodyByLength(Response &response);

// Behind the headers: the status code and the body, in the release's order and forms.
STATUS ReadStatusAndBody(Response &response);

} // namespace HTTPHelper

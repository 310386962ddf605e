// The HTTP response reader over responses cut into chosen pieces: what it returns, which
// failure it reports with which message, the one time-out budget, and a real Unix-socket peer
// that writes its reply and closes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include "HTTPHelper.h"
#include "PrivateMounts.h"
#include "ReleaseColumn.h"
#include "ScriptedSocket.h"
#include "TraceLogCapture.h"
#include "UnixSocket.h"

namespace {

using namespace std::chrono_literals;

// Cuts the text into one piece per character, so that line ends, header names, chunk sizes and the
// body are all split across pieces and nothing can rely on arriving whole.
std::vector<std::string> OneByteEach(const std::string &text)
{
    std::vector<std::string> pieces;
    for (char c : text) {
        pieces.emplace_back(1, c);
    }
    return pieces;
}

// What one call handed back, copied out of the pool. HasBody tells a null body from an empty one,
// since Body is "" for both.
struct Result {
    STATUS Status;
    uint32_t Code;
    std::string Body;
    bool HasBody;
};

// Calls the reader once and turns its out parameters into a Result. The text is copied before the
// body goes back to the pool, so the Result owns all it holds and the caller has nothing to free.
Result Read(ISocket *socket, const Timestamp *timeout = nullptr)
{
    // The out parameters start with values that the failing cases do not accept. They expect a
    // code of 0 and no body, so a reader that left the 7 or the address 1 in place on a failure
    // would be noticed.
    uint8_t *body = reinterpret_cast<uint8_t *>(1);
    uint32_t length = 7, code = 7;
    STATUS status = HTTPHelper::RecvHTTPResponse(socket, timeout, &body, &length, &code);
    Result result{status, code, body != nullptr ? std::string(reinterpret_cast<char *>(body), length) : "",
                  body != nullptr};
    if (body != nullptr) {
        // The length does not count the terminator: for "hello" it is 5 and body[5] must be 0, so
        // the block has to hold at least length + 1 bytes.
        EXPECT_EQ(body[length], 0) << "the body is terminated";
        FreePool(body, HTTPHelper::BUFFER_TAG);
    }
    return result;
}

// Plays the pieces to the reader. The end status is what the socket answers once the pieces have
// run out, so the default stands for a peer that hangs up.
Result ReadScript(std::vector<std::string> pieces, STATUS endStatus = STATUS_CONNECTION_DISCONNECTED)
{
    auto *socket = new ScriptedSocket(std::move(pieces), endStatus);
    Result result = Read(socket);
    // The socket is given up through Release, not delete, and after the read has returned. The
    // result is a copy and does not depend on it.
    socket->Release();
    return result;
}

class HTTPHelperTest : public ::testing::Test {
protected:
    // The capture is made anew for every test, because the parameterized test compares the whole
    // list of messages and would fail on one left from an earlier test.
    void SetUp() override { m_Trace = std::make_unique<TraceLogCapture>(TRACE_DEBUG); }
    void TearDown() override { m_Trace.reset(); }
    std::unique_ptr<TraceLogCapture> m_Trace;
};

// 43 bytes in all: 17 for the status line, 19 for the length header, 2 for the blank line and 5
// for the body.
const std::string kSimple = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// What one release is expected to return and trace. A null body means that no body is handed out,
// which is not the same as an empty one.
struct Outcome {
    STATUS status;
    uint32_t code;
    const char *body;
    std::vector<std::string> messages;
};

// One row of the table. The name becomes the end of the test's name, so it has to be unique and
// made of letters, digits or underscores.
struct ResponseCase {
    const char *name;
    std::vector<std::string> pieces;
    STATUS status;
    uint32_t code;
    const char *body;
    std::vector<std::string> messages;
    // 8103's outcome, where it differs.
    std::optional<Outcome> earlier = {};
};

// 8103 knows no Transfer-Encoding: a reply without a Content-Length is refused.
const Outcome kNoLengthIn8103 = {
    STATUS_INVALID_BUFFER_SIZE,
    0,
    nullptr,
    {"No Content-Length HTTP header", "Received HTTP response but no Content-Length header"}};

// Joins the trace capture of the fixture with the table's parameter, so that each row runs with a
// capture of its own.
class Responses : public HTTPHelperTest, public ::testing::WithParamInterface<ResponseCase> {};

// Reads the row's pieces and compares the status, the code, the body and the trace. For a failing
// row the code and body columns are not consulted: a failure must give code 0 and no body whatever
// the row says.
TEST_P(Responses, ReadOrRefusedWithItsMessages)
{
    const ResponseCase &param = GetParam();
    const Outcome current = {param.status, param.code, param.body, param.messages};
    // The earlier outcome counts only in a build of the earlier release and only where the row has
    // one; a row without it expects the same from both releases. Current is a named local because
    // the reference may be bound to it.
    const Outcome &row = EARLIER_RELEASE_BUILD && param.earlier ? *param.earlier : current;
    Result result = ReadScript(param.pieces);
    EXPECT_EQ(result.Status, row.status);
    if (QV_SUCCESS(row.status)) {
        EXPECT_EQ(result.Code, row.code);
        EXPECT_EQ(result.HasBody, row.body != nullptr);
        EXPECT_EQ(result.Body, row.body != nullptr ? row.body : "");
    } else {
        EXPECT_EQ(result.Code, 0u);
        EXPECT_FALSE(result.HasBody);
    }
    // The lists are compared whole and in order, so a missing, additional or reordered message
    // fails the row just as a wrong text does.
    std::vector<std::string> logged = m_Trace->Messages();
    EXPECT_EQ(logged, row.messages) << m_Trace->Text();
}

// Ends with the blank line, so whatever a row appends to it starts at the first chunk's size line.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Chunk sizes are hexadecimal: "1" and "0" from two pieces make 10, which is 16 bytes, and 100001
// is 1048577. In ChunkSizeOverflowing the 17 digits would wrap to 3 in 64 bits, just the length of
// the "abc" behind them; the expected 16777216 is 1000000 in hexadecimal, the first seven digits,
// so the size must be refused before it can wrap. In ChunkedWinsOverLength the earlier release
// takes three bytes by the length, which are the size line "5\r\n" itself.
INSTANTIATE_TEST_SUITE_P(
    HTTPHelper, Responses,
    ::testing::Values(
        ResponseCase{"Whole", {kSimple}, STATUS_SUCCESS, 200, "hello", {}},
        ResponseCase{"ByteByByte", OneByteEach(kSimple), STATUS_SUCCESS, 200, "hello", {}},
        ResponseCase{"LowerCaseLength",
                     {"HTTP/1.1 200 OK\r\ncontent-length:  4\r\n\r\nabcd"},
                     STATUS_SUCCESS,
                     200,
                     "abcd",
                     {}},
        ResponseCase{"ExtraBytesDropped",
                     {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", "cdef"},
                     STATUS_SUCCESS,
                     200,
                     "abc",
                     {}},
        ResponseCase{"NotFoundKeepsItsBody",
                     {"HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno"},
                     STATUS_SUCCESS,
                     404,
                     "no",
                     {}},
        ResponseCase{
            "ChunkedWinsOverLength",
            {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
             "6\r\n world\r\n0\r\n\r\n"},
            STATUS_SUCCESS,
            200,
            "hello world",
            {},
            // 8103 reads the body by its length.
            Outcome{STATUS_SUCCESS, 200, "5\r\n", {}}},
        ResponseCase{"ChunkSizeLineSplit",
                     {kChunkedHead + "1", "0\r\n0123456789abcdef\r\n0\r\n\r\n"},
                     STATUS_SUCCESS,
                     200,
                     "0123456789abcdef",
                     {},
                     kNoLengthIn8103},
        ResponseCase{"ChunkedByteByByte",
                     OneByteEach(kChunkedHead + "3\r\nabc\r\n0\r\n\r\n"),
                     STATUS_SUCCESS,
                     200,
                     "abc",
                     {},
                     kNoLengthIn8103},
        ResponseCase{"OnlyTheZeroChunk",
                     {kChunkedHead + "0\r\n\r\n"},
                     STATUS_SUCCESS,
                     200,
                     nullptr,
                     {},
                     kNoLengthIn8103},
        ResponseCase{"GzipBesideChunked",
                     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
                     STATUS_UNSUPPORTED_COMPRESSION,
                     0,
                     nullptr,
                     {"Unhandled compressed HTTP payload"},
                     kNoLengthIn8103},
        ResponseCase{
            "LengthZero",
            {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
            STATUS_INVALID_BUFFER_SIZE,
            0,
            nullptr,
            {"Unsupported Content-Length value: 0", "Received HTTP response but no Content-Length header"}},
        ResponseCase{"LengthTooLarge",
                     {"HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n"},
                     STATUS_INVALID_BUFFER_SIZE,
                     0,
                     nullptr,
                     {"Unsupported Content-Length value: 40000",
                      "Received HTTP response but no Content-Length header"}},
        ResponseCase{
            "NoLength",
            {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n"},
            STATUS_INVALID_BUFFER_SIZE,
            0,
            nullptr,
            {"No Content-Length HTTP header", "Received HTTP response but no Content-Length header"}},
        ResponseCase{
            "LengthOnlyInsideTheBody",
            {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nContent-Length: 5\r\n\r\nhello"},
            STATUS_INVALID_BUFFER_SIZE,
            0,
            nullptr,
            {"No Content-Length HTTP header", "Received HTTP response but no Content-Length header"}},
        ResponseCase{
            "StatusSixHundred",
            {"HTTP/1.1 600 Odd\r\nContent-Length: 1\r\n\r\nx"},
            STATUS_INVALID_BUFFER_SIZE,
            0,
            nullptr,
            {"Unsupported status code value: 600", "Received HTTP response but no valid status code"}},
        ResponseCase{"NoHttp",
                     {"FTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"},
                     STATUS_INVALID_BUFFER_SIZE,
                     0,
                     nullptr,
                     {"No HTTP in headers", "Received HTTP response but no valid status code"}},
        ResponseCase{
            "NoSecondSpace",
            {"HTTP/1.1 200\r\nContent-Length:1\r\n\r\nx y"},
            STATUS_INVALID_BUFFER_SIZE,
            0,
            nullptr,
            {"No second space in HTTP status line", "Received HTTP response but no valid status code"}},
        ResponseCase{"ChunkExtension",
                     {kChunkedHead + "5;name=value\r\nhello\r\n0\r\n\r\n"},
                     STATUS_INVALID_USER_BUFFER,
                     0,
                     nullptr,
                     {"Invalid Chunk Buffer Size"},
                     kNoLengthIn8103},
        ResponseCase{"ChunkTooLarge",
                     {kChunkedHead + "100001\r\n"},
                     STATUS_BUFFER_TOO_SMALL,
                     0,
                     nullptr,
                     {"Buffer size is too large: 1048577"},
                     kNoLengthIn8103},
        ResponseCase{"ChunkSizeOverflowing",
                     {kChunkedHead + "10000000000000003\r\nabc\r\n0\r\n\r\n"},
                     STATUS_BUFFER_TOO_SMALL,
                     0,
                     nullptr,
                     {"Buffer size is too large: 16777216"},
                     kNoLengthIn8103},
        ResponseCase{"EndsBeforeTheBody",
                     {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"},
                     STATUS_CONNECTION_DISCONNECTED,
                     0,
                     nullptr,
                     {"Receive returned STATUS=0xC000020C"}}),
    [](const ::testing::TestParamInfo<ResponseCase> &info) { return std::string(info.param.name); });

// The end status is a success here, so after the status line the socket reports a good read of no
// bytes. That has to end the reading, since the blank line has not come and a reader that merely
// tried again would make no progress.
TEST_F(HTTPHelperTest, AZeroByteReadIsAFailure)
{
    Result result = ReadScript({"HTTP/1.1 200 OK\r\n"}, STATUS_SUCCESS);
    EXPECT_EQ(result.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Trace->Count("Receive returned STATUS=0x00000000, but 0 bytes were read"), 1u);
}

// The budget must run down over all the reads. If each read got the full time-out again, no single
// wait of 30 ms would exceed it and the first row could not time out.
TEST_F(HTTPHelperTest, TheWholeResponseSharesOneTimeOut)
{
    // Ten pieces, 30 ms apart: each wait is short, together they take 270 ms.
    struct Case {
        Timestamp timeout;
        STATUS status;
    };
    // In units of 100 ns, negative for a relative time, the rows allow 200 ms and 2 s: one below
    // and one well above the 270 ms that the pieces take.
    for (Case row : {Case{-2000000, STATUS_IO_TIMEOUT}, Case{-20000000, STATUS_SUCCESS}}) {
        std::vector<std::string> pieces;
        for (size_t at = 0; at < kSimple.size(); at += 5) {
            pieces.push_back(kSimple.substr(at, 5));
        }
        auto *socket = new ScriptedSocket(pieces, STATUS_CONNECTION_DISCONNECTED, 30ms);
        // The reader gets a pointer to this copy, which is compared with the row afterwards: the
        // time already used must be kept elsewhere than in the caller's value.
        const Timestamp callers = row.timeout;
        Result result = Read(socket, &callers);
        EXPECT_EQ(result.Status, row.status);
        EXPECT_EQ(callers, row.timeout);
        socket->Release();
    }
}

// No two line ends meet in these pieces, so the headers never finish and the reader goes on
// collecting until the limit stops it. After 65 pieces it holds 1041430 bytes.
TEST_F(HTTPHelperTest, HeadersBeyondTheBufferLimitAreRefused)
{
    std::string header = "HTTP/1.1 200 OK\r\nX: " + std::string(16000, 'x') + "\r\n";
    // 16022 bytes a piece: the 66th would take the buffer to 1057452 bytes and its terminator.
    std::vector<std::string> pieces(66, header);
    Result result = ReadScript(pieces);
    EXPECT_EQ(result.Status, STATUS_BUFFER_TOO_SMALL);
    // 8103's header block has a buffer of its own, which counts the bytes without the terminator.
    EXPECT_EQ(m_Trace->Count(ByRelease<std::string>("Buffer size is too large: 1057453",
                                                    "Header size is too large: 1057452")),
              1u)
        << m_Trace->Text();
}

// The length counts the terminator once: "abc" makes 4, and "de" makes 6, not 7, because the
// appended bytes start on the old terminator and a new one follows them.
TEST_F(HTTPHelperTest, GrowingBufferCountsOneTerminator)
{
    uint8_t *buffer = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(
        HTTPHelper::ExtendAndTerminateBuffer(&buffer, &length, reinterpret_cast<const uint8_t *>("abc"), 3),
        STATUS_SUCCESS);
    EXPECT_EQ(length, 4u);
    ASSERT_EQ(
        HTTPHelper::ExtendAndTerminateBuffer(&buffer, &length, reinterpret_cast<const uint8_t *>("de"), 2),
        STATUS_SUCCESS);
    EXPECT_EQ(length, 6u);
    EXPECT_STREQ(reinterpret_cast<char *>(buffer), "abcde");
    // MAX_BUFFER - 5 bytes on top of the 6 already counted come to MAX_BUFFER + 1, one more than
    // allowed.
    std::string big(HTTPHelper::MAX_BUFFER - 6 + 1, 'z');
    uint8_t *before = buffer;
    EXPECT_EQ(HTTPHelper::ExtendAndTerminateBuffer(
                  &buffer, &length, reinterpret_cast<const uint8_t *>(big.data()), uint32_t(big.size())),
              STATUS_BUFFER_TOO_SMALL);
    // A refused append must leave the block and its length alone, so the caller can still use and
    // free what it had.
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(length, 6u);
    // One byte less gives 6 + MAX_BUFFER - 6, exactly the limit, which is still accepted with the
    // terminator included.
    ASSERT_EQ(HTTPHelper::ExtendAndTerminateBuffer(
                  &buffer, &length, reinterpret_cast<const uint8_t *>(big.data()), uint32_t(big.size() - 1)),
              STATUS_SUCCESS);
    EXPECT_EQ(length, HTTPHelper::MAX_BUFFER);
    FreePool(buffer, HTTPHelper::BUFFER_TAG);
}

TEST_F(HTTPHelperTest, AUnixPeerThatWritesAndClosesIsReadToTheEnd)
{
    ASSERT_TRUE(PrivateMounts::MountTmpfsOnce({"/run"}));
    const char *path = "/run/http-helper-test.sock";
    // A socket file left at this path would make bind fail, since bind does not replace an
    // existing one.
    unlink(path);
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy leaves out the terminator; the address was zeroed above, so the path ends in a zero
    // all the same.
    std::memcpy(address.sun_path, path, std::strlen(path));
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    // Listening has to start before the connect below. The kernel then queues the connection, so
    // ConnectUnix can finish although nobody has called accept yet.
    ASSERT_EQ(listen(server, 1), 0);
    auto *socket = new UnixSocket(nullptr);
    ASSERT_EQ(socket->Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(socket->ConnectUnix(path), STATUS_SUCCESS);
    std::string body(3000, 'b');
    // The thread uses the server descriptor and the body by reference, so it must be joined before
    // either goes away.
    std::thread peer([&] {
        int fd = accept(server, nullptr, nullptr);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        send(fd, reply.data(), reply.size(), 0);
        // The pause makes it likely that the headers arrive in a read of their own and the body in
        // later ones, the last of them close to the peer's hang-up.
        std::this_thread::sleep_for(50ms);
        send(fd, body.data(), body.size(), 0);
        close(fd);
    });
    Result result = Read(socket);
    peer.join();
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Body, body);
    socket->Release();
    close(server);
}

} // namespace

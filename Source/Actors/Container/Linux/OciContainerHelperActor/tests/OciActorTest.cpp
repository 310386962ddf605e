// The container actor against the stand-in container engine on /var/run/docker.sock, in a private
// mount namespace: the exact requests, the replies' fields (checked with jq over the engine's own
// documents), and each fault of the engine ending the request with its message and no reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "EventTestSupport.h"
#include "ObjectLifetime.h"
#include "OciContainerDockerHelper.h"
#include "OciContainerHelperActor.h"
#include "PopulateEvent.h"
#include "PrivateMounts.h"
#include "TestComponentManager.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// SetUp removes this log, so its content is what the current test made the actor send, byte for
// byte. Tests compare the whole file, and an extra query would therefore fail them.
constexpr char kRequestLog[] = "/var/run/engine-requests";
// Rewriting this file changes how the running engine behaves at its next connection, so one engine
// process serves the whole suite.
constexpr char kModeFile[] = "/var/run/engine-mode";
// The directory of the engine's own documents. Expected values are taken from the same files by
// jq, so most of them need no second copy in the tests.
const std::string kDocuments = TAVRIN_FAKE_CONTAINER_DOCUMENTS;

// The container id of the requests, and the image id of the canned container document.
constexpr char kContainerId[] = "4f66ad9a0b2e0cd0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718";
constexpr char kImageId[] = "9c7a54a9a43cca047013b82af109fe963fde787f63f9e016fdc3384500c2823d";

Json ActorSource()
{
    return Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"Actor": "0x0400044B", "Filter": "0x020003E9"},
  "modules": [{"name": "tavrin-sensor", "kind": 1, "classes": ["Actor", "Filter"]}],
  "receivers": [{"name": "actor", "class": "Actor"}],
  "filters": [{"name": "pass", "class": "Filter"}],
  "fields": [
    {"id": 1, "type": "0x0001"}, {"id": 6, "type": "0x0002"}, {"id": 14, "type": "0xA006"},
    {"id": 107, "type": "0x0008"}, {"id": 108, "type": "0x0008"}, {"id": 1753, "type": "0xA006"},
    {"id": 1754, "type": "0xD01F"}, {"id": 1759, "type": "0xD01F"}, {"id": 1760, "type": "0x000C"},
    {"id": 1761, "type": "0x0008"}, {"id": 1762, "type": "0xA006"}, {"id": 1763, "type": "0xA006"},
    {"id": 1764, "type": "0xA006"}, {"id": 1765, "type": "0x000C"}, {"id": 1766, "type": "0x000C"},
    {"id": 1767, "type": "0x000C"}, {"id": 1768, "type": "0xA006"}, {"id": 1769, "type": "0x000C"},
    {"id": 1770, "type": "0xA006"}, {"id": 1771, "type": "0x000C"}, {"id": 1772, "type": "0xA006"},
    {"id": 1773, "type": "0xA006"}, {"id": 1774, "type": "0xA006"}, {"id": 1775, "type": "0x0008"},
    {"id": 1776, "type": "0xA006"}, {"id": 1777, "type": "0xD01F"}, {"id": 1778, "type": "0xA006"},
    {"id": 1779, "type": "0xA006"}, {"id": 1780, "type": "0xA006"}, {"id": 1781, "type": "0x0008"},
    {"id": 1782, "type": "0xA006"}, {"id": 1783, "type": "0xA006"}
  ],
  "events": [
    {"id": "0x3100051E", "fields": [{"id": 6, "flags": 1}, {"id": 14, "flags": 1}, {"id": 1, "flags": 1}, {"id": 1781, "flags": 1}, {"id": 107, "flags": 1}, {"id": 108, "flags": 1},
                                    {"id": 1753, "flags": 1}]},
    {"id": "0x3100051F", "fields": [{"id": 6}, {"id": 14}, {"id": 1754}, {"id": 1}, {"id": 1781}, {"id": 107},
                                    {"id": 108}]},
    {"id": "0x3080052A", "fields": [{"id": 1754, "flags": 1}, {"id": 14, "flags": 1}, {"id": 1781, "flags": 1}, {"id": 107, "flags": 1}, {"id": 108, "flags": 1}]},
    {"id": "0x3080052B", "fields": [{"id": 1754}, {"id": 1759}, {"id": 1760}, {"id": 1761}, {"id": 1762},
     {"id": 1763}, {"id": 1764}, {"id": 1765}, {"id": 1766}, {"id": 1767}, {"id": 1768}, {"id": 1769},
     {"id": 1770}, {"id": 1771}, {"id": 1773}, {"id": 1774}, {"id": 1772}, {"id": 1775}, {"id": 1776}]},
    {"id": "0x3080052E", "fields": [{"id": 1777, "flags": 1}, {"id": 1781, "flags": 1}, {"id": 107, "flags": 1}, {"id": 108, "flags": 1}]},
    {"id": "0x3080052F", "fields": [{"id": 1777}, {"id": 1778}, {"id": 1779}, {"id": 1780}]},
    {"id": "0x30800531", "fields": [{"id": 1781, "flags": 1}, {"id": 107, "flags": 1}, {"id": 108, "flags": 1}]},
    {"id": "0x30800532", "fields": [{"id": 1781}, {"id": 107}, {"id": 108}, {"id": 1782}, {"id": 1783}]},
    {"id": "0x30800600", "fields": [{"id": 1781}]}
  ],
  "routes": {}
})json");
}

// Takes two digits for each byte, so "4f66" gives 0x4F, 0x66 and a 64-digit id gives 32 bytes. A
// single digit left over at the end is dropped.
std::vector<uint8_t> IdBytes(const std::string &hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Cuts each UTF-16 unit down to one char, which keeps the text intact only while it is ASCII.
std::string Narrow(const std::u16string &text)
{
    return std::string(text.begin(), text.end());
}

// A file that does not exist reads as an empty string. The tests rely on this: after SetUp has
// removed the request log, "" means that no query was made.
std::string ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// jq's raw answer to the filter over one of the engine's documents, without the last newline.
std::string Jq(const std::string &filter, const std::string &document)
{
    // The shell sees the filter inside single quotes, so a filter can hold double quotes, pipes
    // and backslashes but no single quote. The document path is not quoted and must have no
    // spaces.
    const std::string command = "jq -r '" + filter + "' " + kDocuments + "/" + document;
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char chunk[4096];
    size_t got;
    // Reads until the end of the output before pclose, so a long answer cannot leave jq blocked on
    // a full pipe.
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        output.append(chunk, got);
    }
    // Without this check a missing or failing jq would give an empty string, which could pass for
    // an empty field.
    EXPECT_EQ(pclose(pipe), 0) << command;
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

// The full text of one query, with the blank line that ends the headers. Several queries in the
// log are compared by joining these strings in order.
std::string Request(const std::string &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: tavrin-sensor\r\n\r\n";
}

// State of the whole suite: g_Ready says the private /var/run is in place, and g_Engine is the
// engine's process id, or -1 when there is none to stop.
bool g_Ready = false;
pid_t g_Engine = -1;

// Starts the stand-in engine, which reads its mode from kModeFile at each connection; -1 when it
// does not come up.
pid_t LaunchEngine()
{
    // Written before the fork, so the engine finds a mode at its first connection.
    std::ofstream(kModeFile, std::ios::trunc) << "length";
    int out[2];
    if (pipe(out) != 0) {
        return -1;
    }
    const pid_t engine = fork();
    if (engine == 0) {
        // The child's standard output becomes the pipe, which is how its "ready" line reaches the
        // parent.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        const std::string mode = std::string("@") + kModeFile;
        execlp("python3", "python3", TAVRIN_FAKE_CONTAINER_ENGINE, OCI_DOCKER_SOCKET_PATH, kRequestLog,
               mode.c_str(), static_cast<char *>(nullptr));
        // Reached only when python3 could not be started. _exit leaves out the exit handlers and
        // buffered output that the child inherited from the test program.
        _exit(127);
    }
    // The parent has to give up its own write end. Otherwise the read below would never see the
    // end of the pipe when the child dies before it is ready.
    close(out[1]);
    std::string ready;
    char c = 0;
    ssize_t got = 0;
    // Reads a byte at a time up to the newline. An interrupted read is tried again and adds
    // nothing to the text; the end of the pipe or another error ends the loop with what has come
    // so far.
    while ((got = read(out[0], &c, 1)) == 1 || (got < 0 && errno == EINTR)) {
        if (got == 1 && c == '\n') {
            break;
        }
        ready += got == 1 ? std::string(1, c) : std::string();
    }
    close(out[0]);
    // A process that ran but did not say "ready" is stopped and reaped here. When fork itself
    // failed, engine is already -1 and is returned as it is.
    if (engine > 0 && ready != "ready") {
        kill(engine, SIGTERM);
        waitpid(engine, nullptr, 0);
        return -1;
    }
    return engine;
}

// Runs one engine for the suite, and a new bus, component manager and actor for each test. The Ask
// methods build a request from the member fields, so a test changes a member first to send
// something unusual.
class OciActorTest : public TraceLogTest {
public:
    static void SetUpTestSuite()
    {
        TraceLogTest::SetUpTestSuite();
        // The mount comes before the engine starts, because the socket, the request log and the
        // mode file all have to land in the private /var/run and not in the machine's own. Without
        // root the mount is not tried.
        g_Ready = getuid() == 0 && PrivateMounts::MountTmpfsOnce({"/var/run"});
        if (g_Ready) {
            g_Engine = LaunchEngine();
        }
    }

    static void TearDownTestSuite()
    {
        // The test for a positive id matters: kill with -1 would signal every process that this
        // one may signal.
        if (g_Engine > 0) {
            kill(g_Engine, SIGTERM);
            waitpid(g_Engine, nullptr, 0);
            g_Engine = -1;
        }
    }

protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        // Skipping leaves m_Actor null, and TearDown then has nothing to release or count.
        if (!g_Ready) {
            GTEST_SKIP() << "needs root for a private /var/run";
        }
        ASSERT_GT(g_Engine, 0) << "the stand-in engine did not start";
        std::remove(kRequestLog);
        std::ofstream(kModeFile, std::ios::trunc) << "length";
        // Counted before the manager, the actor and the events exist, so that TearDown can expect
        // the same number once they are gone.
        m_LiveAtStart = GetLiveObjectCount();
        m_Manager = new TestComponentManager();
        m_Manager->Register(CLSID_PopulateEvent, PopulateEventFactory);
        m_Bus.KeepThrows();
        IObject *object = nullptr;
        ASSERT_EQ(PlainFactory<OciContainerHelperActor>(nullptr, &object), STATUS_SUCCESS);
        ASSERT_EQ(QueryInterfaceAs(object, &m_Actor), STATUS_SUCCESS);
        // m_Actor has its own reference from QueryInterfaceAs, so the one from the factory is
        // given back.
        object->Release();
    }

    void TearDown() override
    {
        // The actor, the thrown events and the manager must all be released before the count is
        // compared, or they would be reported as leaks.
        if (m_Actor != nullptr) {
            m_Actor->Release();
            m_Bus.ReleaseThrown();
            m_Manager->Release();
            EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
        }
        TraceLogTest::TearDown();
    }

    // The stand-in engine answers the next connections in this mode.
    static void EngineMode(const char *mode) { std::ofstream(kModeFile, std::ios::trunc) << mode; }

    // The request with the fields given (value pointers, null leaves a field out), through the actor.
    std::vector<IEvent *> Deliver(uint32_t eventId, const std::vector<FieldPair> &fields)
    {
        // The list goes on as a bare pointer, so its end is marked by an entry with id 0 and a
        // null value. The copy leaves the caller's list as it was.
        std::vector<FieldPair> list = fields;
        list.push_back(FieldPair{0, nullptr});
        IEvent *event = PopulatedEvent(&m_Bus, eventId, list.data());
        // An event that cannot be built gives an empty vector, the same result as a request
        // without a reply.
        return event == nullptr ? std::vector<IEvent *>{} : DeliverEvent(m_Bus, m_Actor, event);
    }

    std::vector<IEvent *> AskContainer(uint32_t engineType = OCI_ENGINE_DOCKER)
    {
        m_EngineType = engineType;
        return Deliver(EVENT_ID_OCI_CONTAINER_INFO_REQUEST, {{1754, &m_ContainerIdField},
                                                             {14, &m_CommandLine},
                                                             {1781, &m_EngineType},
                                                             {107, &m_Uid},
                                                             {108, &m_Gid}});
    }

    std::vector<IEvent *> AskImage(uint32_t engineType = OCI_ENGINE_DOCKER)
    {
        m_EngineType = engineType;
        return Deliver(EVENT_ID_OCI_IMAGE_INFO_REQUEST,
                       {{1777, &m_ImageIdField}, {1781, &m_EngineType}, {107, &m_Uid}, {108, &m_Gid}});
    }

    std::vector<IEvent *> AskEngine(uint32_t engineType = OCI_ENGINE_DOCKER)
    {
        m_EngineType = engineType;
        return Deliver(EVENT_ID_OCI_ENGINE_INFO_REQUEST,
                       {{1781, &m_EngineType}, {107, &m_Uid}, {108, &m_Gid}});
    }

    StandInBus m_Bus{ActorSource()};
    TestComponentManager *m_Manager = nullptr;
    IActor *m_Actor = nullptr;
    pid_t m_Engine = -1;

    // The byte vectors stand before the buffers that point into them, since members are
    // initialized in the order of their declaration. The command line text stands before its
    // UNICODE_STRING for the same reason.
    std::vector<uint8_t> m_ContainerId = IdBytes(kContainerId);
    std::vector<uint8_t> m_ImageId = IdBytes(kImageId);
    FieldBuffer m_ContainerIdField{uint32_t(m_ContainerId.size()), m_ContainerId.data()};
    FieldBuffer m_ImageIdField{uint32_t(m_ImageId.size()), m_ImageId.data()};
    std::u16string m_CommandLineText = u"/usr/sbin/nginx -g daemon off;";
    UNICODE_STRING m_CommandLine = Text(m_CommandLineText);
    uint32_t m_EngineType = OCI_ENGINE_DOCKER;
    // The user and group ids differ, so a reply that swapped them would fail.
    uint32_t m_Uid = 33;
    uint32_t m_Gid = 34;

private:
    int32_t m_LiveAtStart = 0;
};

// The request carries the container id as text in field 1753, and the reply carries it as 32 bytes
// in field 1754; the other fields come back unchanged. Both spellings of the id must give the same
// bytes, while 63 digits, 65 digits or a single "x" among 64 end the request.
TEST_F(OciActorTest, ContainerProcessGetsTheIdAsBytes)
{
    const std::string lower = kContainerId;
    std::string upper = lower;
    for (char &c : upper) {
        c = char(std::toupper(c));
    }
    const struct {
        std::string IdText;
        bool Replies;
    } cases[] = {
        {lower, true},
        {upper, true},
        {lower.substr(0, 63), false},
        {lower + "a", false},
        {lower.substr(0, 63) + "x", false},
    };
    uint64_t pid = 4242;
    Timestamp time = 133500000000000000;
    for (const auto &c : cases) {
        // The engine type is not looked at: every type gets its reply.
        for (uint32_t engineType : {0u, 1u, 2u, 3u}) {
            // Emptied in each round, so a message found below was logged by this request and not
            // by an earlier one.
            ClearTraceLog();
            std::u16string wide(c.IdText.begin(), c.IdText.end());
            UNICODE_STRING idText = Text(wide);
            m_Bus.ReleaseThrown();
            auto thrown = Deliver(EVENT_ID_OCI_CONTAINER_PROCESS_REQUEST, {{6, &pid},
                                                                           {14, &m_CommandLine},
                                                                           {1, &time},
                                                                           {1781, &engineType},
                                                                           {107, &m_Uid},
                                                                           {108, &m_Gid},
                                                                           {1753, &idText}});
            // The refused text must appear in the message as it was sent, whatever the engine type
            // is.
            if (!c.Replies) {
                EXPECT_TRUE(thrown.empty()) << c.IdText;
                EXPECT_TRUE(Logged("Invalid Unicode hex string \"" + c.IdText + "\"")) << TraceLog();
                continue;
            }
            ASSERT_EQ(thrown.size(), 1u) << c.IdText;
            IEvent *reply = thrown[0];
            EXPECT_EQ(reply->GetEventId(), EVENT_ID_OCI_CONTAINER_PROCESS);
            EXPECT_EQ(ScalarOf<uint64_t>(reply->GetFieldPointer(6)), pid);
            EXPECT_EQ(TextOf(reply->GetFieldPointer(14)), m_CommandLineText);
            EXPECT_EQ(BytesOf(reply->GetFieldPointer(1754)), m_ContainerId);
            EXPECT_EQ(ScalarOf<Timestamp>(reply->GetFieldPointer(1)), time);
            EXPECT_EQ(ScalarOf<uint32_t>(reply->GetFieldPointer(1781)), engineType);
            EXPECT_EQ(ScalarOf<uint32_t>(reply->GetFieldPointer(107)), m_Uid);
            EXPECT_EQ(ScalarOf<uint32_t>(reply->GetFieldPointer(108)), m_Gid);
        }
    }
    // No engine was needed, and a request lacking a field it copies gets no reply.
    m_Bus.ReleaseThrown();
    // This id is a good one, so the missing command line, field 14, is the only reason left for
    // the refusal.
    std::u16string wide(lower.begin(), lower.end());
    UNICODE_STRING idText = Text(wide);
    EXPECT_TRUE(
        Deliver(EVENT_ID_OCI_CONTAINER_PROCESS_REQUEST,
                {{6, &pid}, {1, &time}, {1781, &m_EngineType}, {107, &m_Uid}, {108, &m_Gid}, {1753, &idText}})
            .empty());
    EXPECT_TRUE(Logged("Request 3100051e lacks field 14")) << TraceLog();
}

// One inspect query fills the whole reply. Text fields are compared with what jq gets from the
// same document, flags with a literal 0 or 1, and ids with the decoded bytes.
TEST_F(OciActorTest, ContainerFactsComeFromTheInspectReply)
{
    auto thrown = AskContainer();
    // The request event holds the id as bytes, and the path must show it as 64 lower-case digits.
    // Comparing the whole log also proves that there was exactly one query.
    EXPECT_EQ(ReadFile(kRequestLog), Request(std::string("/containers/") + kContainerId + "/json"));
    ASSERT_EQ(thrown.size(), 1u) << TraceLog();
    IEvent *reply = thrown[0];
    EXPECT_EQ(reply->GetEventId(), EVENT_ID_OCI_CONTAINER_INFO);
    EXPECT_EQ(BytesOf(reply->GetFieldPointer(1754)), m_ContainerId);
    // The top-level "Image" is upper case in the document: either case decodes.
    EXPECT_EQ(BytesOf(reply->GetFieldPointer(1759)), m_ImageId);
    EXPECT_EQ(ScalarOf<uint8_t>(reply->GetFieldPointer(1760)), 1);
    // jq prints the number as text, so it is turned back into an integer for the comparison.
    EXPECT_EQ(ScalarOf<int32_t>(reply->GetFieldPointer(1761)), std::stoi(Jq(".State.Pid", "container.json")));
    EXPECT_EQ(Narrow(TextOf(reply->GetFieldPointer(1762))), Jq(".Name", "container.json"));
    EXPECT_EQ(Narrow(TextOf(reply->GetFieldPointer(1763))), Jq(".HostConfig.Cgroup", "container.json"));
    // Lists become one string with "|" between the items.
    EXPECT_EQ(Narrow(TextOf(reply->GetFieldPointer(1764))),
              Jq(".HostConfig.Links | join(\"|\")", "container.json"));
    EXPECT_EQ(ScalarOf<uint8_t>(reply->GetFieldPointer(1765)), 1);
    EXPECT_EQ(ScalarOf<uint8_t>(reply->GetFieldPointer(1766)), 0);
    EXPECT_EQ(ScalarOf<uint8_t>(reply->GetFieldPointer(1767)), 1);
    // Two levels are joined: the values of one device with ",", then the devices with "|". The key
    // names are dropped, so {"P": "/dev/a", "Q": "rwm"} gives "/dev/a,rwm".
    EXPECT_EQ(Narrow(TextOf(reply->GetFieldPointer(1768))),
              Jq("[.HostConfig.Devices[] | [.[]] | join(\",\")] | join(\"|\")", "container.json"));
    EXPECT_EQ(ScalarOf<uint8_t>(reply->GetFieldPointer(1769)), 0);
    EXPECT_EQ(Narrow(TextOf(reply->GetFieldPointer(1770))), Jq(".Config.User", "container.json"));
    EXPECT_EQ(ScalarOf<uint8_t>(reply->GetFieldPointer(1771)), 1);
    EXPECT_EQ(Narrow(TextOf(reply->GetFieldPointer(1773))), Jq(".Config.Image", "container.json"));
    // Labels keep their keys, as "key:value" pairs in document order.
    EXPECT_EQ(Narrow(TextOf(reply->GetFieldPointer(1774))),
              Jq(".Config.Labels | to_entries | map(.key + \":\" + .value) | join(\"|\")", "container.json"));
    // jq undoes escapes, the walk keeps them: compare with the escapes written back.
    EXPECT_EQ(Narrow(TextOf(reply->GetFieldPointer(1772))),
              Jq(".Config.Env | map(gsub(\"\\\"\"; \"\\\\\\\"\")) | join(\"|\")", "container.json"));
    // The first number of the address fills the highest byte: 172 is 0xAC, 17 is 0x11, 0 is 0x00
    // and 5 is 0x05.
    EXPECT_EQ(ScalarOf<uint32_t>(reply->GetFieldPointer(1775)), 0xAC110005u); // 172.17.0.5
    // Joined on two levels like the devices. The filter turns a boolean into the word true or
    // false, which is how the reply writes it.
    EXPECT_EQ(Narrow(TextOf(reply->GetFieldPointer(1776))),
              Jq("[.Mounts[] | [.[] | if type == \"boolean\" then tostring else . end] | join(\",\")] | "
                 "join(\"|\")",
                 "container.json"));
    // The environment often holds secrets: it never reaches the trace log.
    EXPECT_THAT(TraceLog(), Not(HasSubstr("s3cr3t")));
}

TEST_F(OciActorTest, ImageAndEngineFacts)
{
    // Both requests of this test are answered in chunks, while the container test uses the
    // "length" mode that SetUp writes.
    EngineMode("chunked");
    auto image = AskImage();
    ASSERT_EQ(image.size(), 1u) << TraceLog();
    EXPECT_EQ(image[0]->GetEventId(), EVENT_ID_OCI_IMAGE_INFO);
    EXPECT_EQ(BytesOf(image[0]->GetFieldPointer(1777)), m_ImageId);
    EXPECT_EQ(Narrow(TextOf(image[0]->GetFieldPointer(1778))), Jq(".RepoTags | join(\"|\")", "image.json"));
    EXPECT_EQ(Narrow(TextOf(image[0]->GetFieldPointer(1779))),
              Jq(".RepoDigests | join(\"|\")", "image.json"));
    // The labels are those of "ContainerConfig", not of "Config".
    EXPECT_EQ(
        Narrow(TextOf(image[0]->GetFieldPointer(1780))),
        Jq(".ContainerConfig.Labels | to_entries | map(.key + \":\" + .value) | join(\"|\")", "image.json"));

    m_Bus.ReleaseThrown();
    auto engine = AskEngine();
    ASSERT_EQ(engine.size(), 1u) << TraceLog();
    EXPECT_EQ(engine[0]->GetEventId(), EVENT_ID_OCI_ENGINE_INFO);
    EXPECT_EQ(ScalarOf<uint32_t>(engine[0]->GetFieldPointer(1781)), OCI_ENGINE_DOCKER);
    EXPECT_EQ(ScalarOf<uint32_t>(engine[0]->GetFieldPointer(107)), m_Uid);
    EXPECT_EQ(ScalarOf<uint32_t>(engine[0]->GetFieldPointer(108)), m_Gid);
    EXPECT_EQ(Narrow(TextOf(engine[0]->GetFieldPointer(1782))), Jq(".Version", "version.json"));
    EXPECT_EQ(Narrow(TextOf(engine[0]->GetFieldPointer(1783))), Jq(".IndexServerAddress", "info.json"));

    // The engine request needs two queries, /version and then /info, to fill a single reply. The
    // log is not cleared between the two requests, so it shows all three queries in order.
    EXPECT_EQ(ReadFile(kRequestLog),
              Request(std::string("/images/") + kImageId + "/json") + Request("/version") + Request("/info"));
}

// Only Docker is asked: any other engine type ends the request before a query.
TEST_F(OciActorTest, OtherEngineTypesGetNoReply)
{
    // This differs from the container process request, which needs no engine and is answered for
    // each of these types.
    for (uint32_t engineType : {0u, 2u, 3u}) {
        EXPECT_TRUE(AskContainer(engineType).empty()) << engineType;
        EXPECT_TRUE(AskImage(engineType).empty()) << engineType;
        EXPECT_TRUE(AskEngine(engineType).empty()) << engineType;
    }
    // The log was never written, so the refusals came before any query.
    EXPECT_EQ(ReadFile(kRequestLog), "");
    EXPECT_TRUE(Logged("Container engine type 2 is not supported")) << TraceLog();
}

TEST_F(OciActorTest, EngineFaultsEndTheRequestWithTheirMessage)
{
    // Each mode is one way for the engine to answer. The two with a null message are unusual
    // answers that must still lead to a reply; the others must end the request with the given text
    // in the trace log.
    const struct {
        const char *Mode;
        const char *Message; // null: the reply comes
    } cases[] = {
        {"large-chunked", nullptr},
        {"close", nullptr},
        {"not-found", "Invalid Status Code: 404"},
        // An empty body is reported before its status.
        {"not-found-empty", "Json response too short"},
        {"bad-json", "Couldn't Parse JSON"},
        {"large-length", "RecvHTTPResponse returned"},
        {"close-early", "RecvHTTPResponse returned"},
        {"stall", "RecvHTTPResponse returned"},
    };
    for (const auto &c : cases) {
        // Three cases expect the same message, so a line left from one of them would let the next
        // pass without logging anything.
        ClearTraceLog();
        m_Bus.ReleaseThrown();
        EngineMode(c.Mode);
        auto thrown = AskContainer();
        if (c.Message == nullptr) {
            ASSERT_EQ(thrown.size(), 1u) << c.Mode << "\n" << TraceLog();
            // A decoded id from the document shows that the body arrived and was parsed, not just
            // that a reply was thrown.
            EXPECT_EQ(BytesOf(thrown[0]->GetFieldPointer(1759)), m_ImageId) << c.Mode;
        } else {
            EXPECT_TRUE(thrown.empty()) << c.Mode;
            EXPECT_THAT(TraceLog(), HasSubstr(c.Message)) << c.Mode;
        }
    }
}

// The engine's socket moved away: a socket nobody listens on, then no socket at all.
TEST_F(OciActorTest, NoEngineListening)
{
    const std::string kept = std::string(OCI_DOCKER_SOCKET_PATH) + ".kept";
    // Renaming keeps the engine's socket alive under another name, so it can be put back without
    // restarting the engine.
    ASSERT_EQ(rename(OCI_DOCKER_SOCKET_PATH, kept.c_str()), 0);
    const int deaf = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, OCI_DOCKER_SOCKET_PATH);
    // The socket is bound but listen is never called, so the path exists and a connection to it is
    // refused.
    EXPECT_EQ(bind(deaf, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    EXPECT_TRUE(AskEngine().empty());
    EXPECT_THAT(TraceLog(), HasSubstr("Connect returned"));
    close(deaf);
    // Closing a Unix socket leaves its file behind. It has to be removed for the second half,
    // where the path must not exist at all.
    std::remove(OCI_DOCKER_SOCKET_PATH);
    // Both halves expect the same message, so the first one must not be left in the log.
    ClearTraceLog();
    EXPECT_TRUE(AskContainer().empty());
    EXPECT_THAT(TraceLog(), HasSubstr("Connect returned"));
    // The tests that run after this one need the engine at its usual path.
    ASSERT_EQ(rename(kept.c_str(), OCI_DOCKER_SOCKET_PATH), 0);
    EXPECT_EQ(ReadFile(kRequestLog), "");
}

TEST_F(OciActorTest, MalformedRequestsAreRefusedBeforeAnyQuery)
{
    // An id that is not 32 bytes long.
    m_ContainerIdField.Length = 31;
    // Only the length was changed; the buffer still holds all 32 bytes.
    EXPECT_TRUE(AskContainer().empty());
    EXPECT_TRUE(Logged("Field 1754 holds 31 bytes, not an id")) << TraceLog();
    // One byte too many this time, so together with the 31 above both sides of the limit are
    // tried. The vector must stay alive until the request has been delivered, because the field
    // points into it.
    std::vector<uint8_t> longId(33, 0xAB);
    m_ImageIdField = FieldBuffer{uint32_t(longId.size()), longId.data()};
    EXPECT_TRUE(AskImage().empty());
    EXPECT_TRUE(Logged("Field 1777 holds 33 bytes, not an id")) << TraceLog();
    // No engine type.
    EXPECT_TRUE(Deliver(EVENT_ID_OCI_ENGINE_INFO_REQUEST, {{107, &m_Uid}, {108, &m_Gid}}).empty());
    EXPECT_TRUE(Logged("Request 30800531 lacks field 1781")) << TraceLog();
    // None of the three requests reached the engine.
    EXPECT_EQ(ReadFile(kRequestLog), "");
    // An event type the actor does not answer: logged, and still a success.
    ClearTraceLog();
    // ProcessEvent is called directly here because the test needs its status, which Deliver does
    // not return. The test therefore also fills the dispatch context and releases the event
    // itself.
    IEvent *other = PopulatedEvent(&m_Bus, 0x30800600, EventFields(1781, &m_EngineType).data());
    ASSERT_NE(other, nullptr);
    DispatchContext dispatch{};
    dispatch.Bus = &m_Bus;
    EXPECT_EQ(m_Actor->ProcessEvent(&dispatch, other, 0), STATUS_SUCCESS);
    other->Release();
    // The message gives the low part of the event id in decimal: 0x0600 is 1536.
    EXPECT_TRUE(Logged("Invalid event type 1536 to OciContainerHelperActor")) << TraceLog();
}
} // namespace

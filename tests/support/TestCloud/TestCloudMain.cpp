// test-cloud: the test cloud as a program, for the system tier and the demo. It serves the
// certificate and key it is given (the build's test cloud pair, which the default build pins) on
// loopback, answers every connection with an ESTABLISHED of kind 1, and prints one readable line
// per thing it sees: connections, CONNECT packets with their ids, every event frame (TxID, event
// id and name, then its fields as libprotobuf decodes them), every acknowledgement the agent
// sends, connection ends and protocol violations.
//
// Commands on standard input, one a line, each answered with "ok COMMAND" once it took effect:
//   acks all | acks none          acknowledge every event at once, or none from now on
//   reset | close | close-notify  end the newest connection with a TCP reset, a bare close or a
//                                 TLS close_notify
//   ack TXID                      acknowledge the TxID (hex) once more
//   request TXID EVENT_ID TEXT    send an event (hex TxID and id) carrying field 600 = TEXT
// The end of standard input leaves the cloud running; SIGTERM or SIGINT ends it.
//
//   test-cloud --certificate PEM --key PEM [--address 127.0.0.1] [--port 4443] [--acks all|none]
//              [--bodies]
// --bodies adds each event's body in hex on a line of its own ("body HEX").
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "EventBody.h"
#include "TestCloudServer.h"

namespace {

using namespace TestCloud;

// The events a cloud expects from an agent that has just come up, by name.
const std::map<uint32_t, const char *> EVENT_NAMES = {
    {0x338000AC, "AgentOnline"},          {0x3200014E, "OsVersionInfo"},
    {0x32000139, "CloudConnected"},       {0x3080021F, "CloudDisconnected"},
    {0x3080028E, "CloudRequestReceived"}, {0x308002B1, "ConfigStateReport"},
    {0x308000EF, "AgentError"},
};
constexpr size_t FIELD_LINE_WIDTH = 110;

std::mutex g_OutputLock;

void Say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_OutputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Hex(const uint8_t *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; i++) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

std::string Hex(const std::string &bytes)
{
    return Hex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

std::string HexNumber(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
    return text;
}

std::string EventLine(const Frame &frame)
{
    char id[16];
    std::snprintf(id, sizeof(id), "0x%08X", frame.EventId);
    auto name = EVENT_NAMES.find(frame.EventId);
    std::string line = "connection " + std::to_string(frame.Connection) + ": event TxID " +
                       HexNumber(frame.TxId) + " " + id +
                       (name != EVENT_NAMES.end() ? std::string(" ") + name->second : "") + " (" +
                       std::to_string(frame.Body.size()) + " bytes)";
    return line;
}

// The body's fields, one a line, cut to a readable width.
void SayFields(const Frame &frame, bool bodies)
{
    std::istringstream text(BodyText(frame.Body));
    for (std::string field; std::getline(text, field);) {
        if (field.size() > FIELD_LINE_WIDTH) {
            field = field.substr(0, FIELD_LINE_WIDTH - 3) + "...";
        }
        Say("    " + field);
    }
    if (bodies) {
        Say("    body " + Hex(frame.Body));
    }
}

// Prints what the cloud has seen since the last call; the counts say how far it got.
struct Printer {
    size_t Connections = 0;
    size_t Connects = 0;
    size_t Packets = 0;
    size_t Frames = 0;
    size_t Violations = 0;
    std::map<size_t, bool> EndedConnections;

    void Catch(Server &cloud, bool bodies)
    {
        std::vector<ConnectionSummary> connections = cloud.Connections();
        for (; Connections < connections.size(); Connections++) {
            Say("connection " + std::to_string(Connections) + ": accepted");
        }
        std::vector<ConnectPacket> connects = cloud.Connects();
        for (; Connects < connects.size(); Connects++) {
            const ConnectPacket &packet = connects[Connects];
            Say("connection " + std::to_string(Connects) + ": CONNECT customer=" +
                Hex(packet.CustomerId.data(), 16) + " hardware=" + Hex(packet.HardwareId.data(), 16) +
                " agent=" + Hex(packet.AgentId.data(), 16) + " boot=" + Hex(packet.BootId.data(), 16));
        }
        std::vector<PacketSeen> packets = cloud.Packets();
        std::vector<Frame> frames = cloud.Frames();
        for (; Packets < packets.size(); Packets++) {
            const PacketSeen &packet = packets[Packets];
            if (packet.Type == kTypeAck) {
                Say("connection " + std::to_string(packet.Connection) + ": ack TxID " +
                    HexNumber(packet.TxId));
            } else if (Frames < frames.size()) {
                const Frame &frame = frames[Frames++];
                Say(EventLine(frame));
                SayFields(frame, bodies);
            }
        }
        for (size_t i = 0; i < connections.size(); i++) {
            if (connections[i].Ended && !EndedConnections[i]) {
                EndedConnections[i] = true;
                Say("connection " + std::to_string(i) + ": ended");
            }
        }
        std::vector<std::string> violations = cloud.Violations();
        for (; Violations < violations.size(); Violations++) {
            Say("violation: " + violations[Violations]);
        }
    }
};

AckPolicy PolicyNamed(const std::string &name, bool *known)
{
    *known = name == "all" || name == "none";
    return AckPolicy{name == "none" ? AckMode::None : AckMode::All, {}, {}};
}

// One command line; false when it is not understood.
bool Run(Server &cloud, const std::string &line)
{
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "acks") {
        std::string mode;
        words >> mode;
        bool known = false;
        AckPolicy policy = PolicyNamed(mode, &known);
        if (known) {
            cloud.SetAckPolicy(policy);
        }
        return known;
    }
    const std::map<std::string, Ending> endings = {
        {"reset", Ending::Reset}, {"close", Ending::Close}, {"close-notify", Ending::CloseNotify}};
    if (auto ending = endings.find(command); ending != endings.end()) {
        return cloud.End(ending->second);
    }
    if (command == "ack") {
        std::string txid;
        words >> txid;
        return !txid.empty() && cloud.SendAck(std::strtoull(txid.c_str(), nullptr, 16));
    }
    if (command == "request") {
        std::string txid, eventId, text;
        words >> txid >> eventId >> text;
        if (text.empty()) {
            return false;
        }
        Fields fields;
        fields.AddLengthDelimited(600, text);
        return cloud.InjectEvent(std::strtoull(txid.c_str(), nullptr, 16),
                                 uint32_t(std::strtoul(eventId.c_str(), nullptr, 16)), EncodeBody(fields));
    }
    return false;
}

int Usage()
{
    std::fprintf(stderr, "usage: test-cloud --certificate PEM --key PEM [--address A] [--port N] "
                         "[--acks all|none] [--bodies]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Server::Options options;
    options.Port = 4443;
    AckPolicy policy;
    bool bodies = false;
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool known = true;
        if (argument == "--bodies") {
            bodies = true;
            continue;
        }
        if (value == nullptr) {
            return Usage();
        }
        i++;
        if (argument == "--certificate") {
            options.CertificateFile = value;
        } else if (argument == "--key") {
            options.KeyFile = value;
        } else if (argument == "--address") {
            options.Address = value;
        } else if (argument == "--port") {
            options.Port = uint16_t(std::atoi(value));
        } else if (argument == "--acks") {
            policy = PolicyNamed(value, &known);
        } else {
            known = false;
        }
        if (!known) {
            return Usage();
        }
    }
    if (options.CertificateFile.empty() || options.KeyFile.empty()) {
        return Usage();
    }

    // Every thread leaves the ending signals to the main thread's sigwait.
    sigset_t endings;
    sigemptyset(&endings);
    sigaddset(&endings, SIGTERM);
    sigaddset(&endings, SIGINT);
    pthread_sigmask(SIG_BLOCK, &endings, nullptr);

    Server cloud(options);
    cloud.SetAckPolicy(policy);
    Say("listening on " + options.Address + ":" + std::to_string(cloud.Port()));

    Printer printer;
    std::mutex printerLock;
    auto catchUp = [&] {
        std::lock_guard<std::mutex> lock(printerLock);
        printer.Catch(cloud, bodies);
    };
    std::thread commands([&] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line.empty()) {
                continue;
            }
            // What came before the command is printed before its answer.
            catchUp();
            Say(Run(cloud, line) ? "ok " + line : "refused " + line);
        }
    });
    commands.detach();
    std::thread printing([&] {
        for (;;) {
            catchUp();
            // Until the cloud's state changes (the predicate holds from its second call on).
            bool asked = false;
            cloud.WaitUntil([&] { return std::exchange(asked, true); }, std::chrono::seconds(1));
        }
    });
    printing.detach();

    int signal = 0;
    sigwait(&endings, &signal);
    catchUp();
    Say("stopping on signal " + std::to_string(signal));
    std::fflush(stdout);
    // The detached threads still use the server: leave without tearing it down.
    std::_Exit(0);
}

// test-cloud: the test cloud as a program, for the system tier, the guest tier and the demo. It
// serves the certificate and key it is given (the build's test cloud pair, which the default
// build pins) on loopback, answers every connection with an ESTABLISHED of kind 1, and prints one
// readable line per thing it sees: connections, CONNECT packets with their ids, every event
// frame (TxID, event id and name) followed by its fields, every acknowledgement the agent sends,
// connection ends and protocol violations.
//
// Fields are printed one a line, indented by four blanks, as NUMBER:TYPE:VALUE words in the order
// they came: TYPE is varint, fixed64 or fixed32 with the value in decimal, or bytes with the value
// in hex (followed by the bytes in quotes when they are printable text):
//   connection 0: event TxID 0x5 0x3280020A (21 bytes)
//       6:varint:1099511627781
//       4:varint:0
//       737:bytes:61626364 "abcd"
//
// Commands on standard input, one a line, each answered with "ok COMMAND" once it took effect,
// or "refused COMMAND" when it is malformed or there is no connection to send on:
//   acks all | acks none          acknowledge every event at once, or none from now on
//   reset | close | close-notify  end the newest connection with a TCP reset, a bare close or a
//                                 TLS close_notify
//   ack TXID                      acknowledge the TxID (hex) once more
//   request TXID EVENT_ID TEXT    send an event (hex TxID and id) carrying field 600 = TEXT
//   inject TXID EVENT_ID [FIELD]...
//                                 send an event (hex TxID and id) with the fields given as
//                                 NUMBER:TYPE:VALUE words, in order; TYPE is varint, fixed64,
//                                 fixed32 (decimal or 0x-hex; a varint may be negative), bytes
//                                 (hex) or text (the word's characters); repeat a number for a
//                                 repeated field:
//                                 inject 7 0x308001A2 46:bytes:9f86...08 337:fixed64:43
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
#include <vector>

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

std::mutex g_OutputLock;

void Say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_OutputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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

// The bytes in quotes when they are printable text, else nothing.
std::string PrintableText(const std::string &bytes)
{
    if (bytes.empty()) {
        return "";
    }
    for (char byte : bytes) {
        if (byte < 0x20 || byte > 0x7E) {
            return "";
        }
    }
    return " \"" + bytes + "\"";
}

// The body's fields, one word a line.
void SayFields(const Frame &frame, bool bodies)
{
    Fields fields;
    if (!DecodeBody(frame.Body, &fields)) {
        Say("    <not a protobuf message>");
    }
    std::vector<std::string> words = FieldWords(fields);
    for (size_t i = 0; i < words.size(); i++) {
        const google::protobuf::UnknownField &field = fields.field(int(i));
        bool delimited = field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED;
        Say("    " + words[i] + (delimited ? PrintableText(field.length_delimited()) : ""));
    }
    if (bodies) {
        Say("    body " + HexOf(frame.Body));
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
                HexOf(packet.CustomerId.data(), 16) + " hardware=" + HexOf(packet.HardwareId.data(), 16) +
                " agent=" + HexOf(packet.AgentId.data(), 16) + " boot=" + HexOf(packet.BootId.data(), 16));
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
    std::string txid, eventId;
    words >> txid >> eventId;
    Fields fields;
    if (command == "request") {
        std::string text;
        words >> text;
        if (text.empty()) {
            return false;
        }
        fields.AddLengthDelimited(600, text);
    } else if (command == "inject") {
        for (std::string word; words >> word;) {
            if (!AddFieldWord(word, &fields)) {
                return false;
            }
        }
    } else {
        return false;
    }
    uint64_t txidValue = 0;
    uint64_t idValue = 0;
    if (!ReadNumber(txid, 16, UINT64_MAX, &txidValue) || !ReadNumber(eventId, 16, UINT32_MAX, &idValue)) {
        return false;
    }
    return cloud.InjectEvent(txidValue, uint32_t(idValue), EncodeBody(fields));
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

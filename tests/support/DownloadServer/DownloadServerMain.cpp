// download-server: the fake download server as a program, for the system tier, the guest and the
// demo. It serves the files of a directory by name on loopback and prints one line per request:
//   request agent=HEX offset=N name=NAME reply=REPLY
// Commands on standard input, one a line, each answered with "ok COMMAND" once queued; each
// queued reply answers one later request in order:
//   serve | cut N | failure CODE TEXT | corrupt | stall N | bad-magic | size-delta D
//
//   download-server --root DIR [--address 127.0.0.1] [--port 0]
// It prints "listening on PORT" first; SIGTERM or SIGINT ends it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "DownloadServer.h"

namespace {
std::mutex g_Output;

void Say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_Output);
    std::cout << line << std::endl;
}

std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

bool ParseReply(const std::string &line, DownloadServer::Reply *reply)
{
    using DownloadServer::Mode;
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "serve") {
        reply->What = Mode::Serve;
    } else if (verb == "cut") {
        reply->What = Mode::CutAfter;
        words >> reply->Bytes;
    } else if (verb == "failure") {
        reply->What = Mode::Failure;
        words >> reply->Code;
        std::getline(words >> std::ws, reply->Text);
    } else if (verb == "corrupt") {
        reply->What = Mode::Corrupt;
    } else if (verb == "stall") {
        reply->What = Mode::Stall;
        words >> reply->Bytes;
    } else if (verb == "bad-magic") {
        reply->What = Mode::BadMagic;
    } else if (verb == "size-delta") {
        reply->What = Mode::SizeMismatch;
        words >> reply->SizeDelta;
    } else {
        return false;
    }
    return !words.fail() || verb == "failure";
}
} // namespace

int main(int argc, char **argv)
{
    std::string root, address = "127.0.0.1";
    unsigned long port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--root") {
            root = argv[i + 1];
        } else if (option == "--address") {
            address = argv[i + 1];
        } else if (option == "--port") {
            port = std::strtoul(argv[i + 1], nullptr, 10);
        }
    }
    if (root.empty() || port > 65535) {
        std::cerr << "usage: download-server --root DIR [--address 127.0.0.1] [--port 0]\n";
        return 2;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    DownloadServer::Server server(address, uint16_t(port), root);
    if (!server.Listening()) {
        std::cerr << "download-server: cannot listen on " << address << ":" << port << "\n";
        return 1;
    }
    server.OnRequest([](const DownloadServer::Request &request, const DownloadServer::Reply &reply) {
        Say("request agent=" + Hex(request.AgentId) + " offset=" + std::to_string(request.Offset) +
            " name=" + request.Name + " reply=" + DownloadServer::Describe(reply));
    });
    Say("listening on " + std::to_string(server.Port()));
    std::thread commands([&server] {
        std::string line;
        while (std::getline(std::cin, line)) {
            DownloadServer::Reply reply;
            if (ParseReply(line, &reply)) {
                server.Script({reply});
                Say("ok " + line);
            } else {
                Say("unknown " + line);
            }
        }
    });
    commands.detach();
    int signal = 0;
    sigwait(&stops, &signal);
    return 0;
}

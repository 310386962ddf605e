// Plain TCP plumbing the test cloud's peers share: listening, accepting until told to stop, and
// connecting to a loopback port.
#pragma once

#include <cstdint>
#include <string>

namespace TestCloud {

// AcceptUnlessStopped's answer once the stop descriptor turned readable.
inline constexpr int kStopped = -2;

// A listening socket on the address (IPv4 or IPv6 text) and port (0: any); -1 on failure.
int ListenOn(const std::string &address, uint16_t port);
// The port a socket is bound to; 0 when it cannot be read.
uint16_t BoundPort(int fd);
// Waits for a connection or the stop descriptor: the accepted descriptor, -1 when this round
// found none (try again), or kStopped.
int AcceptUnlessStopped(int listenFd, int stopFd);
// A blocking TCP connection to 127.0.0.1:port; -1 when refused.
int ConnectLoopback(uint16_t port);

} // namespace TestCloud

/*
 * guest_probe: the guest scripts' precise instrument. Exact byte writes and single read()
 * calls on /proc files (a shell's echo and cat may split, retry or add bytes), and loopback
 * traffic probes that answer within a bounded time whether packets get through.
 *
 *   guest_probe write FILE HEX      one write() of the bytes; prints its result or -errno
 *   guest_probe read FILE SIZE      one read() into SIZE bytes; prints "RESULT HEX"
 *   guest_probe tcp ADDR PORT       listen on ADDR:PORT, connect, accept and pass a
 *                                   message; prints "connected" or "failed"
 *   guest_probe udp ADDR PORT [options]
 *                                   bind ADDR:PORT, send it a datagram; prints "received"
 *                                   or "dropped". With "options" the datagram carries IP
 *                                   options (IPv4) or a destination-options extension
 *                                   header (IPv6) between the IP and UDP headers.
 *
 * Built statically so the guest needs no C library.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define PROBE_TIMEOUT_MS 2000

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static int WriteCommand(const char *path, const char *hex)
{
    size_t length = strlen(hex) / 2;
    unsigned char *bytes = malloc(length ? length : 1);
    ssize_t result;
    size_t i;
    int fd;

    if (!bytes || strlen(hex) % 2 != 0)
        return 2;
    for (i = 0; i < length; i++) {
        int high = HexValue(hex[2 * i]), low = HexValue(hex[2 * i + 1]);

        if (high < 0 || low < 0)
            return 2;
        bytes[i] = (unsigned char)(high << 4 | low);
    }
    fd = open(path, O_WRONLY);
    if (fd < 0) {
        printf("open-failed %d\n", -errno);
        return 1;
    }
    result = write(fd, bytes, length);
    printf("%zd\n", result < 0 ? (ssize_t)-errno : result);
    close(fd);
    free(bytes);
    return 0;
}

static int ReadCommand(const char *path, const char *sizeText)
{
    size_t size = strtoul(sizeText, NULL, 10);
    unsigned char *bytes = malloc(size ? size : 1);
    ssize_t result;
    ssize_t i;
    int fd;

    if (!bytes)
        return 2;
    fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("open-failed %d\n", -errno);
        return 1;
    }
    result = read(fd, bytes, size);
    printf("%zd ", result < 0 ? (ssize_t)-errno : result);
    for (i = 0; i < result; i++)
        printf("%02x", bytes[i]);
    printf("\n");
    close(fd);
    free(bytes);
    return 0;
}

/* Address of ADDR (IPv4 or IPv6 text) and PORT; returns its length, 0 when invalid. */
static socklen_t ParseAddress(const char *text, const char *port, struct sockaddr_storage *address)
{
    struct sockaddr_in *v4 = (struct sockaddr_in *)address;
    struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)address;

    memset(address, 0, sizeof(*address));
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((unsigned short)atoi(port));
        return sizeof(*v4);
    }
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((unsigned short)atoi(port));
        return sizeof(*v6);
    }
    return 0;
}

static int Readable(int fd)
{
    struct pollfd p = {.fd = fd, .events = POLLIN};

    return poll(&p, 1, PROBE_TIMEOUT_MS) == 1 && (p.revents & POLLIN);
}

static int Connected(int fd)
{
    struct pollfd p = {.fd = fd, .events = POLLOUT};
    int error = 0;
    socklen_t length = sizeof(error);

    if (poll(&p, 1, PROBE_TIMEOUT_MS) != 1)
        return 0;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

static int TcpCommand(const char *text, const char *port)
{
    struct sockaddr_storage address;
    socklen_t length = ParseAddress(text, port, &address);
    int on = 1, listener, client, server = -1, ok = 0;
    char message[8] = {0};

    if (!length)
        return 2;
    listener = socket(address.ss_family, SOCK_STREAM, 0);
    client = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(listener, (struct sockaddr *)&address, length) != 0 || listen(listener, 1) != 0)
        goto out;
    if (connect(client, (struct sockaddr *)&address, length) != 0 && errno != EINPROGRESS)
        goto out;
    if (!Connected(client) || !Readable(listener))
        goto out;
    server = accept(listener, NULL, NULL);
    if (server < 0 || send(client, "probe", 5, 0) != 5 || !Readable(server) ||
        recv(server, message, 5, 0) != 5)
        goto out;
    ok = memcmp(message, "probe", 5) == 0;
out:
    printf("%s\n", ok ? "connected" : "failed");
    if (server >= 0)
        close(server);
    close(client);
    close(listener);
    return 0;
}

/* Makes the socket's datagrams carry 4 bytes of IPv4 options or an 8-byte IPv6
 * destination-options header (padding only). */
static int AddHeaderOptions(int fd, int family)
{
    static const unsigned char ipv4Options[4] = {1, 1, 1, 0};                 /* NOP NOP NOP EOL */
    static const unsigned char ipv6DestOptions[8] = {0, 0, 1, 4, 0, 0, 0, 0}; /* PadN */

    if (family == AF_INET)
        return setsockopt(fd, IPPROTO_IP, IP_OPTIONS, ipv4Options, sizeof(ipv4Options));
    return setsockopt(fd, IPPROTO_IPV6, IPV6_DSTOPTS, ipv6DestOptions, sizeof(ipv6DestOptions));
}

static int UdpCommand(const char *text, const char *port, int withOptions)
{
    struct sockaddr_storage address;
    socklen_t length = ParseAddress(text, port, &address);
    int receiver, sender;
    char message[8] = {0};
    const char *outcome = "dropped";

    if (!length)
        return 2;
    receiver = socket(address.ss_family, SOCK_DGRAM, 0);
    sender = socket(address.ss_family, SOCK_DGRAM, 0);
    if (bind(receiver, (struct sockaddr *)&address, length) != 0) {
        outcome = "bind-failed";
    } else if (withOptions && AddHeaderOptions(sender, address.ss_family) != 0) {
        outcome = "options-failed";
    } else if (sendto(sender, "probe", 5, 0, (struct sockaddr *)&address, length) != 5) {
        /* A drop on the way out fails the send with EPERM; anything else is a fault. */
        if (errno != EPERM)
            outcome = "send-failed";
    } else if (Readable(receiver) && recv(receiver, message, 5, 0) == 5 && memcmp(message, "probe", 5) == 0) {
        outcome = "received";
    } /* else dropped on the way in, silently */
    printf("%s\n", outcome);
    close(sender);
    close(receiver);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "write") == 0)
        return WriteCommand(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "read") == 0)
        return ReadCommand(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "tcp") == 0)
        return TcpCommand(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "udp") == 0)
        return UdpCommand(argv[2], argv[3], 0);
    if (argc == 5 && strcmp(argv[1], "udp") == 0 && strcmp(argv[4], "options") == 0)
        return UdpCommand(argv[2], argv[3], 1);
    fprintf(stderr, "usage: guest_probe write|read|tcp|udp ARG ARG [options]\n");
    return 2;
}

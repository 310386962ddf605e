/*
 * guest_nlclient: the guest suites' client of the serviceable module's generic-netlink port,
 * written for the tests from the message layouts alone (raw netlink, fields read at their
 * offsets), independently of the agent's code.
 *
 *   guest_nlclient family
 *       prints the family's properties: "id=N version=N hdrsize=N maxattr=N ops=CMD:FLAGS"
 *   guest_nlclient register
 *       registers as the agent does and checks the reply byte for byte; prints
 *       "registered PORTID" or "error -ERRNO" (or "bad WHAT" for a malformed reply)
 *   guest_nlclient record FILE
 *       registers, writes "registered PORTID" to FILE.ready, then appends one line per
 *       received message to FILE until FILE.stop exists (and nothing more is queued):
 *         exit id=ID seq=SEQ execid=E tgid=T time=NS hex=PAYLOAD
 *         exec id=ID type=1|5 execid=E parent=P pgrp=G root=R tgid=T ptgid=PT reason=N
 *              uid=U path=TEXT args=TEXT env=N tty=TEXT hex=PAYLOAD
 *         file id=ID type=3|4 execid=E tgid=T mode=M uid=U gid=G path=TEXT hex=PAYLOAD
 *         bad WHAT ...      for anything that breaks the envelope or a layout
 *   guest_nlclient hold FILE
 *       registers with the smallest receive buffer, writes "registered PORTID" to
 *       FILE.ready and never reads, until FILE.stop exists: the kernel must refuse to
 *       deliver once the buffer is full
 *   guest_nlclient listen-port PORTID SECONDS
 *       binds a netlink socket to PORTID without registering and prints how many
 *       messages arrive in SECONDS
 *   guest_nlclient log FILE
 *       decodes the agent's raw message log, records of {u32 0, u32 length, payload}, into
 *       the lines of "record" (with id and seq 0); "bad record ..." for a broken record
 *
 * The registration request: command 1, version 0, attribute 1 holding the 32-byte text
 * "Register message from userspace" with its NUL, sequence 60. The envelope of every kernel
 * message: the family's type, command 1, version 1, then exactly attributes 3 (u64 message
 * id), 4 (u32 length) and 5 (the payload of that length). Ids are unique but, sent from
 * several CPUs at once, need not arrive in order.
 *
 * Built statically so the guest needs no C library.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define FAMILY_NAME "VELDMARK_NL"
#define REGISTRATION_TEXT "Register message from userspace"
#define REPLY_TEXT "Hello World from kernel space"
#define REGISTRATION_SEQUENCE 60
#define BUFFER_SIZE (1 << 16)
#define RECEIVE_BUFFER (16 << 20)

static uint8_t g_Buffer[BUFFER_SIZE];

static uint16_t Le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static uint32_t Le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t Le64(const uint8_t *p)
{
    return (uint64_t)Le32(p) | (uint64_t)Le32(p + 4) << 32;
}

static size_t Align4(size_t length)
{
    return (length + 3) & ~(size_t)3;
}

/* A bound socket with a 16 MiB receive buffer, or the smallest one when `small`. */
static int OpenSocket(uint32_t portId, int small)
{
    struct sockaddr_nl address = {.nl_family = AF_NETLINK, .nl_pid = portId};
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    int size = small ? 1 : RECEIVE_BUFFER;

    if (fd < 0 || bind(fd, (struct sockaddr *)&address, sizeof(address)) != 0) {
        printf("error %d\n", -errno);
        exit(1);
    }
    setsockopt(fd, SOL_SOCKET, small ? SO_RCVBUF : SO_RCVBUFFORCE, &size, sizeof(size));
    return fd;
}

/* Sends a request: netlink header, generic header, one attribute. */
static int Request(int fd, uint16_t type, uint32_t sequence, uint8_t command, uint8_t version,
                   uint16_t attribute, const void *data, size_t length)
{
    uint8_t message[128] = {0};
    struct nlmsghdr *header = (struct nlmsghdr *)message;
    struct genlmsghdr *generic = (struct genlmsghdr *)(message + NLMSG_HDRLEN);
    struct nlattr *attr = (struct nlattr *)(message + NLMSG_HDRLEN + GENL_HDRLEN);
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};

    attr->nla_type = attribute;
    attr->nla_len = (uint16_t)(NLA_HDRLEN + length);
    memcpy((uint8_t *)attr + NLA_HDRLEN, data, length);
    header->nlmsg_len = (uint32_t)(NLMSG_HDRLEN + GENL_HDRLEN + Align4(attr->nla_len));
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST;
    header->nlmsg_seq = sequence;
    header->nlmsg_pid = (uint32_t)getpid();
    generic->cmd = command;
    generic->version = version;
    return sendto(fd, message, header->nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof(kernel)) ==
                   (ssize_t)header->nlmsg_len
               ? 0
               : -1;
}

/* One received message into g_Buffer: its length, or -errno (an NLMSG_ERROR gives its error). */
static long Receive(int fd)
{
    ssize_t received = recv(fd, g_Buffer, sizeof(g_Buffer), 0);
    struct nlmsghdr *header = (struct nlmsghdr *)g_Buffer;

    if (received < 0)
        return -errno;
    if (received < NLMSG_HDRLEN || header->nlmsg_len > received)
        return -EBADMSG;
    if (header->nlmsg_type == NLMSG_ERROR) {
        struct nlmsgerr *error = NLMSG_DATA(header);
        return error->error ? error->error : -EBADMSG;
    }
    return received;
}

struct Family {
    uint16_t Id;
    uint32_t Version, HeaderSize, MaxAttribute;
    char Ops[256];
};

static int ResolveFamily(int fd, struct Family *family)
{
    long received;
    size_t offset;

    memset(family, 0, sizeof(*family));
    if (Request(fd, GENL_ID_CTRL, 1, CTRL_CMD_GETFAMILY, 1, CTRL_ATTR_FAMILY_NAME, FAMILY_NAME,
                sizeof(FAMILY_NAME)) != 0)
        return -errno;
    received = Receive(fd);
    if (received < 0)
        return (int)received;
    for (offset = NLMSG_HDRLEN + GENL_HDRLEN; offset + NLA_HDRLEN <= (size_t)received;) {
        const struct nlattr *attr = (const struct nlattr *)(g_Buffer + offset);
        const uint8_t *value = g_Buffer + offset + NLA_HDRLEN;

        if (attr->nla_len < NLA_HDRLEN)
            break;
        switch (attr->nla_type & NLA_TYPE_MASK) {
        case CTRL_ATTR_FAMILY_ID:
            family->Id = Le16(value);
            break;
        case CTRL_ATTR_VERSION:
            family->Version = Le32(value);
            break;
        case CTRL_ATTR_HDRSIZE:
            family->HeaderSize = Le32(value);
            break;
        case CTRL_ATTR_MAXATTR:
            family->MaxAttribute = Le32(value);
            break;
        case CTRL_ATTR_OPS: {
            /* Nested: one nest per operation holding its id and flags. */
            size_t inner = NLA_HDRLEN, used = 0;
            while (inner + NLA_HDRLEN <= attr->nla_len) {
                const struct nlattr *op = (const struct nlattr *)((const uint8_t *)attr + inner);
                uint32_t id = 0, flags = 0;
                size_t field = NLA_HDRLEN;
                while (field + NLA_HDRLEN <= op->nla_len) {
                    const struct nlattr *f = (const struct nlattr *)((const uint8_t *)op + field);
                    if (f->nla_type == CTRL_ATTR_OP_ID)
                        id = Le32((const uint8_t *)f + NLA_HDRLEN);
                    if (f->nla_type == CTRL_ATTR_OP_FLAGS)
                        flags = Le32((const uint8_t *)f + NLA_HDRLEN);
                    field += Align4(f->nla_len);
                }
                used += (size_t)snprintf(family->Ops + used, sizeof(family->Ops) - used, "%s%u:%u",
                                         used ? "," : "", id, flags);
                inner += Align4(op->nla_len);
            }
            break;
        }
        }
        offset += Align4(attr->nla_len);
    }
    return family->Id ? 0 : -ENOENT;
}

/* The registration and its reply, checked byte for byte: 0, -errno, or 1 for a bad reply. */
static int Register(int fd, const struct Family *family, char *why, size_t whySize)
{
    static const char text[32] = REGISTRATION_TEXT;
    static const char reply[] = REPLY_TEXT;
    struct nlmsghdr *header = (struct nlmsghdr *)g_Buffer;
    const uint8_t *generic = g_Buffer + NLMSG_HDRLEN;
    const uint8_t *code = generic + GENL_HDRLEN;
    const uint8_t *greeting = code + 12;
    long received;

    if (Request(fd, family->Id, REGISTRATION_SEQUENCE, 1, 0, 1, text, sizeof(text)) != 0)
        return -errno;
    received = Receive(fd);
    if (received < 0)
        return (int)received;
    /* header 16 + generic 4 + code (4 + 8) + greeting (4 + 30, padded to 36) */
    if (received != 16 + 4 + 12 + 36 || header->nlmsg_len != received)
        snprintf(why, whySize, "reply length %ld", received);
    else if (header->nlmsg_type != family->Id || header->nlmsg_seq != REGISTRATION_SEQUENCE + 1)
        snprintf(why, whySize, "reply type %u seq %u", header->nlmsg_type, header->nlmsg_seq);
    else if (generic[0] != 1 || generic[1] != 1)
        snprintf(why, whySize, "reply command %u version %u", generic[0], generic[1]);
    else if (Le16(code) != 12 || Le16(code + 2) != 1 || Le64(code + 4) != 0)
        snprintf(why, whySize, "reply code attribute");
    else if (Le16(greeting) != 4 + sizeof(reply) || Le16(greeting + 2) != 2 ||
             memcmp(greeting + 4, reply, sizeof(reply)) != 0)
        snprintf(why, whySize, "reply text attribute");
    else
        return 0;
    return 1;
}

static int Connect(struct Family *family, int *fdOut, int small)
{
    char why[128];
    int fd = OpenSocket(0, small), result;

    result = ResolveFamily(fd, family);
    if (result == 0)
        result = Register(fd, family, why, sizeof(why));
    if (result < 0) {
        printf("error %d\n", result);
        return 1;
    }
    if (result > 0) {
        printf("bad %s\n", why);
        return 1;
    }
    *fdOut = fd;
    return 0;
}

static void PrintHex(FILE *out, const uint8_t *bytes, size_t length)
{
    size_t i;

    for (i = 0; i < length; i++)
        fprintf(out, "%02x", bytes[i]);
}

/* Prints a text of `length` bytes (NUL included) at `p`; -1 when it is no such text. */
static int PrintText(FILE *out, const char *name, const uint8_t *p, uint64_t length)
{
    if (length == 0 || p[length - 1] != '\0' || strlen((const char *)p) + 1 != length)
        return -1;
    fprintf(out, " %s=%s", name, (const char *)p);
    return 0;
}

static void DecodePayload(FILE *out, uint64_t id, uint32_t sequence, const uint8_t *p, uint32_t length)
{
    uint32_t type = length >= 4 ? Le32(p) : 0;

    if (type == 2) {
        if (length != 20) {
            fprintf(out, "bad exit length %u\n", length);
            return;
        }
        fprintf(out, "exit id=%llu seq=%u execid=%u tgid=%u time=%llu hex=", (unsigned long long)id, sequence,
                Le32(p + 12), Le32(p + 16), (unsigned long long)Le64(p + 4));
    } else if (type == 1 || type == 5) {
        uint64_t path, args, env, tty;

        if (length < 148) {
            fprintf(out, "bad exec length %u\n", length);
            return;
        }
        path = Le64(p + 52), args = Le64(p + 60), env = Le64(p + 68), tty = Le64(p + 76);
        if (148 + path + args + env + tty != length || Le32(p + 144) != 0) {
            fprintf(out, "bad exec lengths %u\n", length);
            return;
        }
        fprintf(out,
                "exec id=%llu type=%u execid=%u parent=%u pgrp=%u root=%u tgid=%u ptgid=%u reason=%u uid=%u",
                (unsigned long long)id, type, Le32(p + 36), Le32(p + 40), Le32(p + 44), Le32(p + 48),
                Le32(p + 84), Le32(p + 88), Le32(p + 92), Le32(p + 4));
        if (PrintText(out, "path", p + 148, path) || args == 0 || p[148 + path + args - 1] != '\0') {
            fprintf(out, "\nbad exec texts\n");
            return;
        }
        fprintf(out, " args=%s env=%llu", (const char *)p + 148 + path, (unsigned long long)env);
        if (tty && PrintText(out, "tty", p + 148 + path + args + env, tty)) {
            fprintf(out, "\nbad exec tty\n");
            return;
        }
        fprintf(out, " hex=");
    } else if (type == 3 || type == 4) {
        if (length < 44 || 44 + Le64(p + 20) != length || Le32(p + 16) != 0) {
            fprintf(out, "bad file length %u\n", length);
            return;
        }
        fprintf(out, "file id=%llu type=%u execid=%u tgid=%u mode=%u uid=%u gid=%u", (unsigned long long)id,
                type, Le32(p + 12), Le32(p + 28), Le32(p + 32), Le32(p + 36), Le32(p + 40));
        if (PrintText(out, "path", p + 44, Le64(p + 20))) {
            fprintf(out, "\nbad file path\n");
            return;
        }
        fprintf(out, " hex=");
    } else {
        fprintf(out, "bad type %u\n", type);
        return;
    }
    PrintHex(out, p, length);
    fprintf(out, "\n");
}

/* Checks one kernel message's envelope and decodes its payload. */
static void DecodeMessage(FILE *out, const struct Family *family, long received)
{
    struct nlmsghdr *header = (struct nlmsghdr *)g_Buffer;
    const uint8_t *generic = g_Buffer + NLMSG_HDRLEN;
    const uint8_t *idAttr = generic + GENL_HDRLEN, *lengthAttr = idAttr + 12, *bufferAttr = lengthAttr + 8;
    uint64_t id;
    uint32_t length;

    if (header->nlmsg_type != family->Id || generic[0] != 1 || generic[1] != 1) {
        fprintf(out, "bad envelope type %u command %u version %u\n", header->nlmsg_type, generic[0],
                generic[1]);
        return;
    }
    if (header->nlmsg_len < 16 + 4 + 12 + 8 + 4 || Le16(idAttr) != 12 || Le16(idAttr + 2) != 3 ||
        Le16(lengthAttr) != 8 || Le16(lengthAttr + 2) != 4 || Le16(bufferAttr + 2) != 5) {
        fprintf(out, "bad envelope attributes\n");
        return;
    }
    id = Le64(idAttr + 4);
    length = Le32(lengthAttr + 4);
    if (Le16(bufferAttr) != 4 + length || header->nlmsg_len != 16 + 4 + 12 + 8 + Align4(4 + length) ||
        header->nlmsg_len != received) {
        fprintf(out, "bad envelope length %u attribute %u message %u\n", length, Le16(bufferAttr),
                header->nlmsg_len);
        return;
    }
    if (id == 0)
        fprintf(out, "bad id 0\n");
    DecodePayload(out, id, header->nlmsg_seq, bufferAttr + 4, length);
}

static int Exists(const char *path)
{
    struct stat status;

    return stat(path, &status) == 0;
}

/* Writes "registered PORTID" to FILE.ready, whole. */
static int AnnounceReady(int fd, const char *file)
{
    char ready[512], readyTemp[520];
    struct sockaddr_nl self;
    socklen_t selfLength = sizeof(self);
    FILE *note;

    getsockname(fd, (struct sockaddr *)&self, &selfLength);
    snprintf(ready, sizeof(ready), "%s.ready", file);
    snprintf(readyTemp, sizeof(readyTemp), "%s.tmp", ready);
    note = fopen(readyTemp, "w");
    if (!note)
        return -1;
    fprintf(note, "registered %u\n", self.nl_pid);
    fclose(note);
    return rename(readyTemp, ready);
}

static int Hold(const char *file)
{
    struct Family family;
    char stop[512];
    int fd;

    if (Connect(&family, &fd, 1) || AnnounceReady(fd, file))
        return 1;
    snprintf(stop, sizeof(stop), "%s.stop", file);
    while (!Exists(stop))
        usleep(50000);
    close(fd);
    return 0;
}

static int Record(const char *file)
{
    char stop[512];
    struct Family family;
    FILE *out;
    int fd;

    if (Connect(&family, &fd, 0))
        return 1;
    out = fopen(file, "a");
    snprintf(stop, sizeof(stop), "%s.stop", file);
    if (!out || AnnounceReady(fd, file))
        return 1;
    for (;;) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        long received;

        if (poll(&p, 1, 100) <= 0) {
            if (Exists(stop))
                break;
            continue;
        }
        received = Receive(fd);
        if (received < 0) {
            fprintf(out, "bad receive %ld\n", received);
            if (received == -ENOBUFS)
                continue;
            break;
        }
        DecodeMessage(out, &family, received);
        fflush(out);
    }
    fclose(out);
    close(fd);
    return 0;
}

static int ListenPort(uint32_t portId, int seconds)
{
    int fd = OpenSocket(portId, 0), count = 0;
    time_t end = time(NULL) + seconds;

    while (time(NULL) < end) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        if (poll(&p, 1, 100) > 0 && Receive(fd) > 0)
            count++;
    }
    printf("%d\n", count);
    return 0;
}

/* The agent's message log: each record's payload decoded as a received message's. */
static int DecodeLog(const char *file)
{
    FILE *in = fopen(file, "rb");
    uint8_t head[8];
    size_t got;

    if (in == NULL) {
        printf("bad record: cannot open %s\n", file);
        return 1;
    }
    while ((got = fread(head, 1, sizeof(head), in)) == sizeof(head)) {
        uint32_t length = Le32(head + 4);

        if (Le32(head) != 0 || length > sizeof(g_Buffer) || fread(g_Buffer, 1, length, in) != length) {
            printf("bad record marker %u length %u\n", Le32(head), length);
            fclose(in);
            return 1;
        }
        DecodePayload(stdout, 0, 0, g_Buffer, length);
    }
    fclose(in);
    if (got != 0) {
        printf("bad record: %zu trailing bytes\n", got);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    struct Family family;
    int fd;

    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 2 && strcmp(argv[1], "family") == 0) {
        int result = ResolveFamily(OpenSocket(0, 0), &family);
        if (result) {
            printf("error %d\n", result);
            return 1;
        }
        printf("id=%u version=%u hdrsize=%u maxattr=%u ops=%s\n", family.Id, family.Version,
               family.HeaderSize, family.MaxAttribute, family.Ops);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "register") == 0) {
        struct sockaddr_nl self;
        socklen_t length = sizeof(self);
        if (Connect(&family, &fd, 0))
            return 1;
        getsockname(fd, (struct sockaddr *)&self, &length);
        printf("registered %u\n", self.nl_pid);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "record") == 0)
        return Record(argv[2]);
    if (argc == 3 && strcmp(argv[1], "hold") == 0)
        return Hold(argv[2]);
    if (argc == 4 && strcmp(argv[1], "listen-port") == 0)
        return ListenPort((uint32_t)strtoul(argv[2], NULL, 10), atoi(argv[3]));
    if (argc == 3 && strcmp(argv[1], "log") == 0)
        return DecodeLog(argv[2]);
    fprintf(
        stderr,
        "usage: guest_nlclient family | register | record FILE | hold FILE | listen-port PORTID SECONDS | "
        "log FILE\n");
    return 2;
}

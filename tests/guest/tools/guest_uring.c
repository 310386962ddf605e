/*
 * guest_uring: a process that has the kernel start and end io_uring threads of its own (the
 * kernel makes them without the fork tracepoint), then does what a test asks of it. The
 * rings are set up with the raw system calls; the guest has no liburing.
 *
 *   guest_uring MODE exec PROGRAM [ARG...]
 *                        after MODE, execs PROGRAM; when the exec fails prints -errno
 *   guest_uring MODE exec-as-thread-ends PROGRAM [ARG...]
 *                        the same, with a second thread, started before MODE, that ends while
 *                        the exec is checked: once the process has read 1 MiB more (the
 *                        check hashing the image); prints "thread-ended" too when it did
 *   guest_uring MODE wait FILE
 *                        after MODE, writes its pid to FILE and waits to be killed (60 s)
 *
 * MODE: "sqpoll"  a ring with a kernel polling thread runs a no-op; closing the ring ends
 *                 the thread
 *       "workers" a thread sets up a ring and has no-ops run by the kernel's io-wq workers
 *                 (forced asynchronous), then ends, which ends its workers
 * Either way, the program goes on once the process has no thread left but its own.
 *
 * Built statically so the guest needs no C library.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define WORKER_REQUESTS 4
#define HASHING_BYTES (1 << 20)

struct Ring {
    int Fd;
    struct io_uring_params Params;
    void *Sq, *Cq;
    struct io_uring_sqe *Sqes;
    size_t SqSize, CqSize, SqesSize;
};

static void Fail(const char *what)
{
    printf("failed %s %d\n", what, -errno);
    fflush(stdout);
    exit(1);
}

static void SetUp(struct Ring *ring, unsigned flags)
{
    memset(ring, 0, sizeof(*ring));
    ring->Params.flags = flags;
    ring->Params.sq_thread_idle = 10;
    ring->Fd = (int)syscall(__NR_io_uring_setup, 8, &ring->Params);
    if (ring->Fd < 0)
        Fail("io_uring_setup");
    ring->SqSize = ring->Params.sq_off.array + ring->Params.sq_entries * sizeof(uint32_t);
    ring->CqSize = ring->Params.cq_off.cqes + ring->Params.cq_entries * sizeof(struct io_uring_cqe);
    ring->SqesSize = ring->Params.sq_entries * sizeof(struct io_uring_sqe);
    ring->Sq = mmap(NULL, ring->SqSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring->Fd,
                    IORING_OFF_SQ_RING);
    ring->Cq = mmap(NULL, ring->CqSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring->Fd,
                    IORING_OFF_CQ_RING);
    ring->Sqes = mmap(NULL, ring->SqesSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring->Fd,
                      IORING_OFF_SQES);
    if (ring->Sq == MAP_FAILED || ring->Cq == MAP_FAILED || ring->Sqes == MAP_FAILED)
        Fail("mmap");
}

static unsigned *SqField(struct Ring *ring, uint32_t offset)
{
    return (unsigned *)((char *)ring->Sq + offset);
}

static unsigned *CqField(struct Ring *ring, uint32_t offset)
{
    return (unsigned *)((char *)ring->Cq + offset);
}

/* Queues `count` no-ops with `sqeFlags`, submits them and waits for their completions. */
static void RunNops(struct Ring *ring, unsigned count, unsigned sqeFlags)
{
    unsigned tail = __atomic_load_n(SqField(ring, ring->Params.sq_off.tail), __ATOMIC_ACQUIRE);
    unsigned mask = *SqField(ring, ring->Params.sq_off.ring_mask);
    unsigned *array = SqField(ring, ring->Params.sq_off.array);
    unsigned enterFlags = IORING_ENTER_GETEVENTS;
    unsigned i, head;

    for (i = 0; i < count; i++, tail++) {
        struct io_uring_sqe *sqe = &ring->Sqes[tail & mask];

        memset(sqe, 0, sizeof(*sqe));
        sqe->opcode = IORING_OP_NOP;
        sqe->flags = (uint8_t)sqeFlags;
        sqe->user_data = i;
        array[tail & mask] = tail & mask;
    }
    __atomic_store_n(SqField(ring, ring->Params.sq_off.tail), tail, __ATOMIC_RELEASE);
    if (ring->Params.flags & IORING_SETUP_SQPOLL)
        enterFlags |= IORING_ENTER_SQ_WAKEUP;
    if (syscall(__NR_io_uring_enter, ring->Fd, (ring->Params.flags & IORING_SETUP_SQPOLL) ? 0 : count, count,
                enterFlags, NULL, 0) < 0)
        Fail("io_uring_enter");
    head = *CqField(ring, ring->Params.cq_off.head);
    for (i = 0; i < 2000; i++) {
        if (__atomic_load_n(CqField(ring, ring->Params.cq_off.tail), __ATOMIC_ACQUIRE) - head >= count)
            break;
        usleep(5000);
    }
    __atomic_store_n(CqField(ring, ring->Params.cq_off.head), head + count, __ATOMIC_RELEASE);
}

static void TearDown(struct Ring *ring)
{
    munmap(ring->Sq, ring->SqSize);
    munmap(ring->Cq, ring->CqSize);
    munmap(ring->Sqes, ring->SqesSize);
    close(ring->Fd);
}

static void *WorkerRing(void *unused)
{
    struct Ring ring;

    SetUp(&ring, 0);
    RunNops(&ring, WORKER_REQUESTS, IOSQE_ASYNC);
    TearDown(&ring);
    return unused;
}

static int Threads(void)
{
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    int threads = -1;

    while (status && fgets(line, sizeof(line), status))
        if (sscanf(line, "Threads: %d", &threads) == 1)
            break;
    if (status)
        fclose(status);
    return threads;
}

/* Waits until the process has `count` threads (10 s at most). */
static void WaitForThreads(int count)
{
    int i;

    for (i = 0; i < 2000 && Threads() != count; i++)
        usleep(5000);
    if (Threads() != count)
        Fail("threads");
}

static void RunMode(const char *mode, int ownThreads)
{
    if (strcmp(mode, "sqpoll") == 0) {
        struct Ring ring;

        SetUp(&ring, IORING_SETUP_SQPOLL);
        RunNops(&ring, 1, 0);
        TearDown(&ring);
    } else if (strcmp(mode, "workers") == 0) {
        pthread_t thread;

        if (pthread_create(&thread, NULL, WorkerRing, NULL) != 0 || pthread_join(thread, NULL) != 0)
            Fail("thread");
    } else {
        errno = EINVAL;
        Fail("mode");
    }
    WaitForThreads(ownThreads);
}

/* Bytes the process has read, system calls and the kernel's own reads for it alike. */
static long long ReadBytes(void)
{
    FILE *io = fopen("/proc/self/io", "r");
    long long bytes = -1;

    if (io) {
        if (fscanf(io, "rchar: %lld", &bytes) != 1)
            bytes = -1;
        fclose(io);
    }
    return bytes;
}

static long long s_ReadBefore;
static volatile int s_ThreadEnded;

/* Ends once the exec check reads the image (30 s at most). */
static void *EndWhileChecked(void *unused)
{
    int i;

    for (i = 0; i < 30000; i++) {
        if (__atomic_load_n(&s_ReadBefore, __ATOMIC_ACQUIRE) > 0 &&
            ReadBytes() - s_ReadBefore >= HASHING_BYTES) {
            s_ThreadEnded = 1;
            break;
        }
        usleep(1000);
    }
    return unused;
}

static int Exec(char **program, int threadEnds)
{
    if (threadEnds)
        __atomic_store_n(&s_ReadBefore, ReadBytes(), __ATOMIC_RELEASE);
    execv(program[0], program);
    printf("%d\n", -errno);
    if (threadEnds && s_ThreadEnded)
        printf("thread-ended\n");
    return 0;
}

static int Wait(const char *file)
{
    FILE *out = fopen(file, "w");

    if (!out)
        Fail("open");
    fprintf(out, "%d\n", (int)getpid());
    fclose(out);
    sleep(60);
    return 1;
}

int main(int argc, char **argv)
{
    pthread_t second;
    int threadEnds = argc >= 4 && strcmp(argv[2], "exec-as-thread-ends") == 0;

    if (argc < 4 || (!threadEnds && strcmp(argv[2], "exec") != 0 && strcmp(argv[2], "wait") != 0)) {
        fprintf(stderr, "usage: guest_uring sqpoll|workers exec|exec-as-thread-ends PROGRAM [ARG...]\n"
                        "       guest_uring sqpoll|workers wait FILE\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    if (threadEnds && pthread_create(&second, NULL, EndWhileChecked, NULL) != 0)
        Fail("thread");
    RunMode(argv[1], threadEnds ? 2 : 1);
    if (strcmp(argv[2], "wait") == 0)
        return Wait(argv[3]);
    return Exec(argv + 3, threadEnds);
}

/*
 * guest_syscall_bench: the cost of the system calls every process makes all the time, as the
 * security hooks they pass add to it. THREADS threads each open and close FILE (a cached
 * file), then each read it from its start, OPS times, side by side.
 *
 *   guest_syscall_bench FILE THREADS OPS
 *                        prints "open_close_ns N read_ns M": the wall-clock nanoseconds one
 *                        thread spent per operation while all ran
 *
 * Built statically so the guest needs no C library.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define MAX_THREADS 64

static const char *s_File;
static long s_Ops;
static pthread_barrier_t s_Start;

static void *OpenClose(void *failed)
{
    long i;

    pthread_barrier_wait(&s_Start);
    for (i = 0; i < s_Ops; i++) {
        int fd = open(s_File, O_RDONLY);

        if (fd < 0 || close(fd) != 0)
            *(int *)failed = 1;
    }
    return NULL;
}

static void *Read(void *failed)
{
    char buffer[512];
    int fd = open(s_File, O_RDONLY);
    long i;

    pthread_barrier_wait(&s_Start);
    for (i = 0; i < s_Ops; i++) {
        if (pread(fd, buffer, sizeof(buffer), 0) <= 0)
            *(int *)failed = 1;
    }
    close(fd);
    return NULL;
}

/* Nanoseconds per operation of one thread while `threads` ran `body`; -1 on a failure. */
static long long Measure(void *(*body)(void *), int threads)
{
    pthread_t ids[MAX_THREADS];
    int failed = 0, i;
    struct timespec start, end;

    pthread_barrier_init(&s_Start, NULL, (unsigned)threads + 1);
    for (i = 0; i < threads; i++)
        if (pthread_create(&ids[i], NULL, body, &failed) != 0)
            return -1;
    pthread_barrier_wait(&s_Start);
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (i = 0; i < threads; i++)
        pthread_join(ids[i], NULL);
    clock_gettime(CLOCK_MONOTONIC, &end);
    pthread_barrier_destroy(&s_Start);
    if (failed)
        return -1;
    return ((long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec)) / s_Ops;
}

int main(int argc, char **argv)
{
    int threads;

    if (argc != 4 || (threads = atoi(argv[2])) < 1 || threads > MAX_THREADS || (s_Ops = atol(argv[3])) < 1) {
        fprintf(stderr, "usage: guest_syscall_bench FILE THREADS OPS\n");
        return 2;
    }
    s_File = argv[1];
    printf("open_close_ns %lld ", Measure(OpenClose, threads));
    printf("read_ns %lld\n", Measure(Read, threads));
    return 0;
}

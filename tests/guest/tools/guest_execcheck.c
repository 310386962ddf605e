/*
 * guest_execcheck: execs that put the exec check's verdict to the test where it could fail
 * open: while the module is being unbound, on a file system whose image hash cache is full,
 * and after a file changed within one tick of the clock.
 *
 *   guest_execcheck watch PROGRAM STATE STOP
 *                        runs "PROGRAM noop" over and over until the file STOP exists; after
 *                        every run that succeeded reads the first byte of STATE (the pinned
 *                        module's `enable`); prints "ran R refused F unbinding U", U counting
 *                        the runs after which STATE did not read 0 (not unbound yet)
 *   guest_execcheck fill DIR COUNT
 *                        creates COUNT files DIR/image-N, each an ELF signature and its own
 *                        number (no loadable image), and execs each once; prints how many
 *                        execs failed with ENOEXEC (checked, allowed, not loadable)
 *   guest_execcheck rewrite TARGET FIRST SECOND TRIES
 *                        writes FIRST's bytes into TARGET and execs it, then writes SECOND's
 *                        (another size) and, when neither the change nor the modification
 *                        time of TARGET moved (the same tick of the clock), execs it again and
 *                        prints that exec's -errno; tries TRIES times, else prints "no-tick"
 *
 * Built statically so the guest needs no C library.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int Exists(const char *path)
{
    struct stat status;

    return stat(path, &status) == 0;
}

/* "PROGRAM noop" in a child: 1 when it ran and exited 0. */
static int Ran(const char *program)
{
    char *arguments[] = {(char *)program, "noop", NULL};
    int status;
    pid_t child = fork();

    if (child == 0) {
        execv(program, arguments);
        _exit(127);
    }
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static int WatchCommand(const char *program, const char *state, const char *stop)
{
    int ran = 0, refused = 0, unbinding = 0;

    while (!Exists(stop)) {
        char first = 0;
        int fd;

        if (!Ran(program)) {
            refused++;
            continue;
        }
        ran++;
        fd = open(state, O_RDONLY);
        if (fd < 0 || read(fd, &first, 1) != 1 || first != '0')
            unbinding++;
        if (fd >= 0)
            close(fd);
    }
    printf("ran %d refused %d unbinding %d\n", ran, refused, unbinding);
    return 0;
}

/* One exec of a file that is no loadable image: -errno. */
static int Exec(const char *path)
{
    char *arguments[] = {(char *)path, NULL};

    execv(path, arguments);
    return -errno;
}

static int FillCommand(const char *directory, int count)
{
    int checked = 0, i;

    for (i = 0; i < count; i++) {
        char path[256], content[64];
        int fd, length = snprintf(content, sizeof(content), "\177ELF image %d\n", i);

        snprintf(path, sizeof(path), "%s/image-%d", directory, i);
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
        if (fd < 0 || write(fd, content, (size_t)length) != length || close(fd) != 0)
            return 1;
        checked += Exec(path) == -ENOEXEC;
    }
    printf("%d\n", checked);
    return 0;
}

/* Writes the bytes of `from` into `target` (closed again, so that it can be exec'd). */
static int Rewrite(const char *target, const char *from, struct stat *after)
{
    char bytes[4096];
    ssize_t length;
    int in = open(from, O_RDONLY), out;

    if (in < 0)
        return -1;
    length = read(in, bytes, sizeof(bytes));
    close(in);
    out = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (length <= 0 || out < 0 || write(out, bytes, (size_t)length) != length) {
        if (out >= 0)
            close(out);
        return -1;
    }
    close(out);
    return stat(target, after);
}

static int SameTimes(const struct stat *a, const struct stat *b)
{
    return a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec;
}

static int RewriteCommand(const char *target, const char *first, const char *second, int tries)
{
    int i;

    for (i = 0; i < tries; i++) {
        struct stat before, after;

        if (Rewrite(target, first, &before) != 0)
            return 1;
        Exec(target);
        if (Rewrite(target, second, &after) != 0)
            return 1;
        if (SameTimes(&before, &after)) {
            printf("%d\n", Exec(target));
            return 0;
        }
    }
    printf("no-tick\n");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "watch") == 0)
        return WatchCommand(argv[2], argv[3], argv[4]);
    if (argc == 4 && strcmp(argv[1], "fill") == 0)
        return FillCommand(argv[2], atoi(argv[3]));
    if (argc == 6 && strcmp(argv[1], "rewrite") == 0)
        return RewriteCommand(argv[2], argv[3], argv[4], atoi(argv[5]));
    fprintf(stderr, "usage: guest_execcheck watch|fill|rewrite ARG... (see the source)\n");
    return 2;
}

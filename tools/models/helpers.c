/* Finding and running the build steps' programs. Their chatter (whisper-
 * quantize logs every tensor) is read off a pipe and dropped; only the last
 * line is kept, which is where both say why they failed. */
#include "helpers.h"

#include "../common/program_prefix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TARNOVOX_MODELS_BINDIR
#define TARNOVOX_MODELS_BINDIR "bin"
#endif
#ifndef TARNOVOX_MODELS_DATADIR
#define TARNOVOX_MODELS_DATADIR "share"
#endif
#ifndef TARNOVOX_MODELS_SOURCE_CONVERTER
#define TARNOVOX_MODELS_SOURCE_CONVERTER ""
#endif

#define CONVERTER_NAME "whisper-hf-to-ggml.py"

extern char **environ;

const char *helper_python(void)
{
    const char *py = getenv("TARNOVOX_PYTHON");
    return py && py[0] ? py : "python3";
}

static int is_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int helper_converter(char *path, size_t cap)
{
    char prefix[PATH_MAX], found[PATH_MAX + 64];
    if (program_prefix(TARNOVOX_MODELS_BINDIR, prefix, sizeof prefix) == 0)
        snprintf(found, sizeof found, "%s/%s/tarnovox/" CONVERTER_NAME, prefix,
                 TARNOVOX_MODELS_DATADIR);
    else
        snprintf(found, sizeof found, "%s", TARNOVOX_MODELS_SOURCE_CONVERTER);
    snprintf(path, cap, "%s", found);
    return found[0] && is_file(found) && strlen(found) < cap ? 0 : -1;
}

int helper_on_path(const char *prog, char *path, size_t cap)
{
    const char *list = getenv("PATH");
    if (!list)
        return -1;
    for (const char *dir = list;; dir++) {
        const char *end = strchr(dir, ':');
        size_t len = end ? (size_t)(end - dir) : strlen(dir);
        /* an empty entry is the current folder */
        if ((size_t)snprintf(path, cap, "%.*s%s%s", (int)len, len ? dir : ".", "/", prog) <
                cap &&
            is_file(path) && access(path, X_OK) == 0)
            return 0;
        if (!end)
            break;
        dir = end;
    }
    return -1;
}

/* Keeps the last non-empty line of what comes through fd. */
static void read_last_line(int fd, char *last, size_t cap)
{
    char line[1024], buf[4096];
    size_t used = 0;
    last[0] = '\0';
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            if (c == '\n' || c == '\r') {
                if (used) {
                    snprintf(last, cap, "%.*s", (int)used, line);
                    used = 0;
                }
            } else if (used < sizeof line) {
                line[used++] = c;
            }
        }
    }
    if (used)
        snprintf(last, cap, "%.*s", (int)used, line);
}

int helper_run(char *const argv[], char *last, size_t cap)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        errno = rc;
        return -1;
    }
    read_last_line(fds[0], last, cap);
    close(fds[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

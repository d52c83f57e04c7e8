/*
 * Starts further copies of the running executable and exchanges newline-ended text with them over
 * two pipes each. spawn_self puts the pid and the parent's pipe ends into child_process, which the
 * other child_ functions then work on. child_wait ends the exchange by closing both ends, so
 * output still in the pipe has to be read before it. parent_line and parent_say are the child's
 * side, on its own stdin and stdout.
 */
#include "child_process.h"
#include "process_stats.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <iostream>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

bool spawn_self(const std::vector<std::string> &args, child_process &c, std::string &err)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        err = "cannot read /proc/self/exe";
        return false;
    }
    exe[n] = 0;
    int in[2], out[2];
    /* O_CLOEXEC: a child must not inherit the pipes of its siblings, or
     * closing a sibling's stdin would never reach that sibling as EOF. */
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        err = std::string("pipe: ") + strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptors made by dup2 do not carry close-on-exec, so 0 and 1 survive the exec while the
    // original pipe ends close in the child.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&c.pid, exe, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends whether or not the spawn worked; if it kept out[1], read
    // would never report end of file after the child exits.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        err = std::string("posix_spawn: ") + strerror(rc);
        return false;
    }
    c.to_child = in[1];
    c.from_child = out[0];
    return true;
}

bool child_line(child_process &c, std::string &line, int64_t deadline_us)
{
    // Buffered lines come first, even past the deadline. Less than 1 ms left divides to 0 and
    // counts as expired. A read that brings two and a half lines returns the first and leaves the
    // rest in pending.
    for (;;) {
        size_t nl = c.pending.find('\n');
        if (nl != std::string::npos) {
            line = c.pending.substr(0, nl);
            c.pending.erase(0, nl + 1);
            return true;
        }
        int64_t left_ms = (deadline_us - mono_us()) / 1000;
        if (left_ms <= 0 || c.from_child < 0)
            return false;
        struct pollfd p = {c.from_child, POLLIN, 0};
        int r = poll(&p, 1, (int)std::min<int64_t>(left_ms, 1000));
        if (r < 0 && errno != EINTR)
            return false;
        if (r <= 0)
            continue;
        char buf[4096];
        ssize_t got = read(c.from_child, buf, sizeof buf);
        if (got <= 0)
            return false;
        c.pending.append(buf, (size_t)got);
    }
}

bool child_send(child_process &c, const std::string &text)
{
    // A write to a pipe may take only part of the text, so off advances by what was accepted.
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(c.to_child, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

void child_close_input(child_process &c)
{
    if (c.to_child >= 0)
        close(c.to_child);
    c.to_child = -1;
}

bool child_wait(child_process &c, int64_t deadline_us)
{
    child_close_input(c);
    while (!c.exited) {
        pid_t r = waitpid(c.pid, &c.status, WNOHANG);
        if (r == c.pid) {
            c.exited = true;
            break;
        }
        if (mono_us() >= deadline_us) {
            fprintf(stderr, "streams-bench: child %d did not finish in time; killing it\n",
                    (int)c.pid);
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &c.status, 0);
            c.exited = true;
            // A status of -1 keeps a killed child from passing the zero test at the end.
            c.status = -1;
            break;
        }
        sleep_for_us(20000);
    }
    if (c.from_child >= 0)
        close(c.from_child);
    c.from_child = -1;
    return c.status == 0;
}

bool parent_line(std::string &line)
{
    return (bool)std::getline(std::cin, line);
}

void parent_say(const std::string &line)
{
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

/* Children of streams-bench: this program run again with other arguments,
 * talking to the parent in lines over its stdin and stdout, so the parent
 * can hold many processes at one point of their work and measure them
 * there. */
#ifndef BENCH_CHILD_PROCESS_H
#define BENCH_CHILD_PROCESS_H

#include <stdint.h>
#include <string>
#include <sys/types.h>
#include <vector>

struct child_process {
    pid_t pid = -1;
    int to_child = -1;    /* its stdin */
    int from_child = -1;  /* its stdout */
    std::string pending;  /* read but not yet a whole line */
    bool exited = false;
    int status = 0;
};

/* Runs /proc/self/exe with args (args[0] is its name), stdin and stdout on
 * pipes, stderr shared with this process. */
bool spawn_self(const std::vector<std::string> &args, child_process &c, std::string &err);

/* The next line from the child without its newline; false at end of file
 * or when deadline_us (mono_us) passes. */
bool child_line(child_process &c, std::string &line, int64_t deadline_us);

/* Writes text to the child's stdin. */
bool child_send(child_process &c, const std::string &text);

/* Closes the child's stdin, which the children take as "finish now". */
void child_close_input(child_process &c);

/* Waits for the child to exit until deadline_us; then kills it (this
 * child only, by its pid) and reaps it. Returns true when it exited by
 * itself with status 0. */
bool child_wait(child_process &c, int64_t deadline_us);

/* In a child: the next line of stdin, false at end of file. */
bool parent_line(std::string &line);

/* In a child: one line to the parent, flushed at once. */
void parent_say(const std::string &line);

#endif

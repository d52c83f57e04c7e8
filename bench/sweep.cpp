/* A child process per setting keeps each row's CPU time and peak resident
 * memory its own: getrusage and ru_maxrss cover the whole process, and a
 * run in the same process would inherit the peak of the runs before it.
 * The parent loads no model, so forking it is safe. */
#include "sweep.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<eval_request> sweep_requests(const eval_request &base)
{
    eval_request d = base;
    d.step_ms = 500;
    d.gate = "silero";
    d.threads = 2;
    d.plot_path.clear();
    std::vector<eval_request> out;
    out.push_back(d);
    for (int step : {250, 1000}) {
        eval_request r = d;
        r.step_ms = step;
        out.push_back(r);
    }
    for (const char *gate : {"energy", "off"}) {
        eval_request r = d;
        r.gate = gate;
        out.push_back(r);
    }
    for (int threads : {1, 4}) {
        eval_request r = d;
        r.threads = threads;
        out.push_back(r);
    }
    return out;
}

static std::string read_whole(FILE *f)
{
    std::string s;
    char buf[8192];
    size_t n;
    rewind(f);
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

/* The child writes its JSON into an unnamed temporary file that the parent
 * reads back once the child has exited. */
static std::string run_in_child(const eval_request &req, const report_context &ctx)
{
    FILE *tmp = tmpfile();
    if (!tmp)
        return "";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        std::string json = evaluate(req, ctx);
        fputs(json.c_str(), tmp);
        fflush(tmp);
        _exit(json.empty() ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fprintf(stderr, "stream-eval: sweep setting step %d gate %s threads %d failed\n",
                req.step_ms, req.gate.c_str(), req.threads);
        fclose(tmp);
        return "";
    }
    std::string json = read_whole(tmp);
    fclose(tmp);
    return json;
}

std::vector<std::string> run_sweep(const std::vector<eval_request> &reqs,
                                   const report_context &ctx)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < reqs.size(); i++) {
        fprintf(stdout, "\n-- sweep %zu of %zu: step %d ms, gate %s, %d threads\n", i + 1,
                reqs.size(), reqs[i].step_ms, reqs[i].gate.c_str(), reqs[i].threads);
        std::string json = run_in_child(reqs[i], ctx);
        if (!json.empty())
            out.push_back(json);
    }
    return out;
}

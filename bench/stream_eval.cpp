/* stream-eval: plays a recording to the library through its public
 * interface and reports accuracy, latency, cost and audio loss against an
 * offline decode of the same file. See README.md for the figures. */
#include "evaluate.h"
#include "summary.h"
#include "sweep.h"
#include "wav.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Turns the command line into one evaluation request and runs it in one of three ways: a table
// over earlier run files, a sweep of settings, or a single evaluation. The parser fills one
// options object, which the chosen path reads together with a report context taken once at
// startup. Both measuring paths need TARNOVOX_LANGUAGE in the environment first, so main sets it
// just before them. Bad usage exits with 2, a failed run or write with 1.
static const char USAGE[] =
    "usage: stream-eval [options] FILE.wav\n"
    "       stream-eval --summarize [--json OUT] RUN.json...\n"
    "  --ref FILE       reference text (default: the offline transcript)\n"
    "  --model FILE     whisper.cpp model (default: " BENCH_DEFAULT_MODEL ")\n"
    "  --virtual        write as fast as the decoder takes the audio (no latency figures)\n"
    "  --step MS        decode step (500)      --length MS   utterance bound (5000)\n"
    "  --gate G         silero, energy or off (default: as the environment says)\n"
    "  --threads N      decode threads (default: TARNOVOX_THREADS, else the library's)\n"
    "  --language L     sets TARNOVOX_LANGUAGE when it is unset (default en)\n"
    "  --tail MS        silence written after the file (2000)\n"
    "  --max-lag MS     virtual clock: largest backlog allowed (1000)\n"
    "  --json FILE      the JSON object to FILE (default: stdout, after the table)\n"
    "  --plot FILE.svg  timeline picture of the stream\n"
    "  --sweep          step 250/500/1000, gate silero/energy/off, threads 1/2/4,\n"
    "                   one axis at a time around step 500, silero, 2 threads\n";

struct options {
    eval_request req;
    std::string json_path;
    std::string language = "en";
    bool sweep = false;
    bool summarize = false;
    std::vector<std::string> inputs;
};

// Steps i onto the value, so the caller's loop moves on to the next option. Trailing characters
// fail the parse: "500" gives 500, "500ms" is refused. The range is 0 to 600000, and out keeps its
// old value on failure.
static bool int_arg(int argc, char **argv, int &i, int &out)
{
    if (i + 1 >= argc)
        return false;
    char *end = NULL;
    long v = strtol(argv[++i], &end, 10);
    if (!end || *end || v < 0 || v > 600000)
        return false;
    out = (int)v;
    return true;
}

static bool str_arg(int argc, char **argv, int &i, std::string &out)
{
    if (i + 1 >= argc)
        return false;
    out = argv[++i];
    return true;
}

// Handles one option and its value; false sends main to the usage text.
static bool parse_one(int argc, char **argv, int &i, options &o)
{
    const char *a = argv[i];
    eval_request &r = o.req;
    if (!strcmp(a, "--ref")) return str_arg(argc, argv, i, r.ref_path);
    if (!strcmp(a, "--model")) return str_arg(argc, argv, i, r.model);
    if (!strcmp(a, "--gate")) return str_arg(argc, argv, i, r.gate);
    if (!strcmp(a, "--language")) return str_arg(argc, argv, i, o.language);
    if (!strcmp(a, "--json")) return str_arg(argc, argv, i, o.json_path);
    if (!strcmp(a, "--plot")) return str_arg(argc, argv, i, r.plot_path);
    if (!strcmp(a, "--step")) return int_arg(argc, argv, i, r.step_ms);
    if (!strcmp(a, "--length")) return int_arg(argc, argv, i, r.length_ms);
    if (!strcmp(a, "--threads")) return int_arg(argc, argv, i, r.threads);
    if (!strcmp(a, "--tail")) return int_arg(argc, argv, i, r.feed.tail_ms);
    if (!strcmp(a, "--max-lag")) return int_arg(argc, argv, i, r.feed.max_lag_ms);
    // The assignment yields true, so it both sets the flag and reports success.
    if (!strcmp(a, "--virtual")) return r.feed.virtual_clock = true;
    if (!strcmp(a, "--sweep")) return o.sweep = true;
    if (!strcmp(a, "--summarize")) return o.summarize = true;
    // A lone "-" passes this test and is kept as an input.
    if (a[0] == '-' && a[1])
        return false;
    o.inputs.push_back(a);
    return true;
}

static bool parse_options(int argc, char **argv, options &o)
{
    o.req.model = BENCH_DEFAULT_MODEL;
    for (int i = 1; i < argc; i++)
        if (!parse_one(argc, argv, i, o))
            return false;
    // An empty gate is allowed and means no --gate was given.
    const std::string &g = o.req.gate;
    if (!g.empty() && g != "silero" && g != "energy" && g != "off")
        return false;
    // Summarizing takes one or more run files and leaves req.wav empty; the other modes need
    // exactly one input.
    if (o.summarize)
        return !o.inputs.empty();
    if (o.inputs.size() != 1)
        return false;
    o.req.wav = o.inputs[0];
    return true;
}

// One context serves a whole sweep, so its runs carry the same date. gmtime matches the Z in the
// format.
static report_context context_now(const options &o)
{
    report_context ctx;
    ctx.tail_ms = o.req.feed.tail_ms;
    ctx.nproc = sysconf(_SC_NPROCESSORS_ONLN);
    char buf[64];
    time_t t = time(NULL);
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
    ctx.date = buf;
    return ctx;
}

static int emit_json(const options &o, const std::string &json)
{
    // An empty string stands for a run without a result, so nothing is written.
    if (json.empty())
        return 1;
    std::string path = o.json_path.empty() ? "-" : o.json_path;
    if (!write_text(path, json)) {
        fprintf(stderr, "stream-eval: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

static int summarize(const options &o, const report_context &ctx)
{
    std::vector<std::string> runs;
    for (const std::string &path : o.inputs) {
        std::string text;
        if (!read_text_file(path, text)) {
            fprintf(stderr, "stream-eval: cannot read %s\n", path.c_str());
            return 1;
        }
        runs.push_back(text);
    }
    // The number of runs the table took must equal the number of files, so one bad file fails the
    // whole summary.
    if (print_summary_table(stdout, runs) != (int)runs.size()) {
        fprintf(stderr, "stream-eval: a run file is not JSON\n");
        return 1;
    }
    // Without --json the table is the sole output here, while the other modes send their JSON to
    // stdout.
    return o.json_path.empty() ? 0 : emit_json(o, combined_json(runs, ctx.date, ctx.nproc));
}

static int sweep(const options &o, const report_context &ctx)
{
    std::vector<eval_request> reqs = sweep_requests(o.req);
    std::vector<std::string> runs = run_sweep(reqs, ctx);
    printf("\nSettings sweep over %s (%s clock; %s)\n", o.req.wav.c_str(),
           o.req.feed.virtual_clock ? "virtual" : "real-time", ctx.date.c_str());
    print_summary_table(stdout, runs);
    // Pushes the table out before the JSON, which may go to stdout too.
    fflush(stdout);
    int rc = emit_json(o, combined_json(runs, ctx.date, ctx.nproc));
    // Fewer results than requests is a failure even when the JSON was written.
    return (rc == 0 && runs.size() == reqs.size()) ? 0 : 1;
}

int main(int argc, char **argv)
{
    options o;
    if (!parse_options(argc, argv, o)) {
        fputs(USAGE, stderr);
        return 2;
    }
    report_context ctx = context_now(o);
    if (o.summarize)
        return summarize(o, ctx);
    // The final 0 keeps a value already in the environment, which therefore wins over --language.
    setenv("TARNOVOX_LANGUAGE", o.language.c_str(), 0);
    if (o.sweep)
        return sweep(o, ctx);
    return emit_json(o, evaluate(o.req, ctx));
}

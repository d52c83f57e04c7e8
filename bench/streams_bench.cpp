/* streams-bench: many streams on one loaded model against one process per
 * stream through the seven calls. Three figures, each printed as a table
 * and written as JSON (--json):
 *
 *   memory    resident memory with 1, 4, 16 streams on one model that have
 *             each decoded the recording, and of 16 processes with one
 *             default stream each, all measured at the same points;
 *   create    the time tarnovox_stream_create takes on a loaded model,
 *             against a whole tarnovox_start;
 *   capacity  real-time streams at once until a stream's final latency p95
 *             passes --limit-ms, one process with N streams or N processes.
 *
 * Every stream runs with the hosts' settings, tarnovox_default_params()
 * with --language; the default streams get the same settings through their
 * TARNOVOX_ variables. The phases that several processes must reach
 * together run in children (this program again, see child_process.h), so
 * the parent measures them from outside, at the same moment. See README.md
 * for what each figure means. */
#include "child_process.h"
#include "metrics.h"
#include "process_stats.h"
#include "stream_player.h"
#include "wav.h"
#include "wer.h"

#include <tarnovox.h>

#include <yyjson.h>

#include <algorithm>
#include <ctype.h>
#include <math.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <time.h>
#include <unistd.h>

// Works as a parent that produces one figure or as a child that holds or plays streams, chosen by
// the first argument. For memory and capacity the parent starts this program again and talks to it
// in lines: a hold child names each phase and waits for "go", a play child says "ready", waits for
// a start time and leaves its results in a JSON file. The create figure times the library calls in
// its own process. Default streams take their settings from the environment, which must be filled
// before the start. Results end up in plain structs that feed both the printed table and the JSON.
static const char USAGE[] =
    "usage: streams-bench memory   [--streams 1,4,16] [--old-streams 16]\n"
    "       streams-bench create   [--count 20]\n"
    "       streams-bench capacity [--old] [--ramp N,N,...] [--limit-ms 1000] [--audio-s 33]\n"
    "                              [--spread-ms 3000] [--budget-s 900]\n"
    "  --model FILE       whisper.cpp model (default: " BENCH_DEFAULT_MODEL ")\n"
    "  --vad-model FILE   Silero model (default: the one beside the model)\n"
    "  --audio FILE.wav   the recording every stream plays (default: " BENCH_DEFAULT_AUDIO ")\n"
    "  --ref FILE         its text, for the word check (default: " BENCH_DEFAULT_REF ")\n"
    "  --language L       (en)\n"
    "  --threads N        TARNOVOX_THREADS of the default streams (2)\n"
    "  --slots N          the model's decode_slots (0: its default)\n"
    "  --threads-per-decode N   the model's threads_per_decode (0: its default)\n"
    "  --json FILE        every figure as JSON\n";

// READY_WAIT_S bounds one phase of a hold run and the time play children have to get ready.
// DECODE_WAIT_MS is the wait per stream in a hold child and the slack after the audio in a
// capacity step.
enum { TAIL_MS = 2000, READY_WAIT_S = 300, DECODE_WAIT_MS = 180000, MODEL_LOADS = 5 };

struct options {
    std::string mode;
    std::string model = BENCH_DEFAULT_MODEL;
    std::string vad_model;
    // Tells a given --vad-model from the default. Only when it is set does the path reach the
    // model parameters, the environment or a child's arguments.
    bool vad_model_set = false;
    std::string audio = BENCH_DEFAULT_AUDIO;
    std::string ref = BENCH_DEFAULT_REF;
    std::string language = "en";
    std::string json_path;
    int threads = 2;
    int slots = 0, threads_per_decode = 0;
    // Filled by --streams in memory mode; in the other modes, the children's included, the same
    // option goes into the single number streams.
    std::vector<int> streams_list = {1, 4, 16};
    int old_streams = 16;
    int count = 20;
    bool old_way = false;
    // Empty means default_ramp picks the values from the processor count.
    std::vector<int> ramp;
    int limit_ms = 1000;
    int audio_s = 33;
    int spread_ms = 3000;
    int budget_s = 900;
    /* the children's own */
    int streams = 1, first = 0, of = 1;
    // Where a play child writes its results; the parent gives each process a path of its own, then
    // reads and deletes the file.
    std::string out_path;
};

/* ------------------------------------------------------------ options */

static bool int_value(const char *text, int lo, int hi, int &out)
{
    // The whole text must be a number from lo to hi. The end == text test refuses an empty string,
    // which strtol would otherwise turn into 0. On failure out is left as it was.
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (!end || end == text || *end || v < lo || v > hi)
        return false;
    out = (int)v;
    return true;
}

// Replaces the defaults in out. For "1,4,16" the commas at 1 and 3 end the first two parts, and
// the last part runs to the end of the string. Values must lie in 1 to 1000, which lets later code
// divide by a stream count.
static bool int_list(const char *text, std::vector<int> &out)
{
    out.clear();
    std::string s = text;
    size_t pos = 0;
    // The comparison includes s.size() so that a trailing comma gets one more turn: "1," leaves
    // pos at 2, the part is empty and the list is refused.
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string part = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        int v;
        if (!int_value(part.c_str(), 1, 1000, v))
            return false;
        out.push_back(v);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return !out.empty();
}

static bool parse_options(int argc, char **argv, options &o)
{
    if (argc < 2)
        return false;
    // Must be known before the options, because --streams is read differently in memory mode. The
    // mode's name is not checked here; main refuses an unknown one.
    o.mode = argv[1];
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        // The one option without a value, so it is handled before the value is taken.
        if (a == "--old") {
            o.old_way = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char *v = argv[++i];
        // Text options leave this true; number and list options set it to whether their value was
        // in range.
        bool ok = true;
        if (a == "--model") o.model = v;
        else if (a == "--vad-model") { o.vad_model = v; o.vad_model_set = true; }
        else if (a == "--audio") o.audio = v;
        else if (a == "--ref") o.ref = v;
        else if (a == "--language") o.language = v;
        else if (a == "--json") o.json_path = v;
        else if (a == "--out") o.out_path = v;
        else if (a == "--threads") ok = int_value(v, 1, 64, o.threads);
        else if (a == "--slots") ok = int_value(v, 0, 256, o.slots);
        else if (a == "--threads-per-decode") ok = int_value(v, 0, 64, o.threads_per_decode);
        else if (a == "--streams" && o.mode == "memory") ok = int_list(v, o.streams_list);
        else if (a == "--streams") ok = int_value(v, 1, 1000, o.streams);
        else if (a == "--old-streams") ok = int_value(v, 0, 1000, o.old_streams);
        else if (a == "--count") ok = int_value(v, 1, 1000, o.count);
        else if (a == "--ramp") ok = int_list(v, o.ramp);
        else if (a == "--limit-ms") ok = int_value(v, 1, 600000, o.limit_ms);
        else if (a == "--audio-s") ok = int_value(v, 1, 3600, o.audio_s);
        else if (a == "--spread-ms") ok = int_value(v, 0, 600000, o.spread_ms);
        else if (a == "--budget-s") ok = int_value(v, 1, 86400, o.budget_s);
        else if (a == "--first") ok = int_value(v, 0, 100000, o.first);
        else if (a == "--of") ok = int_value(v, 1, 100000, o.of);
        else return false;
        if (!ok)
            return false;
    }
    return true;
}

/* The options a child needs to play or hold the same streams. */
static std::vector<std::string> child_args(const options &o, const char *mode)
{
    // The first entry stands in the program name's place, since the child's parse_options reads
    // its mode from argv[1]. Audio length and spread go along so that a play child loops the
    // recording and staggers its streams as the parent expects.
    std::vector<std::string> a = {"streams-bench", mode, "--model", o.model, "--audio", o.audio,
                                  "--language", o.language, "--threads",
                                  std::to_string(o.threads), "--slots", std::to_string(o.slots),
                                  "--threads-per-decode", std::to_string(o.threads_per_decode),
                                  "--audio-s", std::to_string(o.audio_s), "--spread-ms",
                                  std::to_string(o.spread_ms)};
    // Passed only when given, so that the child's vad_model_set agrees with the parent's.
    if (o.vad_model_set) {
        a.push_back("--vad-model");
        a.push_back(o.vad_model);
    }
    return a;
}

/* ------------------------------------------------------------ the library */

static bool stream_params(const options &o, tarnovox_params &p, std::string &err)
{
    // Starts from the library's defaults and changes the language alone, so the other settings
    // follow the library.
    p = tarnovox_default_params();
    tarnovox_error e;
    if (tarnovox_params_set(&p, "language", o.language.c_str(), &e) != TARNOVOX_OK) {
        err = e.text;
        return false;
    }
    return true;
}

/* The seven calls take their settings from the environment at each start:
 * every setting of p goes there under its TARNOVOX_ name, so a default
 * stream runs with exactly the settings of a stream made with p, whatever
 * tarnovox_default_params() holds in this version. */
static void params_to_env(const options &o, const tarnovox_params &p)
{
    for (int32_t i = 0; i < tarnovox_params_count(); i++) {
        // A setting that cannot be read as text into this buffer is skipped, and its variable
        // keeps whatever value the environment had.
        const tarnovox_setting_info *info = tarnovox_params_info(i);
        char value[64];
        if (!info || tarnovox_params_get(&p, info->name, value, sizeof value, nullptr) != TARNOVOX_OK)
            continue;
        // The setting "language", for example, becomes TARNOVOX_LANGUAGE.
        std::string name = "TARNOVOX_";
        for (const char *c = info->name; *c; c++)
            name += (char)toupper((unsigned char)*c);
        // The final 1 overwrites, so values left by the shell or by an earlier call cannot mix
        // with those of p.
        setenv(name.c_str(), value, 1);
    }
    // Comes after the loop so that --threads has the last word on this variable. The value is
    // taken from the options, not from p.
    setenv("TARNOVOX_THREADS", std::to_string(o.threads).c_str(), 1);
    /* The gate comes from TARNOVOX_GATE; TARNOVOX_VAD would override it. */
    unsetenv("TARNOVOX_VAD");
    // Without the option an inherited path is removed too, so the shell's environment cannot
    // change which model a default stream uses.
    if (o.vad_model_set)
        setenv("TARNOVOX_VAD_MODEL", o.vad_model.c_str(), 1);
    else
        unsetenv("TARNOVOX_VAD_MODEL");
}

static bool start_default_stream(const options &o, const tarnovox_params &p, std::string &err)
{
    // The environment has to be complete before tarnovox_start, which reads it. The step and the
    // utterance bound are passed as arguments as well.
    params_to_env(o, p);
    if (tarnovox_start(o.model.c_str(), p.step_ms, p.max_utterance_ms) != 0) {
        err = std::string("tarnovox_start: ") + tarnovox_last_error();
        return false;
    }
    return true;
}

// Returns null with err set on failure. On success the caller owns the model and gives it back
// with tarnovox_model_release, after its streams are destroyed. The parameters borrow the path
// text from o, which outlives the call.
static tarnovox_model *load_model(const options &o, std::string &err)
{
    tarnovox_model_params mp = tarnovox_model_default_params();
    if (o.vad_model_set)
        mp.vad_model_path = o.vad_model.c_str();
    mp.decode_slots = o.slots;
    mp.threads_per_decode = o.threads_per_decode;
    tarnovox_error e;
    tarnovox_model *m = tarnovox_model_load(o.model.c_str(), &mp, &e);
    if (!m)
        err = std::string("tarnovox_model_load: ") + e.text;
    return m;
}

// Null means failure, with the reason in err. The caller destroys the stream, and does so before
// releasing m.
static tarnovox_stream *create_stream(tarnovox_model *m, const tarnovox_params &p, std::string &err)
{
    tarnovox_error e;
    tarnovox_stream *s = tarnovox_stream_create(m, &p, &e);
    if (!s)
        err = std::string("tarnovox_stream_create: ") + e.text;
    return s;
}

/* The gate a stream reports in its statistics: what it actually runs. */
static std::string gate_of(const played_stream &p)
{
    // This is an ordinary read, and everything in the document but the gate is dropped. The
    // callers therefore do it while no audio has been written to the stream. An unreadable
    // document gives "?".
    char *text = played_read(p);
    stream_document d = parse_document(text);
    tarnovox_free_string(text);
    return d.ok ? d.stats.gate : "?";
}

/* ------------------------------------------------------------ the recording */

struct recording {
    std::vector<float> pcm;  /* looped to the length asked, with the tail */
    int repeats = 1;
    std::string reference;   /* the text of pcm */
    // Length of pcm in ms at 16 samples per ms, silent tail included.
    int64_t ms = 0;
};

static bool load_recording(const options &o, int64_t min_ms, recording &r, std::string &err)
{
    std::vector<float> one;
    if (!read_wav_16k_mono(o.audio, one, err))
        return false;
    // With min_ms 0 the file is taken once. An 11 s file and min_ms 33000 give three repeats,
    // 528000 samples, and the tail adds 32000, so r.ms becomes 560000 / 16 = 35000.
    r.pcm = looped_with_tail(one, min_ms, TAIL_MS, &r.repeats);
    r.ms = (int64_t)r.pcm.size() / 16;
    std::string ref;
    // An empty path means no reference and is accepted; a path that cannot be read is an error.
    if (!o.ref.empty() && !read_text_file(o.ref, ref)) {
        err = "cannot read " + o.ref;
        return false;
    }
    r.reference.clear();
    // The text is repeated as often as the audio, with a space between copies so that the last
    // word of one and the first of the next stay apart. Without a reference the result stays
    // empty.
    for (int i = 0; i < r.repeats && !ref.empty(); i++)
        r.reference += (i ? " " : "") + ref;
    return true;
}

static int word_count(const std::string &text)
{
    return (int)normalised_words(text).size();
}

// A plain count, not a rate: 2 substitutions, 1 deletion and 3 insertions give 6. Insertions can
// push it above the number of reference words.
static int word_errors_of(const recording &r, const std::string &text)
{
    word_errors e = text_errors(r.reference, text);
    return e.substitutions + e.deletions + e.insertions;
}

/* ------------------------------------------------------------ reporting */

static std::string utc_now(void)
{
    char buf[64];
    time_t t = time(nullptr);
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
    return buf;
}

static std::string load_average(void)
{
    // The figures stay text since they are only printed and stored. Without the file all three are
    // "?". The width 31 leaves room for the terminating null in each buffer.
    FILE *f = fopen("/proc/loadavg", "r");
    char a[32] = "?", b[32] = "?", c[32] = "?";
    if (f) {
        if (fscanf(f, "%31s %31s %31s", a, b, c) != 3)
            a[0] = 0;
        fclose(f);
    }
    return std::string(a) + " " + b + " " + c;
}

// Counts the processors this process is allowed to use, which can be fewer than are online, for
// instance under taskset. The capacity figure picks its ramp and its per-processor result from
// this. If the mask cannot be read, the online count is used.
static int affinity_cpus(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return (int)sysconf(_SC_NPROCESSORS_ONLN);
    return CPU_COUNT(&set);
}

// Recorded with the results because it controls whether waiting OpenMP threads spin or sleep,
// which can shift the figures when many decodes share the processors.
static const char *omp_policy(void)
{
    const char *v = getenv("OMP_WAIT_POLICY");
    return v ? v : "(unset)";
}

static void print_context(const char *what)
{
    printf("streams-bench %s: %s, nproc %ld, this process may run on %d of them, load average %s,"
           " OMP_WAIT_POLICY=%s, library %s\n",
           what, utc_now().c_str(), sysconf(_SC_NPROCESSORS_ONLN), affinity_cpus(),
           load_average().c_str(), omp_policy(), tarnovox_version());
}

// The strcpy calls copy their text into d. That matters for values such as utc_now(), whose
// temporary string is gone after the statement. The object belongs to d, and the caller still has
// to attach it.
static yyjson_mut_val *context_json(yyjson_mut_doc *d, const options &o)
{
    yyjson_mut_val *c = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strcpy(d, c, "date", utc_now().c_str());
    yyjson_mut_obj_add_int(d, c, "nproc", sysconf(_SC_NPROCESSORS_ONLN));
    yyjson_mut_obj_add_int(d, c, "affinity_cpus", affinity_cpus());
    yyjson_mut_obj_add_strcpy(d, c, "load_average", load_average().c_str());
    yyjson_mut_obj_add_strcpy(d, c, "omp_wait_policy", omp_policy());
    yyjson_mut_obj_add_strcpy(d, c, "model", o.model.c_str());
    yyjson_mut_obj_add_strcpy(d, c, "audio", o.audio.c_str());
    yyjson_mut_obj_add_strcpy(d, c, "language", o.language.c_str());
    yyjson_mut_obj_add_int(d, c, "default_stream_threads", o.threads);
    yyjson_mut_obj_add_int(d, c, "decode_slots_asked", o.slots);
    yyjson_mut_obj_add_int(d, c, "threads_per_decode_asked", o.threads_per_decode);
    return c;
}

// Returns an exit code. No --json is a success with nothing written. The document stays the
// caller's to free.
static int write_json(const options &o, yyjson_mut_doc *d)
{
    if (o.json_path.empty())
        return 0;
    yyjson_write_err e;
    if (!yyjson_mut_write_file(o.json_path.c_str(), d, YYJSON_WRITE_PRETTY, nullptr, &e)) {
        fprintf(stderr, "streams-bench: cannot write %s: %s\n", o.json_path.c_str(), e.msg);
        return 1;
    }
    return 0;
}

static double mib(int64_t kib)
{
    return kib / 1024.0;
}

/* ------------------------------------------------------------ memory */

/* A child of the memory figure: N streams on one model (or the default
 * stream with --old) that reach each phase, say so and wait for the
 * parent's "go", so the parent reads every process at the same point. */
static bool hold_phase(const std::string &name, int errors = -1, int words = -1)
{
    // The two numbers are word errors and reference words; -1 means the phase has none, as in
    // "phase decoded -1 -1". run_hold picks the line apart with sscanf, so the format must change
    // in both places.
    parent_say("phase " + name + " " + std::to_string(errors) + " " + std::to_string(words));
    std::string line;
    // Blocks until the parent has measured. Any answer but "go", or none, is false, and the child
    // ends.
    return parent_line(line) && line == "go";
}

// Neither parent loop expects a line starting with "error", so both keep it as the reason for the
// failure. The return value is meant as the child's exit code.
static int fail_to_parent(const std::string &err)
{
    parent_say("error " + err);
    return 1;
}

static int hold_child(const options &o)
{
    std::string err;
    recording r;
    tarnovox_params p;
    // Loaded before the first phase, so the recording's own memory is part of the figures in every
    // phase and cancels out when two phases are compared.
    if (!load_recording(o, 0, r, err) || !stream_params(o, p, err))
        return fail_to_parent(err);
    std::vector<played_stream> streams;
    tarnovox_model *m = nullptr;
    // The phases depend on the way: a default stream goes through started, decoded and stopped;
    // streams on a model through model-loaded, created, decoded, stopped, destroyed and released.
    if (o.old_way) {
        if (!start_default_stream(o, p, err))
            return fail_to_parent(err);
        streams.push_back(played_stream());
        if (!hold_phase("started"))
            return 1;
    } else {
        if (!(m = load_model(o, err)))
            return fail_to_parent(err);
        if (!hold_phase("model-loaded"))
            return 1;
        for (int i = 0; i < o.streams; i++) {
            played_stream ps;
            if (!(ps.s = create_stream(m, p, err)))
                return fail_to_parent(err);
            streams.push_back(ps);
        }
        if (!hold_phase("created"))
            return 1;
    }
    // One result per stream under the same index. The wait and the stop both add to it, so finals
    // read before the stop still count in the text compared later.
    std::vector<play_result> got(streams.size());
    // All streams get their audio before the first wait, so they have decoding to do at the same
    // time rather than in turn.
    for (const played_stream &ps : streams)
        if (!write_all(ps, r.pcm, err))
            return fail_to_parent(err);
    // The time limit starts anew for each stream, while the streams further on can keep decoding
    // in the meantime.
    for (size_t i = 0; i < streams.size(); i++)
        if (!wait_decoded(streams[i], DECODE_WAIT_MS, got[i]))
            return fail_to_parent("the decoder did not catch up in time");
    if (!hold_phase("decoded"))
        return 1;
    // The parent receives the largest count of a single stream, not a sum, so one bad stream is
    // not hidden by good ones.
    int worst = 0;
    for (size_t i = 0; i < streams.size(); i++) {
        stop_and_collect(streams[i], got[i]);
        worst = std::max(worst, word_errors_of(r, got[i].text));
    }
    if (!hold_phase("stopped", worst, word_count(r.reference)))
        return 1;
    // The default stream was stopped by stop_and_collect, and there is no stream handle or model
    // to give back.
    if (o.old_way)
        return 0;
    // Streams go before their model. Destroying and releasing are separate phases, so the table
    // shows what memory each gives back.
    for (const played_stream &ps : streams)
        tarnovox_stream_destroy(ps.s);
    if (!hold_phase("destroyed"))
        return 1;
    tarnovox_model_release(m);
    // The answer no longer matters, as nothing follows. The wait itself still does: it keeps the
    // process alive until the parent has measured this phase.
    hold_phase("released");
    return 0;
}

// One row of the memory table. It must start at zero for each phase, since measure_phase adds to
// the sums.
struct phase_figures {
    std::string name;
    int64_t rss_kib = 0, hwm_kib = 0, pss_kib = 0;  /* sums over the processes */
    int64_t rss_max_kib = 0;                         /* of one process */
    int errors = -1, words = -1;                     /* the worst stream's word errors */
};

// An empty error means the run went through. After a failure, phases still holds the rows measured
// up to then.
struct hold_run {
    std::string way;  /* "one model" or "seven calls" */
    int streams = 0, processes = 0;
    std::vector<phase_figures> phases;
    std::string error;
};

// VmRSS counts a page shared by several processes in full for each of them, while Pss splits it
// among them. With many processes mapping the same files the summed VmRSS is therefore the larger,
// and both are kept.
static void measure_phase(std::vector<child_process> &kids, phase_figures &f)
{
    for (child_process &c : kids) {
        int64_t rss = status_kib(c.pid, "VmRSS"), hwm = status_kib(c.pid, "VmHWM");
        f.rss_kib += rss;
        f.hwm_kib += hwm;
        f.pss_kib += pss_kib(c.pid);
        f.rss_max_kib = std::max(f.rss_max_kib, rss);
    }
}

/* Walks the children through their phases together. */
static hold_run run_hold(const options &o, int streams, bool old_way)
{
    hold_run run;
    run.way = old_way ? "seven calls" : "one model";
    run.streams = streams;
    run.processes = old_way ? streams : 1;
    // One child holds all streams of the model way; the other way needs one child per stream,
    // because a process has a single default stream.
    std::vector<child_process> kids((size_t)run.processes);
    for (child_process &c : kids) {
        std::vector<std::string> args = child_args(o, "hold");
        if (old_way)
            args.push_back("--old");
        // In hold mode this is read as one number, the streams of that process, so a child with a
        // default stream gets 1.
        args.insert(args.end(), {"--streams", std::to_string(old_way ? 1 : streams)});
        std::string err;
        if (!spawn_self(args, c, err)) {
            run.error = err;
            return run;
        }
    }
    // One turn for each phase: collect a line from every child, measure them, then let them all go
    // on.
    for (;;) {
        phase_figures f;
        // Renewed for each phase and shared by the children, so the time one child takes comes off
        // the time left for the next.
        int64_t deadline = mono_us() + (int64_t)READY_WAIT_S * 1000000;
        int ended = 0;
        for (child_process &c : kids) {
            std::string line;
            // A child without another line counts as ended, which is the normal finish once all of
            // them do so.
            if (!child_line(c, line, deadline)) {
                ended++;
                continue;
            }
            char name[64] = "";
            int e = -1, w = -1;
            // The word "phase" and a name are required; missing numbers leave e and w at -1. Any
            // other line, such as one from fail_to_parent, becomes the run's error in full.
            if (sscanf(line.c_str(), "phase %63s %d %d", name, &e, &w) < 1) {
                run.error = line;
                continue;
            }
            // The first child to answer names the phase and the others must match it, or the sums
            // would mix different points in the run.
            if (f.name.empty())
                f.name = name;
            else if (f.name != name)
                run.error = "children at different phases";
            // Keeps the worst child's count; it stays -1 in phases where none reports word errors.
            f.errors = std::max(f.errors, e);
            f.words = std::max(f.words, w);
        }
        // Tested before measuring, so a finished or broken round adds no row. Only when some
        // children have ended and others have not is the ending itself an error.
        if (ended == (int)kids.size() || !run.error.empty())
            break;
        if (ended > 0) {
            run.error = "a child ended early";
            break;
        }
        // The children are still waiting for "go" here, so none has moved on to its next phase
        // while the others are being read.
        measure_phase(kids, f);
        run.phases.push_back(f);
        for (child_process &c : kids)
            child_send(c, "go\n");
    }
    int64_t deadline = mono_us() + 60 * 1000000LL;
    // The wait stands first in the condition, so every child is waited for even when an error is
    // already known. The earlier error is kept, as a failed exit is often its consequence.
    for (child_process &c : kids)
        if (!child_wait(c, deadline) && run.error.empty())
            run.error = "a child failed";
    return run;
}

static void print_hold_run(const hold_run &r)
{
    printf("\n%s, %d stream%s in %d process%s%s%s\n", r.way.c_str(), r.streams,
           r.streams == 1 ? "" : "s", r.processes, r.processes == 1 ? "" : "es",
           r.error.empty() ? "" : "  FAILED: ", r.error.c_str());
    printf("  %-14s %10s %10s %10s %12s %14s\n", "phase", "VmRSS MiB", "VmHWM MiB", "Pss MiB",
           "RSS/stream", "word errors");
    for (const phase_figures &f : r.phases) {
        // Phases without a word check show an empty column rather than -1.
        char errs[32] = "";
        if (f.errors >= 0)
            snprintf(errs, sizeof errs, "%d/%d", f.errors, f.words);
        // The last memory column is the summed VmRSS over the number of streams, also when those
        // are spread over processes: 800 MiB for 4 streams shows 200.0. The stream count is at
        // least 1 here.
        printf("  %-14s %10.1f %10.1f %10.1f %12.1f %14s\n", f.name.c_str(), mib(f.rss_kib),
               mib(f.hwm_kib), mib(f.pss_kib), mib(f.rss_kib) / r.streams, errs);
    }
}

// Sizes stay in KiB as read, and a phase without a word check keeps its -1 values.
static yyjson_mut_val *hold_run_json(yyjson_mut_doc *d, const hold_run &r)
{
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strcpy(d, o, "way", r.way.c_str());
    yyjson_mut_obj_add_int(d, o, "streams", r.streams);
    yyjson_mut_obj_add_int(d, o, "processes", r.processes);
    yyjson_mut_obj_add_strcpy(d, o, "error", r.error.c_str());
    yyjson_mut_val *ph = yyjson_mut_obj_add_arr(d, o, "phases");
    for (const phase_figures &f : r.phases) {
        yyjson_mut_val *x = yyjson_mut_arr_add_obj(d, ph);
        yyjson_mut_obj_add_strcpy(d, x, "phase", f.name.c_str());
        yyjson_mut_obj_add_int(d, x, "vmrss_kib_sum", f.rss_kib);
        yyjson_mut_obj_add_int(d, x, "vmhwm_kib_sum", f.hwm_kib);
        yyjson_mut_obj_add_int(d, x, "pss_kib_sum", f.pss_kib);
        yyjson_mut_obj_add_int(d, x, "vmrss_kib_max_process", f.rss_max_kib);
        yyjson_mut_obj_add_int(d, x, "word_errors_worst_stream", f.errors);
        yyjson_mut_obj_add_int(d, x, "reference_words", f.words);
    }
    return o;
}

static int memory_figure(const options &o)
{
    print_context("memory");
    printf("every stream: %s written as fast as the calls return, %d ms of silence after it,"
           " read until the decoder is within a step of the end, then stopped;"
           " the hosts' settings, language %s\n",
           o.audio.c_str(), (int)TAIL_MS, o.language.c_str());
    printf("VmRSS, VmHWM (peak) and Pss from /proc/PID of each process at the same phase,"
           " summed over the processes\n");
    fflush(stdout);
    std::vector<hold_run> runs;
    // One run after another, so no two configurations occupy memory or processors together. The
    // flush shows each table as soon as it is done.
    for (int n : o.streams_list) {
        runs.push_back(run_hold(o, n, false));
        print_hold_run(runs.back());
        fflush(stdout);
    }
    // --old-streams 0 leaves out the comparison with separate processes.
    if (o.old_streams > 0) {
        runs.push_back(run_hold(o, o.old_streams, true));
        print_hold_run(runs.back());
    }
    printf("\nload average at the end %s\n", load_average().c_str());
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    yyjson_mut_obj_add_val(d, root, "context", context_json(d, o));
    yyjson_mut_val *arr = yyjson_mut_obj_add_arr(d, root, "runs");
    bool failed = false;
    for (const hold_run &r : runs) {
        yyjson_mut_arr_append(arr, hold_run_json(d, r));
        // A failed run still appears in the table and the JSON with its error; the exit code alone
        // turns to 1.
        failed |= !r.error.empty();
    }
    int rc = write_json(o, d);
    yyjson_mut_doc_free(d);
    return rc || failed;
}

/* ------------------------------------------------------------ create */

struct timed_series {
    std::string what;
    std::string gate_seen;
    // In the order of the calls, so the first entry is the first call, which the reports show on
    // its own.
    std::vector<double> ms;
};

static void print_series(const timed_series &t)
{
    // The first call is printed beside the median since it can carry setup that later ones do not.
    // An empty series prints 0.0 for it.
    spread s = spread_of(t.ms);
    printf("  %-44s %-7s %3d %9.2f %9.2f %9.2f\n", t.what.c_str(), t.gate_seen.c_str(), s.n,
           t.ms.empty() ? 0.0 : t.ms[0], s.p50, s.max);
}

static yyjson_mut_val *series_json(yyjson_mut_doc *d, const timed_series &t)
{
    spread s = spread_of(t.ms);
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strcpy(d, o, "what", t.what.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "gate_seen", t.gate_seen.c_str());
    yyjson_mut_obj_add_int(d, o, "n", s.n);
    yyjson_mut_obj_add_real(d, o, "first_ms", t.ms.empty() ? 0.0 : t.ms[0]);
    yyjson_mut_obj_add_real(d, o, "median_ms", s.p50);
    yyjson_mut_obj_add_real(d, o, "max_ms", s.max);
    yyjson_mut_val *all = yyjson_mut_obj_add_arr(d, o, "ms");
    // The single times are stored too, so other statistics can be worked out later without another
    // run.
    for (double v : t.ms)
        yyjson_mut_arr_add_real(d, all, v);
    return o;
}

static double ms_since(int64_t t0)
{
    return (mono_us() - t0) / 1000.0;
}

/* count creates on one model, every stream kept until the last is made
 * (a server adds streams to those it has), then count destroys. */
static bool time_creates(const options &o, tarnovox_model *m, tarnovox_params p, int gate,
                         const char *gate_name, std::vector<timed_series> &out, std::string &err)
{
    // p is a copy, so the gate set here does not reach the next series.
    p.gate = gate;
    timed_series create{std::string("tarnovox_stream_create, gate ") + gate_name, "", {}};
    timed_series destroy{std::string("tarnovox_stream_destroy, gate ") + gate_name, "", {}};
    std::vector<tarnovox_stream *> made;
    for (int i = 0; i < o.count; i++) {
        int64_t t0 = mono_us();
        tarnovox_stream *s = create_stream(m, p, err);
        // A failed create ends the series without a time of its own. The streams made so far are
        // still destroyed below and their times reported, and the function returns false.
        if (!s)
            break;
        create.ms.push_back(ms_since(t0));
        made.push_back(s);
    }
    // Read outside the timed parts, from the first stream alone, since all are made with the same
    // parameters. It shows the gate in use, which may not be the one asked for.
    if (!made.empty())
        create.gate_seen = destroy.gate_seen = gate_of(played_stream{made[0]});
    for (tarnovox_stream *s : made) {
        int64_t t0 = mono_us();
        tarnovox_stream_destroy(s);
        destroy.ms.push_back(ms_since(t0));
    }
    out.push_back(create);
    out.push_back(destroy);
    return (int)made.size() == o.count;
}

/* A whole start of the default stream (it loads the model every time) and
 * its stop, count times. */
static bool time_starts(const options &o, tarnovox_params p, int gate, const char *gate_name,
                        std::vector<timed_series> &out, std::string &err)
{
    p.gate = gate;
    timed_series start{std::string("tarnovox_start, gate ") + gate_name, "", {}};
    timed_series stop{std::string("tarnovox_stop, gate ") + gate_name, "", {}};
    bool ok = true;
    for (int i = 0; i < o.count && ok; i++) {
        // Filling the environment is kept out of the measured time.
        params_to_env(o, p);
        int64_t t0 = mono_us();
        ok = tarnovox_start(o.model.c_str(), p.step_ms, p.max_utterance_ms) == 0;
        if (!ok) {
            err = std::string("tarnovox_start: ") + tarnovox_last_error();
            break;
        }
        start.ms.push_back(ms_since(t0));
        // Asked once per series, between the two timed calls, so that the read counts in neither.
        if (i == 0)
            start.gate_seen = stop.gate_seen = gate_of(played_stream());
        t0 = mono_us();
        tarnovox_stop();
        stop.ms.push_back(ms_since(t0));
    }
    out.push_back(start);
    out.push_back(stop);
    return ok;
}

static int create_figure(const options &o)
{
    print_context("create");
    std::string err;
    tarnovox_params p;
    if (!stream_params(o, p, err)) {
        fprintf(stderr, "streams-bench: %s\n", err.c_str());
        return 1;
    }
    std::vector<timed_series> series;
    /* A few loads, so the first (the file cold in the page cache, the
     * backends set up) shows apart from the usual one; the last stays. */
    timed_series load{"tarnovox_model_load", "", {}};
    timed_series release{"tarnovox_model_release (no stream on it)", "", {}};
    tarnovox_model *m = nullptr;
    // Five loads but four releases: the last model stays for the creates, and its release is timed
    // after them. Both series thus end with five values.
    for (int i = 0; i < MODEL_LOADS; i++) {
        int64_t t0 = mono_us();
        m = load_model(o, err);
        if (!m) {
            fprintf(stderr, "streams-bench: %s\n", err.c_str());
            return 1;
        }
        load.ms.push_back(ms_since(t0));
        if (i + 1 < MODEL_LOADS) {
            t0 = mono_us();
            tarnovox_model_release(m);
            release.ms.push_back(ms_since(t0));
        }
    }
    series.push_back(load);
    // A failed silero series skips the energy one, but what was timed is already in series and is
    // still reported.
    bool ok = time_creates(o, m, p, TARNOVOX_GATE_SILERO, "silero", series, err) &&
              time_creates(o, m, p, TARNOVOX_GATE_ENERGY, "energy", series, err);
    // Done whether or not the creates worked. time_creates has destroyed its streams by now, so
    // the model has none left.
    int64_t t0 = mono_us();
    tarnovox_model_release(m);
    release.ms.push_back(ms_since(t0));
    series.push_back(release);
    // These run after the release, so the model that tarnovox_start loads does not share the
    // machine with the earlier one.
    ok = ok && time_starts(o, p, TARNOVOX_GATE_SILERO, "silero", series, err) &&
         time_starts(o, p, TARNOVOX_GATE_ENERGY, "energy", series, err);
    // The table and the JSON still follow with the series that were completed; the exit code
    // reports the failure.
    if (!ok)
        fprintf(stderr, "streams-bench: %s\n", err.c_str());
    printf("%d of each, one after another; streams on the model are all kept until the last is"
           " made; the hosts' settings, language %s; TARNOVOX_THREADS=%d for the starts\n",
           o.count, o.language.c_str(), o.threads);
    printf("  %-44s %-7s %3s %9s %9s %9s\n", "call", "gate", "n", "first ms", "median", "max");
    for (const timed_series &t : series)
        print_series(t);
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    yyjson_mut_obj_add_val(d, root, "context", context_json(d, o));
    yyjson_mut_val *arr = yyjson_mut_obj_add_arr(d, root, "calls");
    for (const timed_series &t : series)
        yyjson_mut_arr_append(arr, series_json(d, t));
    int rc = write_json(o, d);
    yyjson_mut_doc_free(d);
    return rc || !ok;
}

/* ------------------------------------------------------------ capacity */

/* One stream's outcome as a play child writes it and the parent reads it. */
static yyjson_mut_val *play_result_json(yyjson_mut_doc *d, const play_result &r,
                                        const std::string &gate)
{
    // The key names must match those in read_outcomes, which takes a missing number as 0 and a
    // missing text as empty. A few values, such as lives, are written but not read back.
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_val *lat = yyjson_mut_obj_add_arr(d, o, "latency_ms");
    for (double v : r.latency_ms)
        yyjson_mut_arr_add_real(d, lat, v);
    yyjson_mut_obj_add_int(d, o, "finals_after_stop", r.finals_after_stop);
    yyjson_mut_obj_add_int(d, o, "duplicate_finals", r.duplicate_finals);
    yyjson_mut_obj_add_int(d, o, "lives", r.lives);
    yyjson_mut_obj_add_strcpy(d, o, "text", r.text.c_str());
    yyjson_mut_obj_add_real(d, o, "max_write_lag_ms", r.max_write_lag_ms);
    yyjson_mut_obj_add_int(d, o, "max_backlog_ms", r.max_backlog_ms);
    yyjson_mut_obj_add_int(d, o, "dropped_samples", r.dropped_samples);
    yyjson_mut_obj_add_int(d, o, "bad_docs", r.bad_docs);
    yyjson_mut_obj_add_strcpy(d, o, "error", r.error.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "gate", gate.c_str());
    return o;
}

/* Stream i of a step of `of` starts i * spread / of after the step's start,
 * so the utterance ends of identical streams do not all fall at once. */
static int64_t start_of(const options &o, int i, int64_t step_start_us)
{
    // Multiplies before dividing to keep the fractions: with a spread of 3000 ms and 4 streams,
    // stream 1 starts 3000000 / 4 = 750000 us after stream 0, and the last one at 2250 ms.
    return step_start_us + (int64_t)o.spread_ms * 1000 * i / std::max(1, o.of);
}

static int play_child(const options &o)
{
    std::string err;
    recording r;
    tarnovox_params p;
    // The same looping with the same length as in the parent, which works out its deadline and the
    // reference text from its own copy.
    if (!load_recording(o, (int64_t)o.audio_s * 1000, r, err) || !stream_params(o, p, err))
        return fail_to_parent(err);
    std::vector<played_stream> streams;
    tarnovox_model *m = nullptr;
    if (o.old_way) {
        if (!start_default_stream(o, p, err))
            return fail_to_parent(err);
        streams.push_back(played_stream());
    } else {
        if (!(m = load_model(o, err)))
            return fail_to_parent(err);
        for (int i = 0; i < o.streams; i++) {
            played_stream ps;
            if (!(ps.s = create_stream(m, p, err)))
                return fail_to_parent(err);
            streams.push_back(ps);
        }
    }
    // The first stream answers for all, as they share their parameters. This happens before any
    // audio is written, so the read cannot take away a final.
    std::string gate = gate_of(streams[0]);
    // Said only after the model and the streams exist, so the parent can leave loading out of the
    // timed part.
    parent_say("ready");
    std::string line;
    long long step_start = 0;
    // An absolute time on the clock of mono_us. The processes share that clock, so all children
    // can start from the same instant.
    if (!parent_line(line) || sscanf(line.c_str(), "start %lld", &step_start) != 1)
        return 1;
    // Full size before the threads start: each thread writes to its own element by reference, and
    // growing the vector would move the elements.
    std::vector<play_result> got(streams.size());
    std::vector<std::thread> players;
    for (size_t i = 0; i < streams.size(); i++) {
        // o.first is this process's place among all streams of the step. With one stream per
        // process it spreads the starts just as one process with N streams does.
        int64_t at = start_of(o, o.first + (int)i, step_start);
        // i and at are copied because they change with each turn of the loop. The rest is used by
        // reference, which holds because the threads are joined before those objects go away.
        players.emplace_back([&, i, at] { play_real_time(streams[i], r.pcm, at, got[i]); });
    }
    for (std::thread &t : players)
        t.join();
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *arr = yyjson_mut_arr(d);
    yyjson_mut_doc_set_root(d, arr);
    for (const play_result &g : got)
        yyjson_mut_arr_append(arr, play_result_json(d, g, gate));
    // If this fails the exit code is 1 and the parent counts the streams of this process as
    // missing.
    bool written = yyjson_mut_write_file(o.out_path.c_str(), d, 0, nullptr, nullptr);
    yyjson_mut_doc_free(d);
    for (const played_stream &ps : streams)
        tarnovox_stream_destroy(ps.s);
    tarnovox_model_release(m);
    return written ? 0 : 1;
}

// The part of a play_result that the parent needs, read back from the child's file, with text kept
// for the word check.
struct stream_outcome {
    std::vector<double> latency_ms;
    int after_stop = 0, word_errors = 0, bad_docs = 0;
    double write_lag_ms = 0;
    int64_t backlog_ms = 0, dropped = 0;
    std::string error, gate, text;
};

struct step_figures {
    int n = 0;
    int failed = 0;       /* processes that failed, streams missing or with an error */
    int finals = 0, after_stop = 0;
    spread pooled;
    // -1 means that no stream had a timed final, which keeps the step from passing.
    double worst_p95 = -1, worst_p50 = -1;
    int no_finals = 0;    /* streams without a timed final */
    int werr_max = 0, exact = 0, ref_words = 0;
    double write_lag_max = 0;
    int64_t backlog_max = 0, dropped_max = 0;
    int bad_docs = 0;
    double wall_s = 0;
    std::string load_before, gate, first_error, worst_text;
    bool ok = false;         /* every stream's own p95 within the limit */
    bool pooled_ok = false;  /* the p95 of all finals together within it */
};

// Adds to out, so the files of several processes can be gathered in one list. A file that is
// absent or not JSON returns false and leaves out unchanged.
static bool read_outcomes(const std::string &path, std::vector<stream_outcome> &out)
{
    yyjson_doc *doc = yyjson_read_file(path.c_str(), 0, nullptr, nullptr);
    if (!doc)
        return false;
    yyjson_val *arr = yyjson_doc_get_root(doc);
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(arr, i, n, v) {
        stream_outcome s;
        size_t j, m;
        yyjson_val *x;
        // A missing list simply gives no turns, and the stream then counts as one without a timed
        // final.
        yyjson_arr_foreach(yyjson_obj_get(v, "latency_ms"), j, m, x)
            s.latency_ms.push_back(yyjson_get_num(x));
        s.after_stop = (int)yyjson_get_int(yyjson_obj_get(v, "finals_after_stop"));
        s.bad_docs = (int)yyjson_get_int(yyjson_obj_get(v, "bad_docs"));
        s.write_lag_ms = yyjson_get_num(yyjson_obj_get(v, "max_write_lag_ms"));
        s.backlog_ms = yyjson_get_sint(yyjson_obj_get(v, "max_backlog_ms"));
        s.dropped = yyjson_get_sint(yyjson_obj_get(v, "dropped_samples"));
        const char *t = yyjson_get_str(yyjson_obj_get(v, "text"));
        const char *e = yyjson_get_str(yyjson_obj_get(v, "error"));
        const char *g = yyjson_get_str(yyjson_obj_get(v, "gate"));
        // Copied into strings here, since the pointers belong to doc and end with it.
        s.text = t ? t : "";
        s.error = e ? e : "";
        s.gate = g ? g : "";
        out.push_back(s);
    }
    yyjson_doc_free(doc);
    return true;
}

static void fold_outcomes(const recording &r, const std::vector<stream_outcome> &all,
                          const options &o, step_figures &f)
{
    std::vector<double> pooled;
    f.ref_words = word_count(r.reference);
    // Starts below zero so that the first stream sets worst_text even when it has no errors. It
    // stays -1 if no stream reported at all.
    f.werr_max = -1;
    for (const stream_outcome &s : all) {
        // A stream with an error fails the step, yet the figures it did deliver still go into the
        // sums and the pooled latencies.
        if (!s.error.empty()) {
            f.failed++;
            if (f.first_error.empty())
                f.first_error = s.error;
        }
        pooled.insert(pooled.end(), s.latency_ms.begin(), s.latency_ms.end());
        f.after_stop += s.after_stop;
        spread one = spread_of(s.latency_ms);
        if (one.n == 0)
            f.no_finals++;
        else {
            f.worst_p95 = std::max(f.worst_p95, one.p95);
            f.worst_p50 = std::max(f.worst_p50, one.p50);
        }
        int we = word_errors_of(r, s.text);
        // Compared before the maximum is raised on the next line; the other way round this could
        // never be true. Among equal counts the first stream's text is kept.
        if (we > f.werr_max)
            f.worst_text = s.text;
        f.werr_max = std::max(f.werr_max, we);
        f.exact += we == 0;
        f.write_lag_max = std::max(f.write_lag_max, s.write_lag_ms);
        f.backlog_max = std::max(f.backlog_max, s.backlog_ms);
        f.dropped_max = std::max(f.dropped_max, s.dropped);
        f.bad_docs += s.bad_docs;
        f.gate = s.gate;
    }
    // Streams that left no result: if one process was to play 8 and wrote nothing, this adds 8.
    f.failed += std::max(0, f.n - (int)all.size());
    f.pooled = spread_of(pooled);
    f.finals = f.pooled.n;
    // The strict verdict: one slow stream is enough to fail the step. Word errors and dropped
    // samples are reported but do not count here.
    f.ok = f.failed == 0 && f.no_finals == 0 && f.worst_p95 >= 0 && f.worst_p95 <= o.limit_ms;
    // The mild verdict: with 16 streams, one whose own p95 is 1200 ms fails the test above at a
    // limit of 1000, while the p95 over all finals may still pass.
    f.pooled_ok = f.failed == 0 && f.no_finals == 0 && f.pooled.p95 <= o.limit_ms;
}

static step_figures run_step(const options &o, const recording &r, int n, const std::string &dir)
{
    step_figures f;
    f.n = n;
    // Taken before any child starts, so it shows what else the machine was doing rather than this
    // step's own load.
    f.load_before = load_average();
    int64_t began = mono_us();
    int procs = o.old_way ? n : 1;
    std::vector<child_process> kids((size_t)procs);
    std::vector<std::string> outs;
    for (int i = 0; i < procs; i++) {
        // The stream count and the process index make the name unique, as in step-8-3.json.
        outs.push_back(dir + "/step-" + std::to_string(n) + "-" + std::to_string(i) + ".json");
        std::vector<std::string> args = child_args(o, "play");
        if (o.old_way)
            args.push_back("--old");
        // --of is the total over all processes and --first this process's offset in it, which is
        // what start_of needs to space the streams.
        args.insert(args.end(), {"--streams", std::to_string(o.old_way ? 1 : n), "--first",
                                 std::to_string(o.old_way ? i : 0), "--of", std::to_string(n),
                                 "--out", outs.back()});
        std::string err;
        // No further children are started, and the list is cut to those that run so the loops
        // below touch no others. The streams that never came up are counted as missing later.
        if (!spawn_self(args, kids[(size_t)i], err)) {
            f.first_error = err;
            kids.resize((size_t)i);
            break;
        }
    }
    // One deadline for all children together, not one for each.
    int64_t ready_by = mono_us() + (int64_t)READY_WAIT_S * 1000000;
    for (child_process &c : kids) {
        std::string line;
        if (!child_line(c, line, ready_by) || line != "ready") {
            // Kept for display, and the first reason stays. Whether the step passes is decided
            // from the results read back.
            if (f.first_error.empty())
                f.first_error = line.empty() ? "a child did not get ready" : line;
        }
    }
    /* Every process is ready (model loaded, streams made) before the first
     * write, so no step times a model load. */
    int64_t step_start = mono_us() + 300000;
    // The start lies 300 ms ahead, so the line can reach all children before the first write is
    // due.
    for (child_process &c : kids)
        child_send(c, "start " + std::to_string(step_start) + "\n");
    // Audio, spread and decoding slack are in ms and become us here: 35000 + 3000 + 180000 ms
    // allow 218 s after the start.
    int64_t done_by = step_start + (r.ms + o.spread_ms + DECODE_WAIT_MS) * 1000;
    for (child_process &c : kids)
        child_wait(c, done_by);
    std::vector<stream_outcome> all;
    // Deleted whether or not it could be read, so the directory is empty when capacity_figure
    // removes it.
    for (const std::string &p : outs) {
        read_outcomes(p, all);
        unlink(p.c_str());
    }
    /* A process that failed left no outcome: fold_outcomes counts the
     * streams missing. */
    fold_outcomes(r, all, o, f);
    // Covers the whole step, loading included, and so is longer than the audio.
    f.wall_s = (mono_us() - began) / 1e6;
    return f;
}

/* The largest passing N below the smallest failing one, and whether a
 * failure bounded it at all. */
static int largest_ok(const std::vector<step_figures> &steps, bool *bounded,
                      bool step_figures::*held = &step_figures::ok)
{
    // The member pointer selects which of the two verdicts counts. If 1, 8 and 32 pass and 16
    // fails, lowest_fail is 16 and the answer is 8: a pass above a failure is ignored. 0 means
    // that nothing passed below the first failure.
    int lowest_fail = 0;
    for (const step_figures &s : steps)
        if (!(s.*held) && (lowest_fail == 0 || s.n < lowest_fail))
            lowest_fail = s.n;
    int best = 0;
    for (const step_figures &s : steps)
        if (s.*held && (lowest_fail == 0 || s.n < lowest_fail))
            best = std::max(best, s.n);
    if (bounded)
        *bounded = lowest_fail != 0;
    return best;
}

/* Up the ramp until a step fails, then halves the gap between the last
 * pass and the first failure while it is wider than a quarter of the pass
 * (and more than one): each step costs the length of the audio. */
static int next_n(const std::vector<step_figures> &steps, const std::vector<int> &ramp)
{
    bool bounded = false;
    int lo = largest_ok(steps, &bounded);
    // Still climbing: takes the first ramp value above the largest N tried. A value smaller than
    // one already run is therefore passed over, and 0 ends the search at the top of the ramp.
    if (!bounded) {
        int most = 0;
        for (const step_figures &s : steps)
            most = std::max(most, s.n);
        for (int n : ramp)
            if (n > most)
                return n;
        return 0;
    }
    int hi = 0;
    for (const step_figures &s : steps)
        if (!s.ok && (hi == 0 || s.n < hi))
            hi = s.n;
    // If the smallest N tried fails, lo is 0 and the search ends without going lower. With 16
    // passing and 32 failing the gap 16 exceeds 4, so 24 comes next; if that fails, 20 follows,
    // and then the gap of 4 is small enough to stop.
    if (lo == 0 || hi - lo <= std::max(1, lo / 4))
        return 0;
    // The gap is at least 2 here, so the middle lies strictly between the two and no N is run
    // twice.
    return (lo + hi) / 2;
}

static void print_step_header(void)
{
    // The column widths must stay in step with the format in print_step.
    printf("  %4s %6s %4s %7s %7s %7s %8s %8s %9s %5s %4s %7s %8s %6s %6s  %s\n", "N",
           "finals", "stop", "p50", "p95", "max", "worst50", "worst95", "werr", "exact", "fail",
           "wlag", "backlog", "wall", "load1", "ok");
}

static void print_step(const step_figures &s)
{
    char werr[32];
    snprintf(werr, sizeof werr, "%d/%d", s.werr_max, s.ref_words);
    // Cuts the text at the first space, which leaves the 1-minute figure.
    std::string load1 = s.load_before.substr(0, s.load_before.find(' '));
    printf("  %4d %6d %4d %7.0f %7.0f %7.0f %8.0f %8.0f %9s %5d %4d %7.0f %8lld %6.1f %6s  %s%s%s\n",
           s.n, s.finals, s.after_stop, s.pooled.p50, s.pooled.p95, s.pooled.max, s.worst_p50,
           s.worst_p95, werr, s.exact, s.failed + s.no_finals, s.write_lag_max,
           (long long)s.backlog_max, s.wall_s, load1.c_str(), s.ok ? "yes" : "NO",
           s.first_error.empty() ? "" : "  ", s.first_error.c_str());
}

static yyjson_mut_val *step_json(yyjson_mut_doc *d, const step_figures &s)
{
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_int(d, o, "n", s.n);
    yyjson_mut_obj_add_bool(d, o, "ok", s.ok);
    yyjson_mut_obj_add_bool(d, o, "pooled_ok", s.pooled_ok);
    yyjson_mut_obj_add_int(d, o, "finals", s.finals);
    yyjson_mut_obj_add_int(d, o, "finals_after_stop", s.after_stop);
    yyjson_mut_obj_add_real(d, o, "latency_p50_ms", s.pooled.p50);
    yyjson_mut_obj_add_real(d, o, "latency_p95_ms", s.pooled.p95);
    yyjson_mut_obj_add_real(d, o, "latency_max_ms", s.pooled.max);
    yyjson_mut_obj_add_real(d, o, "worst_stream_p50_ms", s.worst_p50);
    yyjson_mut_obj_add_real(d, o, "worst_stream_p95_ms", s.worst_p95);
    yyjson_mut_obj_add_int(d, o, "streams_without_final", s.no_finals);
    yyjson_mut_obj_add_int(d, o, "failed", s.failed);
    yyjson_mut_obj_add_int(d, o, "word_errors_worst_stream", s.werr_max);
    yyjson_mut_obj_add_int(d, o, "streams_exact", s.exact);
    yyjson_mut_obj_add_int(d, o, "reference_words", s.ref_words);
    yyjson_mut_obj_add_real(d, o, "max_write_lag_ms", s.write_lag_max);
    yyjson_mut_obj_add_int(d, o, "max_backlog_ms", s.backlog_max);
    yyjson_mut_obj_add_int(d, o, "max_dropped_samples", s.dropped_max);
    yyjson_mut_obj_add_int(d, o, "bad_documents", s.bad_docs);
    yyjson_mut_obj_add_real(d, o, "wall_s", s.wall_s);
    yyjson_mut_obj_add_strcpy(d, o, "load_average_before", s.load_before.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "gate", s.gate.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "first_error", s.first_error.c_str());
    // The text is stored only when there are errors to look at; otherwise it would just repeat the
    // reference.
    if (s.werr_max > 0)
        yyjson_mut_obj_add_strcpy(d, o, "worst_text", s.worst_text.c_str());
    return o;
}

static std::vector<int> default_ramp(int cpus)
{
    // With few processors the limit is expected at small N, so the steps are fine. Larger machines
    // climb in coarse steps, and next_n narrows the gap after the first failure.
    if (cpus <= 4)
        return {1, 2, 3, 4, 6, 8, 12, 16, 24, 32};
    return {1, 8, 16, 32, 64, 128};
}

static int capacity_figure(const options &o)
{
    print_context("capacity");
    std::string err;
    recording r;
    // The parent plays nothing itself. It needs the length for its deadlines and the time budget,
    // and the reference text to score what the children return.
    if (!load_recording(o, (int64_t)o.audio_s * 1000, r, err)) {
        fprintf(stderr, "streams-bench: %s\n", err.c_str());
        return 1;
    }
    std::vector<int> ramp = o.ramp.empty() ? default_ramp(affinity_cpus()) : o.ramp;
    const char *way = o.old_way ? "N processes, one default stream each (seven calls)"
                                : "one process, N streams on one model";
    printf("%s; every stream plays %s x%d with %d ms of silence (%.1f s) at real-time pace,"
           " 100 ms writes, a read every 50 ms; stream i starts i x %d/N ms after the first;"
           " the hosts' settings, language %s",
           way, o.audio.c_str(), r.repeats, (int)TAIL_MS, r.ms / 1000.0, o.spread_ms,
           o.language.c_str());
    if (o.old_way)
        printf(", TARNOVOX_THREADS=%d\n", o.threads);
    else
        printf(", decode_slots %d, threads_per_decode %d (0: the model's default)\n", o.slots,
               o.threads_per_decode);
    printf("a step holds when every stream's final latency p95 is at most %d ms; latency in ms\n",
           o.limit_ms);
    print_step_header();
    fflush(stdout);
    // mkdtemp writes the final name into this array, so it must be writable, and dir points into
    // it for the rest of the function.
    char dir_template[] = "/tmp/streams-bench-XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (!dir) {
        fprintf(stderr, "streams-bench: cannot make a temporary directory\n");
        return 1;
    }
    std::vector<step_figures> steps;
    int64_t began = mono_us();
    std::vector<int> skipped;
    // next_n looks at all results so far, so each step decides the next one; 0 ends the loop.
    for (int n; (n = next_n(steps, ramp)) != 0;) {
        // Audio, spread and 10 s for the rest: 35 + 3 + 10 = 48 s. With a budget of 900 s, a step
        // is no longer begun once more than 852 s have passed.
        double guess_s = r.ms / 1000.0 + o.spread_ms / 1000.0 + 10;
        // The first step runs whatever the budget, so there is at least one result. Later, the N
        // that no longer fits is noted and the search ends.
        if (!steps.empty() && (mono_us() - began) / 1e6 + guess_s > o.budget_s) {
            skipped.push_back(n);
            break;
        }
        steps.push_back(run_step(o, r, n, dir));
        print_step(steps.back());
        fflush(stdout);
    }
    // Works only on an empty directory, which run_step provides by deleting its files.
    rmdir(dir);
    // Halving the gap adds smaller N after larger ones. Sorting puts the JSON in order and makes
    // the last entry the largest N tried, as most needs.
    std::sort(steps.begin(), steps.end(),
              [](const step_figures &a, const step_figures &b) { return a.n < b.n; });
    bool bounded = false;
    int best = largest_ok(steps, &bounded);
    int most = steps.empty() ? 0 : steps.back().n;
    bool pooled_bounded = false;
    // Judges the same steps by the mild verdict. The search itself follows the strict one, so this
    // answer is limited to the N that happened to be tried.
    int pooled_best = largest_ok(steps, &pooled_bounded, &step_figures::pooled_ok);
    int cpus = affinity_cpus();
    // For example, 12 streams on 4 processors print as 3.00 a processor.
    printf("largest N with every stream's final p95 <= %d ms: %d on %d processor%s, %.2f a"
           " processor%s\n",
           o.limit_ms, best, cpus, cpus == 1 ? "" : "s", (double)best / cpus,
           bounded ? "" : " (no step failed; it was the most tried)");
    printf("the same by the p95 of all streams' finals together: %d%s\n", pooled_best,
           pooled_bounded ? "" : " (no step failed that way)");
    if (!skipped.empty())
        printf("not run for the time budget (--budget-s %d): N = %d\n", o.budget_s, skipped[0]);
    printf("finals: finals timed; stop: finals only the stop flushed (not timed); p50/p95/max:"
           " over all streams' finals; worst50/worst95: the stream with the highest; werr: word"
           " errors of the worst stream against the reference x%d; exact: streams with none;"
           " fail: streams that failed or timed no final; wlag: latest write behind its"
           " deadline; backlog: largest audio_ms - processed_ms; wall: the step in s; load1:"
           " the 1-minute load average before it\n",
           r.repeats);
    printf("load average at the end %s\n", load_average().c_str());
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    yyjson_mut_obj_add_val(d, root, "context", context_json(d, o));
    // The plain str call keeps the pointer without a copy, which is enough for these literals.
    yyjson_mut_obj_add_str(d, root, "way", o.old_way ? "seven calls" : "one model");
    yyjson_mut_obj_add_int(d, root, "repeats", r.repeats);
    yyjson_mut_obj_add_real(d, root, "audio_s_per_stream", r.ms / 1000.0);
    yyjson_mut_obj_add_int(d, root, "spread_ms", o.spread_ms);
    yyjson_mut_obj_add_int(d, root, "limit_ms", o.limit_ms);
    yyjson_mut_obj_add_int(d, root, "largest_ok", best);
    yyjson_mut_obj_add_real(d, root, "largest_ok_per_processor", (double)best / cpus);
    yyjson_mut_obj_add_int(d, root, "largest_ok_pooled_p95", pooled_best);
    yyjson_mut_obj_add_bool(d, root, "bounded_by_failure", bounded);
    yyjson_mut_obj_add_int(d, root, "most_tried", most);
    yyjson_mut_obj_add_strcpy(d, root, "load_average_end", load_average().c_str());
    yyjson_mut_val *arr = yyjson_mut_obj_add_arr(d, root, "steps");
    for (const step_figures &s : steps)
        yyjson_mut_arr_append(arr, step_json(d, s));
    // The exit code tells whether the JSON was written. A step that fails is the limit being
    // looked for, not an error of the program.
    int rc = write_json(o, d);
    yyjson_mut_doc_free(d);
    return rc;
}

int main(int argc, char **argv)
{
    options o;
    if (!parse_options(argc, argv, o)) {
        fputs(USAGE, stderr);
        return 2;
    }
    if (o.mode == "memory")
        return memory_figure(o);
    if (o.mode == "create")
        return create_figure(o);
    if (o.mode == "capacity")
        return capacity_figure(o);
    // This mode and the next are meant for the children that spawn_self starts, so the usage text
    // leaves them out.
    if (o.mode == "hold")
        return hold_child(o);
    if (o.mode == "play")
        return play_child(o);
    // Reached when the options were fine but the mode is unknown, which parse_options does not
    // check.
    fputs(USAGE, stderr);
    return 2;
}

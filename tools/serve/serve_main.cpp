// tarnovox-serve: live transcription over WebSocket, every stream on one
// model loaded at start. Options are checked and a stream is made once
// before the server listens, so that a typo or a broken model shows at
// start, not at the first client.
#include "front.h"
#include "serve_config.h"
#include "web_files.h"

extern "C" {
#include "../common/models.h"
#include "../common/options.h"
#include "../common/wait_policy.h"
}
#include "../common/open_stream.h"

#include <tarnovox.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// Where neither an option nor $TARNOVOX_THREADS says otherwise: on the
// shared model one thread a decode, so that as many decodes as processors
// run at once and a final seldom waits behind other streams' live decodes
// (bench/results/serve/: 80 streams on 15 cores at a final p95 under 1 s,
// against 64 with two threads a decode, in another sitting; on 2 cores the
// two were within the noise); a worker process of its own has one decode
// at a time, on two threads.
constexpr int SERVE_THREADS_SHARED = 1;
constexpr int SERVE_THREADS_PROCESS = 2;

// Descriptors the front process keeps for itself beyond its connections:
// standard streams, the listener, the event loop's own and the reserve,
// with room to spare.
constexpr int FRONT_DESCRIPTORS = 32;
constexpr int DEFAULT_MAX_CONNECTIONS = 1024;

enum {
    OPT_HOST = 1000, OPT_PORT, OPT_MAX_STREAMS, OPT_MAX_CONNECTIONS, OPT_ALLOW_ORIGIN,
    OPT_ALLOW_HOST, OPT_IDLE, OPT_ISOLATION, OPT_DECODE_SLOTS, OPT_HELP,
    OPT_VERSION
};

// Processors a thread of the audio pool serves: a stream at 48 kHz costs
// some 3 % of a core to convert, and a machine takes about STREAMS_PER_SLOT
// streams a processor, so one thread for eight leaves room; a client that
// sends faster than real time waits for its turn, not the others.
constexpr int PROCESSORS_PER_AUDIO_THREAD = 8;

const struct option SERVE_OPTIONS[] = {
    {"host", required_argument, nullptr, OPT_HOST},
    {"port", required_argument, nullptr, OPT_PORT},
    {"max-streams", required_argument, nullptr, OPT_MAX_STREAMS},
    {"max-connections", required_argument, nullptr, OPT_MAX_CONNECTIONS},
    {"allow-origin", required_argument, nullptr, OPT_ALLOW_ORIGIN},
    {"allow-host", required_argument, nullptr, OPT_ALLOW_HOST},
    {"idle-seconds", required_argument, nullptr, OPT_IDLE},
    {"isolation", required_argument, nullptr, OPT_ISOLATION},
    {"decode-slots", required_argument, nullptr, OPT_DECODE_SLOTS},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

int processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

// Idle connections cost the front process a descriptor each: the soft
// limit is raised as far as the hard one allows (often 1024 against some
// hundred thousand), and the default number of connections leaves room
// below it for the front's own.
int descriptor_limit()
{
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return 1024;
    if (r.rlim_cur < r.rlim_max) {
        struct rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            r = raised;
    }
    return r.rlim_cur > (rlim_t)INT32_MAX ? INT32_MAX : (int)r.rlim_cur;
}

// The decode slots the library gives a model of threads-thread decodes
// when none are asked for.
int default_slots(int asked, int threads)
{
    if (asked > 0)
        return asked;
    int n = processors() / (threads > 0 ? threads : 1);
    return n > 0 ? n : 1;
}

int default_max_connections(int limit)
{
    int room = limit - FRONT_DESCRIPTORS;
    return room < 1 ? 1 : room > DEFAULT_MAX_CONNECTIONS ? DEFAULT_MAX_CONNECTIONS : room;
}

void print_help(int thread_streams, int process_streams, int default_connections)
{
    std::printf(
"Usage: tarnovox-serve [OPTION]...\n"
"Serves live transcription over WebSocket: a client connects to\n"
"ws://HOST:PORT/v1/stream, sends audio and gets each result document as it\n"
"comes. The model is loaded once; every stream runs on it. GET / serves a\n"
"page that captions the microphone or a recording in the browser, GET\n"
"/healthz the server's state as JSON and GET /metrics its Prometheus metrics.\n"
"\n"
"Server:\n"
"      --host ADDRESS       address to listen on (default 127.0.0.1)\n"
"      --port N             port, 0..65535; 0 picks a free one (default 8700)\n"
"      --isolation MODE     thread: every stream in this process, its decodes\n"
"                           scheduled across streams (default); process: each\n"
"                           stream in a process of its own, forked with the\n"
"                           model loaded, one decode at a time each\n"
"      --decode-slots N     decodes at once across the streams (thread), 0..256;\n"
"                           0: processors / threads (default)\n"
"      --max-streams N      streams at once, 1..4096; more get HTTP 503, as do\n"
"                           new streams while finals wait for every decode slot\n"
"                           or the open streams need every slot (thread)\n"
"                           (default: 4 a decode slot with thread, here %d;\n"
"                           processors / 2 with process, here %d)\n"
"      --max-connections N  connections at once that are not streams (requests\n"
"                           being read or answered), 1..1048576; over it the\n"
"                           oldest one is closed (default: the descriptor\n"
"                           limit less %d, at most %d; here %d)\n"
"      --allow-origin LIST  comma-separated origins (http://host:port) whose\n"
"                           pages may connect, or *; the server's own page and\n"
"                           clients that send no Origin are always allowed\n"
"      --allow-host LIST    comma-separated host names (no port) that requests\n"
"                           may name in Host besides the listening address and,\n"
"                           on loopback, localhost; * any. Others get HTTP 421\n"
"      --idle-seconds N     close a stream without audio for N s, 1..86400\n"
"                           (default 30)\n"
"      --log                keep whisper.cpp's log output on stderr\n"
"The server's own defaults below: finals greedy (--beam 0), as beam search\n"
"costs each final several decodes' time on the shared scheduler, and a first\n"
"live result one step after speech starts (--live-min-ms), which a client\n"
"may raise but not lower.\n",
        thread_streams, process_streams, FRONT_DESCRIPTORS, DEFAULT_MAX_CONNECTIONS,
        default_connections);
    static const host_default serve_defaults[] = {
        {"live_min_ms", SERVE_LIVE_MIN_MS}, {"beam", SERVE_BEAM}, {nullptr, nullptr}};
    print_library_help(stdout, "",
                       (std::to_string(SERVE_THREADS_SHARED) + " (thread) or " +
                        std::to_string(SERVE_THREADS_PROCESS) + " (process)")
                           .c_str(),
                       serve_defaults);
    std::printf(
"\n"
"  -h, --help               show this help and exit\n"
"  -V, --version            show the program and library versions and exit\n"
"\n"
"SIGTERM or SIGINT refuses new streams (and /healthz answers 503), lets every\n"
"stream send its last results and close with 1001, and exits with 0. Errors\n"
"exit with 1, bad usage with 2.\n");
}

int usage_error(const std::string &line)
{
    std::fprintf(stderr, "tarnovox-serve: %s\n", line.c_str());
    return 2;
}

int run_error(const std::string &line)
{
    std::fprintf(stderr, "tarnovox-serve: %s\n", line.c_str());
    return 1;
}

int apply_serve_option(int id, const char *arg, serve_config *cfg)
{
    std::string bad;
    switch (id) {
    case OPT_HOST: cfg->host = arg; break;
    case OPT_PORT:
        if (parse_int_in(arg, 0, 65535, &cfg->port))
            return usage_error(std::string("invalid value '") + arg +
                               "' for --port: expected an integer from 0 to 65535");
        break;
    case OPT_MAX_STREAMS:
        if (parse_int_in(arg, 1, 4096, &cfg->max_streams))
            return usage_error(std::string("invalid value '") + arg +
                               "' for --max-streams: expected an integer from 1 to 4096");
        break;
    case OPT_MAX_CONNECTIONS:
        if (parse_int_in(arg, 1, 1048576, &cfg->max_connections))
            return usage_error(std::string("invalid value '") + arg +
                               "' for --max-connections: expected an integer from 1 to 1048576");
        break;
    case OPT_IDLE:
        if (parse_int_in(arg, 1, 86400, &cfg->idle_seconds))
            return usage_error(std::string("invalid value '") + arg +
                               "' for --idle-seconds: expected an integer from 1 to 86400");
        break;
    case OPT_ISOLATION:
        if (!strcmp(arg, "thread"))
            cfg->isolation = isolation_mode::thread;
        else if (!strcmp(arg, "process"))
            cfg->isolation = isolation_mode::process;
        else
            return usage_error(std::string("invalid value '") + arg +
                               "' for --isolation: expected thread or process");
        break;
    case OPT_DECODE_SLOTS:
        if (parse_int_in(arg, 0, 256, &cfg->decode_slots))
            return usage_error(std::string("invalid value '") + arg +
                               "' for --decode-slots: expected an integer from 0 to 256");
        break;
    case OPT_ALLOW_ORIGIN:
        if (!parse_origin_list(arg, &cfg->origins, &bad))
            return usage_error("invalid origin '" + bad +
                               "' for --allow-origin: expected http(s)://host[:port] or *");
        break;
    case OPT_ALLOW_HOST:
        if (!parse_host_list(arg, &cfg->hosts, &bad))
            return usage_error("invalid host '" + bad +
                               "' for --allow-host: expected a host name or address without a "
                               "port, or *");
        break;
    }
    return 0;
}

// Returns -1 to go on, else the exit status.
int parse_command_line(int argc, char **argv, serve_config *cfg, struct options *lib)
{
    struct option all[64];
    join_options(LIBRARY_OPTIONS, SERVE_OPTIONS, all, sizeof all / sizeof all[0]);
    init_options(lib);
    int process_streams = processors() / 2 > 0 ? processors() / 2 : 1;
    cfg->max_streams = 0;  // the default is the isolation's
    int limit = descriptor_limit();
    int default_connections = default_max_connections(limit);
    cfg->max_connections = default_connections;
    opterr = 0;
    int id;
    while ((id = getopt_long(argc, argv, ":m:l:hV", all, nullptr)) != -1) {
        if (id == 'h' || id == OPT_HELP) {
            print_help(STREAMS_PER_SLOT * default_slots(cfg->decode_slots, SERVE_THREADS_SHARED),
                       process_streams, default_connections);
            return 0;
        }
        if (id == 'V' || id == OPT_VERSION) {
            std::printf("tarnovox-serve %s (libtarnovox %s)\n", TARNOVOX_SERVE_VERSION,
                        tarnovox_version());
            return 0;
        }
        if (id == '?')
            return usage_error(std::string("unknown option '") + argv[optind - 1] +
                               "' (see --help)");
        if (id == ':')
            return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        if (id >= OPT_HOST) {
            int status = apply_serve_option(id, optarg, cfg);
            if (status)
                return status;
            continue;
        }
        char err[512];
        enum parse_result applied = apply_option(id, optarg, lib, err, sizeof err);
        if (applied == PARSE_ERROR)
            return usage_error(err);
        if (applied == PARSE_FAILED)
            return run_error(err);
    }
    if (optind < argc)
        return usage_error(std::string("unexpected argument '") + argv[optind] + "' (see --help)");
    if (cfg->max_streams == 0)
        cfg->max_streams = cfg->isolation == isolation_mode::process ? process_streams : -1;
    char err[512];
    if (check_library_options(lib, err, sizeof err) == PARSE_ERROR)
        return usage_error(err);
    if (cfg->max_connections > limit - FRONT_DESCRIPTORS)
        std::fprintf(stderr,
                     "tarnovox-serve: warning: --max-connections %d leaves no room below the "
                     "descriptor limit of %d; when descriptors run out, the oldest "
                     "connections are closed\n",
                     cfg->max_connections, limit);
    // the name --host gave is one the server answers for, unless it is the
    // wildcard that names no host
    if (cfg->host != "0.0.0.0" && cfg->host != "::" && cfg->host != "[::]")
        for (char c : cfg->host)
            cfg->hosts.listen_name += (char)tolower((unsigned char)c);
    return -1;
}

// Loads the model and makes and ends one stream on it, as every client's
// will be made. The library's choice of gate (Silero when the model has
// it, else the energy gate) is made here, once, and kept for every
// client's stream. Nothing is decoded: a process forked from this
// one may decode on several threads (docs/c-api.md, on fork).
tarnovox_model *load_and_check(serve_config *cfg, std::string *why)
{
    tarnovox_model_params mp = cfg->model_params();
    tarnovox_model *model = nullptr;
    char warning[512], err[1024];
    if (open_model(cfg->model.c_str(), &mp, &model, err, sizeof err) != TARNOVOX_OK) {
        *why = err;
        return nullptr;
    }
    tarnovox_params p = cfg->params;
    tarnovox_stream *s = nullptr;
    if (open_stream_on(model, &mp, &p, cfg->silero_asked, &s, warning, sizeof warning, err,
                       sizeof err) != TARNOVOX_OK) {
        tarnovox_model_release(model);
        *why = err;
        return nullptr;
    }
    tarnovox_stream_destroy(s);
    if (warning[0])
        std::fprintf(stderr, "tarnovox-serve: %s\n", warning);
    cfg->params.gate = p.gate;
    return model;
}

}  // namespace

// Many decodes share the processors: OpenMP threads that spin while they
// wait take the cores the other streams' decodes need (two streams on two
// cores fell ten seconds behind); forked workers inherit the policy too.
int main(int argc, char **argv)
{
    sleep_while_waiting(argv);
#ifdef __GLIBC__
    // Every decode thread would otherwise get an arena of its own, whose
    // freed memory stays resident after a wave of streams has gone.
    if (!getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, 2);
#endif
    serve_config cfg;
    struct options lib;
    int status = parse_command_line(argc, argv, &cfg, &lib);
    if (status >= 0)
        return status;
    tarnovox_error e;
    // the options passed the table as they were parsed
    if (options_stream_params(&lib, &cfg.params, &e) != TARNOVOX_OK)
        return run_error(e.text);
    char path[4096], note[512], err[4096];
    if (model_find(lib.model, lib.download, cfg.params.language, path, sizeof path, note,
                   sizeof note, err, sizeof err)) {
        std::fprintf(stderr, "tarnovox-serve: %s\n", err);
        return 1;
    }
    if (note[0])
        std::fprintf(stderr, "tarnovox-serve: note: %s\n", note);
    cfg.model = path;
    cfg.web_dir = web_folder();
    // The server's own default, which the environment's variable beats
    if (!setting_given(&lib, "live_min_ms") && !getenv("TARNOVOX_LIVE_MIN_MS") &&
        tarnovox_params_set(&cfg.params, "live_min_ms", SERVE_LIVE_MIN_MS, &e) !=
            TARNOVOX_OK)
        return run_error(e.text);
    // Finals greedy unless --beam or TARNOVOX_BEAM asks for the beam: with
    // many streams on one scheduler, beam-searched finals took one
    // stream's final p95 to 1.3-1.7 s and left no stream count at p95 <= 1 s
    // (bench/results/serve/README.md).
    if (!setting_given(&lib, "beam") && !getenv("TARNOVOX_BEAM") &&
        tarnovox_params_set(&cfg.params, "beam", SERVE_BEAM, &e) != TARNOVOX_OK)
        return run_error(e.text);
    cfg.silero_asked = lib.vad == VAD_SILERO;
    tarnovox_model_params mp;
    options_model_params(&lib,
                         cfg.isolation == isolation_mode::process ? SERVE_THREADS_PROCESS
                                                                  : SERVE_THREADS_SHARED,
                         &mp);
    cfg.threads = mp.threads_per_decode;
    cfg.vad_model_given = mp.vad_model_path != nullptr;
    if (cfg.vad_model_given)
        cfg.vad_model = mp.vad_model_path;
    cfg.keep_logs = mp.keep_logs != 0;
    if (cfg.max_streams < 0) {
        tarnovox_model_params check = cfg.model_params();
        cfg.max_streams = STREAMS_PER_SLOT * default_slots(check.decode_slots, cfg.threads);
    }
    cfg.stop_threads = default_slots(cfg.decode_slots, cfg.threads) + 2;
    cfg.audio_threads = 1 + processors() / PROCESSORS_PER_AUDIO_THREAD;
    std::string why;
    tarnovox_model *model = load_and_check(&cfg, &why);
    if (!model)
        return run_error(why);
    status = run_front(cfg, model);
    tarnovox_model_release(model);
    return status;
}

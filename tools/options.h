/* Command-line options of tarnovox-stream and their translation into the
 * library's start arguments and TARNOVOX_* environment variables. */
#ifndef TARNOVOX_STREAM_OPTIONS_H
#define TARNOVOX_STREAM_OPTIONS_H

#include <stddef.h>

enum vad_mode { VAD_DEFAULT, VAD_SILERO, VAD_ENERGY, VAD_OFF };
enum raw_format { RAW_S16LE, RAW_F32LE };

/* Numbers left at -1 (or a null text) were not given: the library's own
 * default or the caller's environment then applies. */
struct options {
    const char *input;          /* a file path, or "-" for standard input */
    const char *model;
    const char *language;
    const char *vad_model;
    const char *srt_path;
    const char *vtt_path;
    enum vad_mode vad;
    enum raw_format format;
    int rate;
    int step_ms;
    int length_ms;
    int max_utterance_ms;
    int threads;
    int max_tokens;
    int vad_pad_ms;
    int endpoint_ms;
    int split_context;
    int sparse_live_ms;
    double vad_threshold;
    double energy_threshold;
    int fast;
    int json;
    int stats;
    int keep_logs;
    int raw_options_given;      /* --format or --rate seen */
};

enum parse_result { PARSE_RUN, PARSE_EXIT_OK, PARSE_ERROR };

/* Fills o from the command line. On PARSE_ERROR, err holds one line (without
 * the program prefix); on PARSE_EXIT_OK, --help or --version was printed. */
enum parse_result parse_options(int argc, char **argv, struct options *o,
                                char *err, size_t err_len);

/* The model used when --model is absent: $TARNOVOX_MODEL, else the first
 * provisioned model that exists, else the build-time path (so that the
 * error names where it was looked for). */
const char *default_model_path(void);

/* What this host starts streams with where neither an option nor the
 * environment says otherwise: longer utterances, an endpoint inside the
 * step, and live decodes every other step past 2.5 s. */
enum {
    HOST_MAX_UTTERANCE_MS = 10000,
    HOST_ENDPOINT_MS = 300,
    HOST_SPLIT_CONTEXT = 0,
    HOST_SPARSE_LIVE_MS = 2500
};

/* Sets the TARNOVOX_* variables that the given options stand for, and the
 * host's defaults for those that neither the options nor the environment
 * set. */
void export_options(const struct options *o);

#endif

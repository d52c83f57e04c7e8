/* Command-line options of tarnovox-stream and their translation into the
 * library's start arguments and TARNOVOX_* environment variables. */
#ifndef TARNOVOX_STREAM_OPTIONS_H
#define TARNOVOX_STREAM_OPTIONS_H

#include <getopt.h>
#include <stddef.h>
#include <stdio.h>

enum vad_mode { VAD_DEFAULT, VAD_SILERO, VAD_ENERGY, VAD_OFF };
enum raw_format { RAW_S16LE, RAW_F32LE };
enum input_kind { INPUT_FILE, INPUT_STDIN, INPUT_MIC };
enum listing { LIST_NONE, LIST_DEVICES, LIST_MODELS };

/* Numbers left at -1 (or a null text) were not given: the library's own
 * default or the caller's environment then applies. */
struct options {
    enum input_kind source;
    const char *input;          /* the file path, "-", or null for --mic */
    const char *device;         /* --mic's capture device; null: the default */
    enum listing list;          /* print this instead of transcribing */
    const char *model;          /* --model as given: a path or a file name */
    const char *language;
    const char *vad_model;
    const char *srt_path;
    const char *vtt_path;
    enum vad_mode vad;
    enum raw_format format;
    int rate;
    int channels;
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
    int text;
    int stats;
    int keep_logs;
    int raw_options_given;      /* --format, --rate or --channels seen */
};

enum parse_result { PARSE_RUN, PARSE_EXIT_OK, PARSE_ERROR };

/* The recogniser's and the speech gate's options (-m, -l and the long ones),
 * as getopt_long entries; their ids are below 1000, and another host keeps
 * its own ids from 1000 up. */
extern const struct option LIBRARY_OPTIONS[];

/* Copies the entries of a and then b into out, ending with the zero entry
 * getopt_long wants; out_len counts that entry. Returns the entries copied. */
size_t join_options(const struct option *a, const struct option *b, struct option *out,
                    size_t out_len);

/* Every number unset (-1), every text null. */
void init_options(struct options *o);

/* Checks and stores one option's value by its getopt id. On PARSE_ERROR err
 * holds one line. */
enum parse_result apply_option(int id, const char *arg, struct options *o, char *err,
                               size_t err_len);

/* Settles --vad from --vad-model and refuses a model with another gate.
 * On PARSE_ERROR err holds one line. */
enum parse_result check_library_options(struct options *o, char *err, size_t err_len);

/* Reads a whole decimal integer from lo to hi into out: 0, or -1. */
int parse_int_in(const char *text, long lo, long hi, int *out);

/* The help lines of LIBRARY_OPTIONS; after_model is printed below --model,
 * threads_default names the default of --threads. */
void print_library_help(FILE *out, const char *after_model, const char *threads_default);

/* Fills o from the command line. On PARSE_ERROR, err holds one line (without
 * the program prefix); on PARSE_EXIT_OK, --help or --version was printed. */
enum parse_result parse_options(int argc, char **argv, struct options *o,
                                char *err, size_t err_len);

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

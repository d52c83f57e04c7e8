/* Command-line options the hosts share. The recogniser's and the speech
 * gate's options are settings of the
 * library's table: each is checked there as it is parsed and kept as text,
 * to be laid over the environment when the stream is made. */
#ifndef TARNOVOX_STREAM_OPTIONS_H
#define TARNOVOX_STREAM_OPTIONS_H

#include <tarnovox.h>

#include <getopt.h>
#include <stddef.h>
#include <stdio.h>

/* VAD_DEFAULT: no option named the gate, so the environment or the table's
 * default decides, and a Silero model that cannot be loaded is no error. */
enum vad_mode { VAD_DEFAULT, VAD_SILERO, VAD_ENERGY, VAD_OFF };
enum raw_format { RAW_S16LE, RAW_F32LE };
enum input_kind { INPUT_FILE, INPUT_STDIN, INPUT_MIC };
enum listing { LIST_NONE, LIST_DEVICES, LIST_MODELS };

/* One library option as given: a setting of the library's table and its
 * text. */
struct setting_text {
    const char *name;
    const char *value;
};

/* The settings the library options can name; each is kept once, the last
 * value given winning. */
enum { SETTING_TEXTS_MAX = 32 };

/* Numbers left at -1 (or a null text) were not given: the environment or
 * the default then applies. */
struct options {
    enum input_kind source;
    const char *input;          /* the file path, "-", or null for --mic */
    const char *device;         /* --mic's capture device; null: the default */
    enum listing list;          /* print this instead of transcribing */
    const char *model;          /* --model as given: a path or a name */
    int download;               /* --download: fetch a named model that is missing */
    const char *vad_model;
    const char *srt_path;
    const char *vtt_path;
    enum vad_mode vad;
    enum raw_format format;
    int rate;
    int channels;
    int threads;
    struct setting_text settings[SETTING_TEXTS_MAX];
    int n_settings;
    int max_utterance_given;    /* --max-utterance-ms seen: --length-ms yields to it */
    struct tarnovox_params checked;  /* where each value was tried */
    int fast;
    int json;
    int text;
    int stats;
    int keep_logs;
    int raw_options_given;      /* --format, --rate or --channels seen */
};

/* PARSE_FAILED: a value of the right form that the library refuses, such
 * as a language code the recogniser does not know; an error, not bad
 * usage. */
enum parse_result { PARSE_RUN, PARSE_EXIT_OK, PARSE_ERROR, PARSE_FAILED };

/* The ids of long options without a short letter start here. */
enum { OPTION_ID_LONG = 256 };

/* The recogniser's and the speech gate's options (-m, -l and the long ones),
 * as getopt_long entries; their ids are below 512, and a host keeps its own
 * ids from 512 up. */
extern const struct option LIBRARY_OPTIONS[];

/* Copies the entries of a and then b into out, ending with the zero entry
 * getopt_long wants; out_len counts that entry. Returns the entries copied. */
size_t join_options(const struct option *a, const struct option *b, struct option *out,
                    size_t out_len);

/* Every number unset (-1), every text null, no setting given. */
void init_options(struct options *o);

/* Checks and stores one library option's value by its getopt id; a
 * setting's value is tried in the library's table; another id is ignored. On PARSE_ERROR (bad
 * usage) or PARSE_FAILED err holds one line. */
enum parse_result apply_option(int id, const char *arg, struct options *o, char *err,
                               size_t err_len);

/* Tries arg as the table's setting in p, the value of --option. PARSE_RUN;
 * else PARSE_FAILED (a language the recogniser does not know) or
 * PARSE_ERROR (bad usage, with what the table takes), err holding one
 * line. */
enum parse_result try_setting(struct tarnovox_params *p, const char *option,
                              const char *setting, const char *arg, char *err, size_t len);

/* 1 when an option gave the table's setting name, else 0. */
int setting_given(const struct options *o, const char *name);

/* Settles --vad from --vad-model and refuses a model with another gate.
 * On PARSE_ERROR err holds one line. */
enum parse_result check_library_options(struct options *o, char *err, size_t err_len);

/* "invalid value 'VALUE' for --OPT: expected EXPECTED" in err; PARSE_ERROR. */
enum parse_result bad_value(char *err, size_t len, const char *opt, const char *value,
                            const char *expected);

/* Reads a whole decimal integer from lo to hi into out: 0, or -1. */
int parse_int_in(const char *text, long lo, long hi, int *out);

/* A setting whose default in this host is not the table's. */
struct host_default {
    const char *setting;
    const char *value;
};

/* The help lines of LIBRARY_OPTIONS; after_model is printed below --model,
 * threads_default names the default of --threads, and defaults (ending in
 * a null setting; null for none) the host's own defaults of settings. */
void print_library_help(FILE *out, const char *after_model, const char *threads_default,
                        const struct host_default *defaults);

/* A stream's settings: the table's defaults, then the TARNOVOX_ variables
 * (tarnovox_params_from_env), then the options, which win over both.
 * Returns TARNOVOX_OK, or the code of the setting the library refused with
 * its text in err. */
int options_stream_params(const struct options *o, struct tarnovox_params *p,
                          struct tarnovox_error *err);

/* The model's settings for one stream a process (one decode slot), which
 * the settings table does not hold: --threads, else $TARNOVOX_THREADS, else
 * default_threads; --vad-model, else $TARNOVOX_VAD_MODEL, else the model
 * beside the whisper model; whisper.cpp's log kept with --log or
 * TARNOVOX_LOG=1. The variables are read by tarnovox_model_params_from_env,
 * as tarnovox_start reads them. The path in mp points into o or the
 * environment. */
void options_model_params(const struct options *o, int default_threads,
                          struct tarnovox_model_params *mp);

#endif

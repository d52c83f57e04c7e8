/*
 * tarnovox — live speech-to-text for a stream of 16 kHz mono float audio.
 *
 * Two ways in. The seven calls below drive one default stream per process:
 * a host starts it with a whisper.cpp model, pushes samples as they arrive,
 * polls JSON results and stops it; its configuration beyond the two start
 * arguments comes from TARNOVOX_* environment variables read at each start
 * (see docs/legacy.md). The model and stream objects further down load a model
 * once and run any number of streams on it, each with its own settings.
 *
 * A background decode thread per stream cuts the audio into utterances
 * with a speech gate and decodes them; each read returns every live and
 * final result produced since the previous read, with the stream's running
 * statistics. No call throws.
 *
 * The seven calls may be made from any thread at any time. Start and stop
 * calls from different threads are serialised against each other. Failure
 * is reported by the return value, with the reason in tarnovox_last_error().
 */
#ifndef TARNOVOX_H
#define TARNOVOX_H

#include <stdint.h>

/* The version of this header; tarnovox_version() gives the library's. */
#define TARNOVOX_VERSION_MAJOR 1
#define TARNOVOX_VERSION_MINOR 0
#define TARNOVOX_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarnovox_model tarnovox_model;
typedef struct tarnovox_stream tarnovox_stream;

#if defined(TARNOVOX_BUILDING)
#define TARNOVOX_API __attribute__((visibility("default")))
#else
#define TARNOVOX_API
#endif

/* Starts the stream with the whisper.cpp model at model_path (read-only, not
 * kept; a model name such as "base.en" is found as tarnovox_model_find
 * finds it). step_ms is the decode step and length_ms bounds one utterance, both
 * in milliseconds; 0 or less asks for the defaults (500 and 5000). A stream
 * that is already running is stopped first, unless model_path is null or
 * empty. Returns 0 when the stream runs, -1 on failure (model missing or not
 * a model, out of memory, thread creation failed); blocks while the model
 * loads. */
TARNOVOX_API int tarnovox_start(const char *model_path, int32_t step_ms, int32_t length_ms);

/* Pushes n_samples mono 16 kHz float samples; pcm is only read during the
 * call. Never waits for decoding: when the ring is full the oldest audio is
 * overwritten and counted in "dropped_samples". Returns n_samples, or -1
 * when pcm is null, n_samples <= 0 or no stream is running. */
TARNOVOX_API int32_t tarnovox_write(const float *pcm, int32_t n_samples);

/* Returns a newly allocated NUL-terminated JSON text holding every result
 * produced since the previous read (which it removes from the library) and
 * the stream's statistics; before any start, {"error":"..."}. The caller
 * frees it with tarnovox_free_string. Returns null only when out of memory. */
TARNOVOX_API char *tarnovox_read(void);

/* Frees a text returned by tarnovox_read. Null does nothing; any other
 * pointer is undefined behaviour. */
TARNOVOX_API void tarnovox_free_string(char *text);

/* Ends the thread, decodes what is left of the open utterance as a final
 * result, and releases the models and the audio. Results not yet read stay
 * readable until the next successful start. Never fails; any number of
 * calls, at any time. */
TARNOVOX_API void tarnovox_stop(void);

/* The last error text: empty before the first start, "no error" after a
 * successful one. The pointer is to a copy for the calling thread, taken
 * whole: it stays as it is until the same thread calls tarnovox_last_error
 * again, and is valid until that thread ends. Do not free it. */
TARNOVOX_API const char *tarnovox_last_error(void);

/* The library's version text, "MAJOR.MINOR.PATCH" ("1.0.0"); owned by the
 * library. */
TARNOVOX_API const char *tarnovox_version(void);

/* ---------------------------------------------------------------------------
 * Models and streams.
 *
 * A model holds the recogniser's weights, loaded once, read-only and shared
 * by any number of streams; it also owns a small pool of decode states and
 * a scheduler that lets at most decode_slots decodes run at once, finals
 * before live decodes, so that many streams never oversubscribe the
 * machine. A stream holds one audio stream: its ring, its speech gate, the
 * open utterance, its pending results and its own settings. Streams never
 * read the environment; only the seven calls above and
 * tarnovox_params_from_env do.
 *
 * Threads: different streams are fully independent, and calls on
 * different streams may be made from any threads at once. Calls on one
 * stream: write, read and stop may come from different threads at once
 * (a writer thread and a reader thread, as with the seven calls); destroy
 * must be the last call on a stream and must not overlap any other call on
 * it. Model calls may be made from any thread at any time.
 *
 * Ownership: tarnovox_model_load returns a model with one reference, the
 * caller's. Every stream created on it takes a reference of its own, so a
 * model may be released before its streams: the weights go with the last
 * of them. Texts from tarnovox_stream_read belong to the caller and are
 * freed with tarnovox_free_string.
 *
 * Errors: every call that can fail takes a struct tarnovox_error *, which
 * may be null; on failure it receives one of the codes below and a one-line
 * text, and on success its code is TARNOVOX_OK and its text empty.
 * ------------------------------------------------------------------------- */

enum {
    TARNOVOX_OK = 0,
    TARNOVOX_E_ARGUMENT = -1, /* a null or out-of-range argument, an unknown setting */
    TARNOVOX_E_MODEL = -2,    /* the recognition model is missing or not a model */
    TARNOVOX_E_LANGUAGE = -3, /* a language code the model does not know */
    TARNOVOX_E_VAD = -4,      /* the Silero gate was asked for and its model is unusable */
    TARNOVOX_E_MEMORY = -5,   /* out of memory */
    TARNOVOX_E_THREAD = -6,   /* a thread could not be created */
    TARNOVOX_E_STOPPED = -7   /* the stream has been stopped */
};

struct tarnovox_error {
    int32_t code;   /* TARNOVOX_OK or a TARNOVOX_E_* code */
    char text[256]; /* NUL-terminated UTF-8, one line */
};

/* A short fixed text for a code ("out of memory" for TARNOVOX_E_MEMORY),
 * "unknown error code" for any other value; owned by the library.
 * Thread-safe. */
TARNOVOX_API const char *tarnovox_error_string(int32_t code);

/* The speech gate. AUTO is the Silero gate when the model has a usable
 * Silero model, else the energy gate, with the reason in the stream's
 * "gate_note" (see tarnovox_stream_gate); SILERO insists on Silero and
 * fails the stream without it. */
enum tarnovox_gate {
    TARNOVOX_GATE_SILERO = 0,
    TARNOVOX_GATE_ENERGY = 1,
    TARNOVOX_GATE_OFF = 2,
    TARNOVOX_GATE_AUTO = 3
};

/* A stream's settings. Take them from tarnovox_default_params() and change
 * fields or call tarnovox_params_set; the size field, set by the default,
 * lets later versions add fields at the end without breaking compiled
 * hosts. Each field is the setting of the same name (see
 * tarnovox_params_info for ranges and help). */
struct tarnovox_params {
    uint32_t size;            /* sizeof(struct tarnovox_params), set by the default */
    int32_t step_ms;          /* decode step: 50..10000 (500) */
    int32_t max_utterance_ms; /* longest utterance before a cut: 1000..30000 (10000) */
    int32_t endpoint_ms;      /* quiet that ends an utterance: 0..5000, 0 a silent step (300) */
    int32_t sparse_live_ms;   /* live decodes every other step past this: 0..30000, 0 never (2500) */
    int32_t split_context;    /* 1: prompt the utterance after a length cut (0) */
    int32_t gate;             /* enum tarnovox_gate (TARNOVOX_GATE_AUTO) */
    float vad_threshold;      /* Silero speech probability: 0..1 (0.5) */
    float energy_threshold;   /* energy gate level: 0..1 (0.001) */
    int32_t vad_pad_ms;       /* audio kept before speech: 0..2000 (100) */
    int32_t max_tokens;       /* tokens per decode: 1..2147483647 (256) */
    char language[32];        /* "auto" or a language code such as "en" ("auto") */
    /* Added later; a struct of the first size (ending at language) gets their
     * defaults. */
    int32_t beam;             /* finals by beam search of this width: 0..8, 0 greedy (5) */
    int32_t fallback;         /* 1: a final that looks failed is decoded again warmer (1) */
    int32_t final_context_ms; /* finals decoded with this much audio before them: 0..5000 (0) */
    /* Added since; a struct that ends at final_context_ms gets their
     * defaults. */
    int32_t result_detail;    /* 1: each segment also gives "language", "p" and "words" (0) */
    int32_t translate;        /* 1: speech in another language decoded into English (0) */
    char prompt[1001];        /* every decode's initial prompt: at most 1000 bytes of UTF-8 ("") */
    /* Added since; a struct that ends at prompt gets its default. */
    int32_t live_min_ms;      /* shortest utterance with a live result: 100..5000 (800) */
    /* Added since; a struct that ends at live_min_ms gets its default. */
    int32_t final_full_context; /* 1: finals heard with the encoder's whole context (0) */
    /* Added since; a struct that ends at final_full_context gets their
     * defaults. */
    int32_t finals_prompt_gap_ms; /* prompt with the last finals an utterance starting within
                                     this many ms of them: 0..10000, 0 never (0) */
    int32_t fragment_wait_ms;     /* quiet that ends an utterance under 1.5 s: 0..5000, 0 the
                                     endpoint's (0) */
    /* Added since; a struct that ends at fragment_wait_ms gets its
     * default. */
    int32_t commit_agreed_ms;     /* commit a sentence two live decodes agree on once it ends
                                     this many ms before the newest audio: 0..10000, 0 never
                                     (0) */
    int32_t tokens_per_second;    /* tokens a decode may produce per second of its audio, 16
                                     more, within max_tokens: 0..100, 0 only max_tokens (0) */
    /* Added since; a struct that ends at tokens_per_second gets its
     * default. */
    char live_model[1024];        /* a smaller model's path or name for the live text only,
                                     loaded when the stream is created: at most 1023 bytes
                                     ("": the stream's own model) */
};

/* The settings the hosts shipped with the library use: 10000 ms
 * utterances, a 300 ms endpoint, sparse live results past 2500 ms, the
 * gate auto (Silero when the model has it) and language "auto".
 * Thread-safe; never fails. */
TARNOVOX_API struct tarnovox_params tarnovox_default_params(void);

/* Sets the setting name ("endpoint_ms", "language", "gate", ...: the
 * TARNOVOX_ variables in lower case without the prefix) from its text.
 * Numbers are whole decimal texts within the setting's range; "gate" takes
 * auto, silero, energy or off; "split_context" 0 or 1 (also true/false, yes/no,
 * on/off); "language" auto or a code the recogniser knows. Returns
 * TARNOVOX_OK, or TARNOVOX_E_ARGUMENT for a null argument, an unknown name
 * or a value that is not of the setting's type and range (the text names
 * the setting and its range), or TARNOVOX_E_LANGUAGE for an unknown
 * language; p is then unchanged. Thread-safe for different p. */
TARNOVOX_API int tarnovox_params_set(struct tarnovox_params *p, const char *name,
                                     const char *value, struct tarnovox_error *err);

/* Overlays the TARNOVOX_ variables that are set on p, as tarnovox_start
 * reads them: an empty, malformed or out-of-range value keeps the field as
 * it was. TARNOVOX_VAD=0|off|false|no and TARNOVOX_GATE set the gate.
 * Null p does nothing. Reads the environment: do not call it while
 * another thread changes the environment. */
TARNOVOX_API void tarnovox_params_from_env(struct tarnovox_params *p);

/* One setting of the table, for help texts and bindings. */
struct tarnovox_setting_info {
    const char *name;          /* "endpoint_ms" */
    const char *type;          /* "int", "number", "bool", "gate" or "text" */
    double min, max;           /* range of an int or number; for text the longest length */
    const char *default_value; /* in tarnovox_default_params(), as text */
    const char *help;          /* one line */
};

/* The number of settings, and setting i (0 .. count - 1) of the table;
 * null for any other i. The entries are owned by the library and live as
 * long as it stays loaded. Thread-safe. */
TARNOVOX_API int32_t tarnovox_params_count(void);
TARNOVOX_API const struct tarnovox_setting_info *tarnovox_params_info(int32_t i);

/* The current value of setting name in p as text, into out (cap bytes,
 * always terminated when cap > 0). Returns TARNOVOX_OK, or
 * TARNOVOX_E_ARGUMENT for a null argument or an unknown name. */
TARNOVOX_API int tarnovox_params_get(const struct tarnovox_params *p, const char *name,
                                     char *out, int32_t cap, struct tarnovox_error *err);

struct tarnovox_model_params {
    uint32_t size;              /* sizeof(struct tarnovox_model_params), set by the default */
    const char *vad_model_path; /* Silero model; null: ggml-silero-v6.2.0.bin beside the
                                   model, else in the model folders (docs/c-api.md);
                                   "": none. Read during the load only. */
    int32_t decode_slots;       /* decodes at once across the model's streams; 0: the
                                   processors in the affinity mask / threads_per_decode */
    int32_t threads_per_decode; /* compute threads of one decode; 0: 2, or 1 on one
                                   processor */
    int32_t keep_logs;          /* 1: leave whisper.cpp's log output on stderr as it is;
                                   0 (default): only its errors */
};

/* vad_model_path null, decode_slots and threads_per_decode 0 (from the
 * affinity mask when the model loads), keep_logs 0. Thread-safe. */
TARNOVOX_API struct tarnovox_model_params tarnovox_model_default_params(void);

/* Overlays the variables tarnovox_start reads for its model on mp:
 * TARNOVOX_THREADS (1..256) sets threads_per_decode, TARNOVOX_VAD_MODEL
 * vad_model_path (pointing into the environment: load before it changes),
 * TARNOVOX_LOG=1 keep_logs. Unset, empty and out-of-range values keep the
 * field. Null mp does nothing. Reads the environment, as
 * tarnovox_params_from_env. */
TARNOVOX_API void tarnovox_model_params_from_env(struct tarnovox_model_params *mp);

/* Loads the whisper.cpp model at path, or the model path names ("base.en":
 * see tarnovox_model_find), checked as tarnovox_start checks it, and notes
 * the Silero model for the streams' gates. Null mp means the defaults. Blocks while the model loads. Returns the model with one
 * reference, or null with TARNOVOX_E_ARGUMENT (null or empty path, a bad
 * mp), TARNOVOX_E_MODEL (missing or not a model) or TARNOVOX_E_MEMORY. A
 * missing or unusable Silero model is no failure here: streams asking for
 * the Silero gate on such a model fail to be created. Thread-safe. */
TARNOVOX_API tarnovox_model *tarnovox_model_load(const char *path,
                                                 const struct tarnovox_model_params *mp,
                                                 struct tarnovox_error *err);

/* Model files by name.
 *
 * A model may be named instead of given by path: "base.en" or
 * "ggml-base.en.bin" is the file ggml-base.en.bin in the first model
 * folder that holds it. The folders, in the order they are searched:
 *   0. $TARNOVOX_MODEL_DIR when it is set (an absolute path), else the
 *      user's folder: $XDG_DATA_HOME/tarnovox/models when $XDG_DATA_HOME
 *      is absolute, else ~/.local/share/tarnovox/models;
 *   1. the user's folder, when folder 0 is $TARNOVOX_MODEL_DIR;
 *   then the models of the library's own prefix (PREFIX/share/tarnovox/
 *   models, found from where the library lies, so that an installed tree
 *   may be moved), and for a library run from its build tree the models/
 *   folder of the source tree it was built from.
 * Folder 0 is where tarnovox-models puts the models it fetches. These calls
 * read the environment at each call; they are thread-safe as long as no
 * other thread changes it. */

/* Writes model folder i (0 .. n-1, in search order) into path (cap bytes,
 * always terminated when cap > 0). Returns TARNOVOX_OK, or
 * TARNOVOX_E_ARGUMENT for a null path, cap < 1, i out of range or a folder
 * longer than cap. */
TARNOVOX_API int tarnovox_model_folder(int32_t i, char *path, int32_t cap);

/* Resolves name to the file tarnovox_model_load would load, into path (cap
 * bytes). A name that is an existing file, or that holds a '/', is taken
 * as the path it is. Otherwise the folders are searched for the name
 * itself, for ggml-NAME.bin and, for a name tarnovox_model_name knows, for
 * the file tarnovox-models gives it; then for either file name in any
 * case. Returns TARNOVOX_OK; TARNOVOX_E_ARGUMENT for a null or empty name,
 * a null path or a result longer than cap; TARNOVOX_E_MODEL when no folder
 * holds it, with a text naming the folders searched and, for a known
 * name, the command that fetches it ("tarnovox-models get base.en"), for
 * another the known names nearest to it ("did you mean base.en-q8_0?"). */
TARNOVOX_API int tarnovox_model_find(const char *name, char *path, int32_t cap,
                                     struct tarnovox_error *err);

/* The name tarnovox-models fetches that name stands for, in its own
 * spelling: "base.en-q8_0" for "Base.EN-q8_0" or "ggml-base.en-q8_0.bin".
 * Written into out (cap bytes). Returns TARNOVOX_OK; TARNOVOX_E_MODEL for
 * a name that is none of them, with err's text giving the nearest known
 * names ("unknown model 'base.en-q8' (did you mean base.en-q8_0?)");
 * TARNOVOX_E_ARGUMENT for a null or empty name, a null out or cap too
 * small. Thread-safe. */
TARNOVOX_API int tarnovox_model_name(const char *name, char *out, int32_t cap,
                                     struct tarnovox_error *err);

/* The model a host whose own default model is name takes for language:
 * for a known English-only model ("tiny.en-q8_0") and a language other
 * than en or auto, the multilingual model of the same size and
 * quantisation ("tiny-q8_0"); otherwise name itself. Only for a model the
 * user did not choose: a chosen English-only model with another language
 * is refused when the stream is created. Written into out (cap bytes).
 * Returns TARNOVOX_OK, or TARNOVOX_E_ARGUMENT for a null or empty name, a
 * null out or cap too small. Thread-safe. */
TARNOVOX_API int tarnovox_model_for_language(const char *name, const char *language,
                                             char *out, int32_t cap);

/* The tarnovox-models program that fetches models for this library: the
 * one installed beside it (PREFIX/bin), or for a library run from its
 * build tree that tree's, else the first on $PATH. Written into path (cap
 * bytes) as a path to run. Returns TARNOVOX_OK; TARNOVOX_E_MODEL when
 * none is there, with path "tarnovox-models"; TARNOVOX_E_ARGUMENT for a
 * null path or cap too small. Reads $PATH at each call. */
TARNOVOX_API int tarnovox_model_tool(char *path, int32_t cap);

/* Drops the caller's reference; the model is freed when no stream holds
 * it any more. Null does nothing. Thread-safe. */
TARNOVOX_API void tarnovox_model_release(tarnovox_model *m);

/* The scheduler's figures of a model at this moment, for a host's health
 * and metrics pages. Set out->size = sizeof *out first. */
struct tarnovox_model_stats {
    uint32_t size;           /* sizeof(struct tarnovox_model_stats), set by the caller */
    int32_t decode_slots;    /* decodes that may run at once */
    int32_t decodes_running; /* decodes holding a slot now */
    int32_t finals_waiting;  /* final decodes waiting for a slot: above 0, the model is behind */
    int32_t states;          /* decode states made (running and pooled) */
    int64_t live_skips;      /* live decodes left out for want of a slot, since the load */
};

/* Fills out with m's figures; takes the scheduler's lock for a moment and
 * never waits for a decode. Returns TARNOVOX_OK, or TARNOVOX_E_ARGUMENT
 * for a null m or out or an out->size other than the library's (out is
 * then unchanged). Thread-safe; in a forked child it gives the child's
 * copy of the scheduler. */
TARNOVOX_API int tarnovox_model_get_stats(tarnovox_model *m, struct tarnovox_model_stats *out);

/* Creates a stream on m with settings p (null: tarnovox_default_params())
 * and starts its decode thread. p is only read during the call. Returns
 * null with TARNOVOX_E_ARGUMENT (null m, a p with another size or a field
 * out of range), TARNOVOX_E_LANGUAGE (an unknown language), TARNOVOX_E_VAD
 * (gate silero and the model has no usable Silero model: the reason is in
 * the text; gate auto takes the energy gate instead), TARNOVOX_E_MEMORY or
 * TARNOVOX_E_THREAD. Thread-safe. */
TARNOVOX_API tarnovox_stream *tarnovox_stream_create(tarnovox_model *m,
                                                     const struct tarnovox_params *p,
                                                     struct tarnovox_error *err);

/* Pushes n_samples mono 16 kHz float samples; pcm is only read during the
 * call. Never waits for decoding: when the ring is full the oldest audio is
 * overwritten and counted in "dropped_samples". Returns n_samples, or
 * TARNOVOX_E_ARGUMENT (null s or pcm, n_samples <= 0) or TARNOVOX_E_STOPPED
 * (after tarnovox_stream_stop). */
TARNOVOX_API int32_t tarnovox_stream_write(tarnovox_stream *s, const float *pcm,
                                           int32_t n_samples);

/* The stream's document, as tarnovox_read gives it: every result since the
 * previous read (removed from the stream) and the statistics; it keeps
 * working after stop. Free it with tarnovox_free_string. Null when s is
 * null or out of memory (the results then wait for the next read). */
TARNOVOX_API char *tarnovox_stream_read(tarnovox_stream *s);

/* The newest failure of the stream's decode side (a decode whisper.cpp
 * refused, out of memory): copied into err when it is not null; returns its
 * code, TARNOVOX_OK when there has been none. A failed decode costs its
 * utterance's text, not the stream. Null s gives TARNOVOX_E_ARGUMENT. */
TARNOVOX_API int tarnovox_stream_last_error(tarnovox_stream *s, struct tarnovox_error *err);

/* The speech gate the stream hears with: TARNOVOX_GATE_SILERO,
 * TARNOVOX_GATE_ENERGY or TARNOVOX_GATE_OFF (gate auto is settled when the
 * stream is created), or TARNOVOX_E_ARGUMENT for a null s. When note is
 * not null it receives why the stream has not the Silero gate auto would
 * have given it, as "gate_note" says: an empty text when nothing stood in
 * the way; code TARNOVOX_E_VAD when a Silero model was found and cannot be
 * used (worth telling the user), TARNOVOX_OK when there is none at all (the
 * ordinary energy-gate setup). After stop, the gate it had. Thread-safe. */
TARNOVOX_API int32_t tarnovox_stream_gate(tarnovox_stream *s, struct tarnovox_error *note);

/* Ends the decode thread, decodes the audio already written and the rest
 * of the open utterance as final results, and gives back the stream's
 * share of the model, its gate and its audio; the results stay readable.
 * Later writes fail with TARNOVOX_E_STOPPED. Any number of calls; null
 * does nothing. */
TARNOVOX_API void tarnovox_stream_stop(tarnovox_stream *s);

/* Stops the stream if it runs and frees it with its unread results.
 * Null does nothing. */
TARNOVOX_API void tarnovox_stream_destroy(tarnovox_stream *s);

#ifdef __cplusplus
}
#endif

#endif /* TARNOVOX_H */

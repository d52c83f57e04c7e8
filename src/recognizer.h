/* The recogniser: one window of audio through whisper.cpp into one cleaned,
 * joined and timed text. It knows nothing of streams, utterances or
 * results. */
#ifndef TARNOVOX_RECOGNIZER_H
#define TARNOVOX_RECOGNIZER_H

#include "words.h"

#include <stddef.h>
#include <stdint.h>

struct whisper_context;
struct whisper_state;

enum { RECOGNIZED_TEXT_CAP = 8192 };

struct recognition {
    char text[RECOGNIZED_TEXT_CAP];
    size_t len;
    int64_t t0_ms;  /* stream times of the text; -1 when there is none */
    int64_t t1_ms;
    char language[8];  /* the code decoded in: the detected one under auto */
    int language_sure; /* under auto: the detection backs that code */
    /* 1: a segment kept ran past the audio by more than a second: the
     * decoder gave no timestamps there, and its words' times are
     * whisper.cpp's guess over the whole window. */
    int times_lost;
    /* With detail: the mean probability of the text's tokens (negative
     * without detail), and the decoder's words with their times. */
    float p;
    struct heard_words heard;
    struct word_span spans[WORDS_CAP];  /* room for the text's words */
};

struct recognizer_request {
    const float *samples;  /* n samples, the real audio first, then silence */
    int64_t n;
    int64_t real_ms;       /* the length of the real audio */
    int64_t offset_ms;     /* stream time of samples[0] */
    const char *language;  /* a known code, or auto (empty, "auto") */
    const char *guess;     /* under auto: the code to try first; null or empty: "en" */
    const char *prompt;    /* null or empty: none */
    int32_t max_tokens;
    int32_t n_threads;
    int32_t beam;          /* beam width; 0: greedy */
    int32_t fallback;      /* 1: whisper.cpp's temperature fallback */
    int64_t keep_from_ms;  /* the window's first ms are context: segments ending there are left out */
    const char *vocabulary; /* the host's prompt, before the prompt above; null or empty: none */
    int32_t translate;     /* 1: into English */
    int32_t detail;        /* 1: the text's mean token probability in p */
    int32_t full_context;  /* 1: the encoder's whole context; 0: one cut to the window */
};

/* Decodes the window with state on ctx. 0 with the text in out (which may
 * be empty), or -1 with the reason in why (cap bytes). Safe to call from
 * several threads at once with different states on one context.
 *
 * Under auto the window is decoded in the guess, and then the decode's own
 * encoding is asked which language it holds (one decoder step: a guess
 * that is wrong may have given no text at all); a clear different answer
 * decodes the window again in that language. whisper.cpp's own
 * detection would encode the audio once more, at the full 30 s context,
 * for every window. */
int recognize(struct whisper_context *ctx, struct whisper_state *state,
              const struct recognizer_request *rq, struct recognition *out, char *why,
              size_t cap);

#endif

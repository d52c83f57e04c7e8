/* The decode loop of a stream: its steps through the audio, the gate's
 * verdicts, endpoints and cuts, and stop's drain of the audio left. */
#ifndef TARNOVOX_SEGMENTER_H
#define TARNOVOX_SEGMENTER_H

#include "energy_gate.h"
#include "gate.h"
#include "recognizer.h"
#include "utterance.h"
#include "words.h"

#include <stdint.h>

struct tarnovox_stream;

/* Gate frames kept for the search of a pause to cut at. */
enum { FRAME_LOG_CAP = 4096 };

/* One Silero frame, 32 ms. */
enum { VAD_FRAME_SAMPLES = 512 };

/* The decode loop's working state: only the thread decoding for the
 * stream touches it (the decode thread, then stop's drain). */
struct loop_state {
    /* The gate frames of the recent audio; a ring of the newest
     * FRAME_LOG_CAP frames, and room to gather those of a cut's search. */
    struct gate_frame frame_log[FRAME_LOG_CAP];
    struct gate_frame cut_frames[FRAME_LOG_CAP];
    int frame_head, frame_count;
    /* With an endpoint: the part of a gate frame left over from the
     * previous block, judged once the rest has arrived; the end of the
     * newest speech frame; where the current step ends, and whether it held
     * speech. */
    float carry[VAD_FRAME_SAMPLES];
    int64_t carry_n, carry_at_samples;
    int64_t last_speech_end_samples;
    int64_t step_end_samples;
    int step_heard;
    /* Steps shorter than a Silero window, gathered for the whole-step
     * gate. */
    float short_steps[2 * VAD_FRAME_SAMPLES];
    int64_t short_n, short_at_samples;
    /* The energy gate's view of the stream's background. */
    struct energy_gate energy;
    /* Set while stop drains the ring: finals only, no live decodes. */
    int draining;
    /* The newest final text, for the prompt of the utterance after a
     * cut. */
    char last_final[JOINED_TEXT_CAP];
    /* The end of the stream's recent finals, for finals_prompt_gap_ms:
     * at most FINALS_CONTEXT_CAP - 1 bytes starting at a word, the
     * language they were decoded in, and whether the next final breaks
     * the run (the one before it was decoded again). */
    char finals_context[FINALS_CONTEXT_CAP];
    char finals_language[8];
    int finals_break;
    /* With commit_agreed_ms: the open utterance's newest live text not
     * yet committed, which the next live decode's words are compared
     * with, and room for a decode's words. */
    char agree_text[JOINED_TEXT_CAP];
    size_t agree_len;
    struct word_span agree_words[WORDS_CAP];
    /* The newest decode's text, and with result_detail its words. */
    struct recognition rec;
    struct word_span words[WORDS_CAP];
    int32_t n_words;
    /* Under language auto: the language of the newest decode with text. */
    char language[8];
};

/* Segmenter (segmenter.cpp): the decode thread's start routine, and, once
 * that thread has ended, stop's drain of the audio still waiting in the
 * ring, judged and committed as the loop would with final decodes only.
 * The caller holds no lock. */
void *decode_thread(void *arg);
void drain_waiting_audio(struct tarnovox_stream *st);

#endif

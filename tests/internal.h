/* For tests that drive the state records directly: a stream that looks
 * running to write, read and the ring, without a model or a decode thread. */
#ifndef TARNOVOX_TEST_INTERNAL_H
#define TARNOVOX_TEST_INTERNAL_H

#include "stream.h"

#include <cstdlib>
#include <cstring>

inline void fake_stream(int32_t cap)
{
    static int not_a_model;
    pthread_mutex_lock(&S.mu);
    S.running = 1;
    S.ctx = reinterpret_cast<whisper_context *>(&not_a_model);
    S.ring = static_cast<float *>(calloc((size_t)cap, sizeof(float)));
    S.ring_cap = cap;
    S.ring_len = S.ring_head = 0;
    S.total_samples = S.processed_samples = S.dropped_samples = 0;
    S.next_id = 1;
    S.step_ms = 500;
    S.max_utterance_ms = 5000;
    S.t_start_us = now_us();
    S.decodes = S.decode_count = 0;
    S.final_reuses = 0;
    U.active = 0;
    U.t0 = U.t1 = -1;
    U.live_len = 0;
    U.live_valid = 0;
    U.prompt[0] = '\0';
    pthread_mutex_unlock(&S.mu);
}

inline void end_fake_stream()
{
    pthread_mutex_lock(&S.mu);
    pend_clear();
    free(S.ring);
    S.ring = nullptr;
    S.ring_cap = 0;
    S.ctx = nullptr;
    pthread_mutex_unlock(&S.mu);
}

#endif

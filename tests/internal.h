/* For tests that drive a stream's records directly: a stream that looks
 * running to the seven calls, the ring and the decoder, without a decode
 * thread, installed as the default stream. */
#ifndef TARNOVOX_TEST_INTERNAL_H
#define TARNOVOX_TEST_INTERNAL_H

#include "default_stream.h"
#include "model.h"
#include "stream.h"

#include <cstdlib>
#include <cstring>

/* The stream under test. */
inline tarnovox_stream *S = nullptr;

inline void fake_stream(int32_t cap)
{
    S = static_cast<tarnovox_stream *>(calloc(1, sizeof *S));
    pthread_mutex_init(&S->mu, nullptr);
    pthread_mutex_init(&S->ctl_mu, nullptr);
    pthread_cond_init(&S->cv, nullptr);
    S->running = 1;
    S->ring = static_cast<float *>(calloc((size_t)cap, sizeof(float)));
    S->ring_cap = cap;
    S->next_id = 1;
    S->cfg.step_ms = 500;
    S->cfg.max_utterance_ms = 5000;
    S->cfg.max_tokens = 256;
    S->cfg.live_min_ms = 800;
    strcpy(S->cfg.language, "auto");
    S->t_start_us = now_us();
    close_utterance(S);
    S->u.id = 0;
    default_stream_swap(S);
}

/* A model for the fake stream, decoding on two threads. */
inline bool give_fake_stream_a_model(const char *path)
{
    tarnovox_error err;
    S->model = model_load(path, nullptr, 1, 2, 1, &err);
    return S->model != nullptr;
}

inline void end_fake_stream()
{
    default_stream_swap(nullptr);
    if (S->model)
        model_release(S->model);
    stream_free(S);
    S = nullptr;
}

#endif

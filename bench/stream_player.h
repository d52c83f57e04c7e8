/* Playing one stream for streams-bench: either a stream made on a model or
 * the process's default stream of the seven calls, so both ways are fed,
 * read and timed by the same code. */
#ifndef BENCH_STREAM_PLAYER_H
#define BENCH_STREAM_PLAYER_H

#include <tarnovox.h>

#include <map>
#include <stdint.h>
#include <string>
#include <vector>

/* s null: the default stream (tarnovox_write, tarnovox_read, tarnovox_stop). */
struct played_stream {
    tarnovox_stream *s = nullptr;
};

int32_t played_write(const played_stream &p, const float *pcm, int32_t n);
char *played_read(const played_stream &p);
void played_stop(const played_stream &p);

struct seen_final {
    int64_t t1_ms = 0;
    int64_t wall_us = 0;  /* the read that first held it */
    bool after_stop = false;
    std::string text;
};

/* What one stream delivered. Only finals are timed; the stop's finals are
 * counted and left out, as stream-eval leaves them out. */
struct play_result {
    std::map<int, seen_final> finals;
    std::vector<double> latency_ms;  /* per final the stream itself delivered */
    int finals_after_stop = 0;
    int duplicate_finals = 0;
    int lives = 0;
    std::string text;                /* the finals in id order, joined by spaces */
    double max_write_lag_ms = 0;     /* a write returning behind its deadline */
    int64_t max_backlog_ms = 0;      /* audio_ms - processed_ms, largest seen */
    int64_t dropped_samples = 0;
    int bad_docs = 0;
    std::string error;               /* a write that failed */
};

/* Real-time pace from start_us (CLOCK_MONOTONIC, see mono_us): one 100 ms
 * write every 100 ms on absolute deadlines and a read every 50 ms, as
 * stream-eval plays; pcm already holds the silent tail. Then a stop and one
 * more read. Final latency: the wall time of the first read holding the
 * final minus the wall time at which the write holding its t1_ms
 * returned. */
void play_real_time(const played_stream &p, const std::vector<float> &pcm, int64_t start_us,
                    play_result &out);

/* Writes pcm in 100 ms chunks as fast as the calls return. The ring must
 * hold it all: nothing here waits for the decoder. */
bool write_all(const played_stream &p, const std::vector<float> &pcm, std::string &err);

/* Reads every 50 ms until the decoder is less than a default step (500 ms)
 * behind the audio written, or timeout_ms passes; keeps what the reads
 * deliver in out. */
bool wait_decoded(const played_stream &p, int64_t timeout_ms, play_result &out);

/* The stop and the read after it, into out. */
void stop_and_collect(const played_stream &p, play_result &out);

/* pcm repeated until it is at least min_ms long, then tail_ms of silence. */
std::vector<float> looped_with_tail(const std::vector<float> &pcm, int64_t min_ms,
                                    int64_t tail_ms, int *repeats);

#endif

/* One model, two streams with settings of their own, both fed the same
 * recording; every document that holds results is printed as one line,
 * after the name of its stream.
 *
 *   two_streams [--fast] MODEL WAV
 *
 * MODEL is a path or a name such as tiny-q8_0 (looked for in the model
 * folders); WAV is 16 kHz mono 16-bit PCM, such as jfk.wav. The recording
 * is written at the pace it was spoken, 100 ms at a time, as a microphone
 * would give it, so that the live results show as they come; --fast
 * writes it as fast as the streams take it. */
#define _POSIX_C_SOURCE 200809L /* clock_nanosleep */
#include <tarnovox.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { CHUNK = 1600, CHUNK_NS = 100000000 }; /* 100 ms at 16 kHz */

/* Waits until the chunk at index i is due, counted from start, so that
 * the time the writes and reads take does not add up into a drift. */
static void wait_for_chunk(const struct timespec *start, long i)
{
    long long ns = start->tv_nsec + (long long)i * CHUNK_NS;
    struct timespec due = {start->tv_sec + (time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR) {
    }
}

/* The samples of a 16-bit mono WAV file, as floats in -1..1. */
static float *read_wav(const char *path, int *n)
{
    FILE *f = fopen(path, "rb");
    unsigned char h[12], chunk[8];
    if (!f || fread(h, 1, 12, f) != 12 || memcmp(h, "RIFF", 4) || memcmp(h + 8, "WAVE", 4)) {
        if (f)
            fclose(f);
        return NULL;
    }
    float *pcm = NULL;
    while (fread(chunk, 1, 8, f) == 8) {
        unsigned long len = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | (unsigned long)chunk[7] << 24;
        if (memcmp(chunk, "data", 4)) {
            fseek(f, (long)(len + (len & 1)), SEEK_CUR);
            continue;
        }
        pcm = malloc((len / 2 + 1) * sizeof *pcm);
        int16_t s;
        for (*n = 0; pcm && (unsigned long)*n < len / 2 && fread(&s, 2, 1, f) == 1; ++*n)
            pcm[*n] = s / 32768.0f;
        break;
    }
    fclose(f);
    return pcm;
}

/* Reads what the stream produced since its last read; prints it when it
 * holds results (a document begins with its count). */
static void print_results(const char *name, tarnovox_stream *s)
{
    char *doc = tarnovox_stream_read(s);
    if (doc && strncmp(doc, "{\"count\":0,", 11))
        printf("%s %s\n", name, doc);
    tarnovox_free_string(doc);
}

int main(int argc, char **argv)
{
    int fast = argc > 1 && !strcmp(argv[1], "--fast");
    if (argc != 3 + fast) {
        fprintf(stderr, "usage: %s [--fast] MODEL WAV\n", argv[0]);
        return 2;
    }
    const char *model_name = argv[1 + fast], *wav = argv[2 + fast];
    int n = 0;
    float *pcm = read_wav(wav, &n);
    if (!pcm) {
        fprintf(stderr, "%s: cannot read %s as 16-bit mono WAV\n", argv[0], wav);
        return 1;
    }

    struct tarnovox_error err;
    tarnovox_model *model = tarnovox_model_load(model_name, NULL, &err); /* loaded once */
    if (!model) {
        fprintf(stderr, "%s: %s\n", argv[0], err.text);
        return 1;
    }
    struct tarnovox_params p = tarnovox_default_params();
    tarnovox_params_set(&p, "language", "en", NULL);
    tarnovox_stream *english = tarnovox_stream_create(model, &p, &err);

    p = tarnovox_default_params();                       /* language auto */
    tarnovox_params_set(&p, "result_detail", "1", NULL); /* words, times, confidences */
    tarnovox_params_set(&p, "max_utterance_ms", "5000", NULL);
    tarnovox_stream *detail = english ? tarnovox_stream_create(model, &p, &err) : NULL;
    tarnovox_model_release(model); /* the streams hold it now */
    if (!detail) {
        fprintf(stderr, "%s: %s (code %d)\n", argv[0], err.text, (int)err.code);
        tarnovox_stream_destroy(english);
        return 1;
    }

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int at = 0; at < n; at += CHUNK) { /* a live host writes as the audio comes */
        if (!fast)
            wait_for_chunk(&start, at / CHUNK);
        int len = n - at < CHUNK ? n - at : CHUNK;
        tarnovox_stream_write(english, pcm + at, len);
        tarnovox_stream_write(detail, pcm + at, len);
        print_results("english", english); /* poll as often as you like */
        print_results("detail", detail);
    }
    tarnovox_stream_stop(english); /* decodes what waits and the open utterance */
    tarnovox_stream_stop(detail);
    print_results("english", english);
    print_results("detail", detail);
    tarnovox_stream_destroy(english);
    tarnovox_stream_destroy(detail);
    free(pcm);
    return 0;
}

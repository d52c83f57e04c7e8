#include "model.h"

#include <ggml-backend.h>
#include <pthread.h>
#include <stdio.h>
#include <whisper.h>

/* Debian's ggml loads its CPU backend as a plug-in; without it whisper.cpp
 * aborts on the first model load. */
static pthread_once_t backends_once = PTHREAD_ONCE_INIT;

static void load_backends(void)
{
    ggml_backend_load_all();
}

static size_t file_read(void *ctx, void *out, size_t n)
{
    FILE **f = (FILE **)ctx;
    return *f ? fread(out, 1, n, *f) : 0;
}

static bool file_eof(void *ctx)
{
    FILE **f = (FILE **)ctx;
    return !*f || feof(*f) || ferror(*f);
}

static void file_close(void *ctx)
{
    FILE **f = (FILE **)ctx;
    if (*f)
        fclose(*f);
    *f = NULL;
}

static whisper_model_loader loader_for(FILE **f)
{
    whisper_model_loader l;
    l.context = f;
    l.read = file_read;
    l.eof = file_eof;
    l.close = file_close;
    return l;
}

struct whisper_context *load_recognizer(const char *path)
{
    pthread_once(&backends_once, load_backends);
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    p.flash_attn = false;
    whisper_model_loader l = loader_for(&f);
    struct whisper_context *ctx = whisper_init_with_params(&l, p);
    file_close(&f);
    return ctx;
}

struct whisper_vad_context *load_vad(const char *path)
{
    pthread_once(&backends_once, load_backends);
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    whisper_vad_context_params p = whisper_vad_default_context_params();
    /* The Silero model is small: more threads only add their start-up and
     * spinning to every 96 ms of audio (twice the process CPU with 2). */
    p.n_threads = 1;
    p.use_gpu = false;
    p.gpu_device = 0;
    whisper_model_loader l = loader_for(&f);
    struct whisper_vad_context *v = whisper_vad_init_with_params(&l, p);
    file_close(&f);
    /* whisper.cpp leaves the recurrent state of a fresh context as the
     * allocator found it; judge the first blocks from a cleared state. */
    if (v)
        whisper_vad_reset_state(v);
    return v;
}

/* Opening and loading the recognition and Silero model files. */
#include "model_file.h"

#include <errno.h>
#include <fcntl.h>
#include <ggml-backend.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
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

/* Opens path for reading without blocking on a FIFO or a device, and only
 * when it is a regular file. */
static FILE *open_model(const char *path, int64_t *size, char *why, size_t cap)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        snprintf(why, cap, "%s", strerror(errno));
        return NULL;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(why, cap, "not a regular file");
        close(fd);
        return NULL;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        snprintf(why, cap, "%s", strerror(errno));
        close(fd);
        return NULL;
    }
    *size = (int64_t)st.st_size;
    return f;
}

struct whisper_context *load_recognizer(const char *path, char *why, size_t cap)
{
    pthread_once(&backends_once, load_backends);
    int64_t size = 0;
    FILE *f = open_model(path, &size, why, cap);
    if (!f)
        return NULL;
    if (check_recognizer_file(f, size, why, cap) != 0) {
        fclose(f);
        return NULL;
    }
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    p.flash_attn = false;
    whisper_model_loader l = loader_for(&f);
    struct whisper_context *ctx = NULL;
    try {
        ctx = whisper_init_with_params_no_state(&l, p);
    } catch (...) {
        ctx = NULL;
    }
    file_close(&f);
    if (!ctx)
        snprintf(why, cap, "whisper.cpp could not load it");
    return ctx;
}

struct whisper_vad_context *load_vad(const char *path, char *why, size_t cap)
{
    pthread_once(&backends_once, load_backends);
    int64_t size = 0;
    FILE *f = open_model(path, &size, why, cap);
    if (!f)
        return NULL;
    if (check_vad_file(f, size, why, cap) != 0) {
        fclose(f);
        return NULL;
    }
    whisper_vad_context_params p = whisper_vad_default_context_params();
    /* The Silero model is small: more threads only add their start-up and
     * spinning to every 96 ms of audio (twice the process CPU with 2). */
    p.n_threads = 1;
    p.use_gpu = false;
    p.gpu_device = 0;
    whisper_model_loader l = loader_for(&f);
    struct whisper_vad_context *v = NULL;
    try {
        v = whisper_vad_init_with_params(&l, p);
    } catch (...) {
        v = NULL;
    }
    file_close(&f);
    /* whisper.cpp leaves the recurrent state of a fresh context as the
     * allocator found it; judge the first blocks from a cleared state. */
    if (v)
        whisper_vad_reset_state(v);
    else
        snprintf(why, cap, "whisper.cpp could not load it");
    return v;
}

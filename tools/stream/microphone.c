/* SDL keeps capturing on a thread of its own into a queue; the reader takes
 * whole chunks off it, so that the library gets the 100 ms writes it is
 * measured with. The device stays paused until the first read: a stream
 * whose model is still loading would otherwise start with a backlog. */
#include "microphone.h"

#include "quiet.h"

#include <SDL.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { MIC_RATE = 16000, DEVICE_FRAMES = 1024, NAP_MS = 10 };

struct microphone {
    SDL_AudioDeviceID device;
    int listening;
};

static int start_audio(char *err, size_t err_len)
{
    /* Ctrl-C is the host's: it stops the stream with a flush. */
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        snprintf(err, err_len, "cannot use the sound system: %s", SDL_GetError());
        return -1;
    }
    return 0;
}

/* A driver that cannot enumerate says so with -1; the name is then left
 * for the open to judge. */
static int device_known(const char *name)
{
    int n = SDL_GetNumAudioDevices(1);
    if (n < 0)
        return 1;
    for (int i = 0; i < n; i++) {
        const char *known = SDL_GetAudioDeviceName(i, 1);
        if (known && !strcmp(known, name))
            return 1;
    }
    return 0;
}

static SDL_AudioDeviceID open_device(const char *name, char *err, size_t err_len)
{
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = MIC_RATE;
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    want.samples = DEVICE_FRAMES;
    /* No callback: SDL queues the audio. No allowed changes: SDL converts. */
    SDL_AudioDeviceID device = SDL_OpenAudioDevice(name, 1, &want, NULL, 0);
    if (device == 0) {
        if (name)
            snprintf(err, err_len, "cannot open the capture device '%s': %s", name,
                     SDL_GetError());
        else
            snprintf(err, err_len,
                     "cannot open the default capture device: %s (--list-devices shows the "
                     "others)",
                     SDL_GetError());
    }
    return device;
}

static struct microphone *open_microphone(const char *name, char *err, size_t err_len)
{
    if (start_audio(err, err_len))
        return NULL;
    if (name && !device_known(name)) {
        snprintf(err, err_len, "no capture device named '%s' (see --list-devices)", name);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return NULL;
    }
    struct microphone *m = calloc(1, sizeof *m);
    if (!m) {
        snprintf(err, err_len, "out of memory");
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return NULL;
    }
    m->device = open_device(name, err, err_len);
    if (m->device == 0) {
        free(m);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return NULL;
    }
    return m;
}

/* ALSA, for one, prints lines of its own for every device it cannot open. */
struct microphone *microphone_open(const char *name, int keep_logs, char *err, size_t err_len)
{
    int saved = keep_logs ? -1 : stderr_hide();
    struct microphone *m = open_microphone(name, err, err_len);
    stderr_restore(saved);
    return m;
}

/* Returns -1 when a signal ended the nap. */
static int nap_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    return nanosleep(&ts, NULL) == 0 || errno != EINTR ? 0 : -1;
}

int microphone_read(struct microphone *m, float *out, int max, int wait_ms,
                    char *err, size_t err_len)
{
    const Uint32 want = (Uint32)max * sizeof *out;
    if (!m->listening) {
        SDL_PauseAudioDevice(m->device, 0);
        m->listening = 1;
    }
    for (int waited = 0;; waited += NAP_MS) {
        if (SDL_GetQueuedAudioSize(m->device) >= want)
            return (int)(SDL_DequeueAudio(m->device, out, want) / sizeof *out);
        /* SDL marks a device that went away as stopped. */
        if (SDL_GetAudioDeviceStatus(m->device) == SDL_AUDIO_STOPPED) {
            snprintf(err, err_len, "the capture device stopped delivering audio");
            return -1;
        }
        if (waited >= wait_ms || nap_ms(NAP_MS))
            return 0;
    }
}

void microphone_close(struct microphone *m)
{
    if (!m)
        return;
    SDL_CloseAudioDevice(m->device);
    free(m);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

int microphone_list(FILE *out, int keep_logs, char *err, size_t err_len)
{
    int saved = keep_logs ? -1 : stderr_hide();
    if (start_audio(err, err_len)) {
        stderr_restore(saved);
        return -1;
    }
    int n = SDL_GetNumAudioDevices(1);
    for (int i = 0; i < n; i++) {
        const char *name = SDL_GetAudioDeviceName(i, 1);
        if (name)
            fprintf(out, "%s\n", name);
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    stderr_restore(saved);
    if (n <= 0) {
        snprintf(err, err_len, n == 0 ? "no capture device found"
                                      : "the sound system cannot list its capture devices");
        return -1;
    }
    return 0;
}

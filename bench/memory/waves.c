/* Where a model's memory goes under waves of streams: one model, waves of
 * N streams each fed seconds of a 16 kHz recording at a few times real
 * time, then stopped and destroyed; after each wave the process's resident
 * size, the pool's states, and glibc's view of its heaps (bytes in use,
 * bytes free but kept, arenas). Uses the public header only.
 *
 *   waves MODEL WAV [streams 12] [waves 4] [seconds 4] [slots 0] [idle_s 0]
 *
 * idle_s > 0: after the last wave, sleeps that long and prints the figures
 * again, for what a model gives back while it idles. WAVES_TRIM=1 in the
 * environment also calls malloc_trim(0) after each wave and prints the
 * figures again ("trimmed"), for how much of what stays is free memory
 * glibc keeps. WAVES_INFO=DIR writes malloc_info's XML and the process's
 * smaps after each wave into DIR. One line a wave:
 *   wave=K rss_mb=R states=S running=B heap_in_use_mb=U mmapped_mb=M
 *   free_kept_mb=F arenas=A
 * (heap_in_use: bytes allocated from the arenas; mmapped: allocations glibc
 * mapped on their own, counted whole though only touched pages are
 * resident; free_kept: free bytes the arenas hold, resident or not).
 */
#define _GNU_SOURCE
#include <tarnovox.h>

#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long rss_kb(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    if (!f)
        return -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0)
            kb = strtol(line + 6, NULL, 10);
    fclose(f);
    return kb;
}

/* The number of arenas malloc_info reports (one <heap> element each). */
static int arena_count(void)
{
    char *buf = NULL;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    if (!f)
        return -1;
    malloc_info(0, f);
    fclose(f);
    int n = 0;
    for (const char *p = buf; (p = strstr(p, "<heap nr=")) != NULL; p++)
        n++;
    free(buf);
    return n;
}

/* 16-bit PCM WAV, mono 16 kHz: the samples of its data chunk. */
static float *read_wav(const char *path, int32_t *n_out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    unsigned char hdr[12];
    if (fread(hdr, 1, 12, f) != 12 || memcmp(hdr, "RIFF", 4) || memcmp(hdr + 8, "WAVE", 4)) {
        fclose(f);
        return NULL;
    }
    unsigned char ch[8];
    while (fread(ch, 1, 8, f) == 8) {
        uint32_t size = ch[4] | ch[5] << 8 | ch[6] << 16 | (uint32_t)ch[7] << 24;
        if (memcmp(ch, "data", 4) != 0) {
            fseek(f, (long)(size + (size & 1)), SEEK_CUR);
            continue;
        }
        int32_t n = (int32_t)(size / 2);
        int16_t *raw = (int16_t *)malloc(size);
        float *pcm = (float *)malloc((size_t)n * sizeof *pcm);
        if (!raw || !pcm || fread(raw, 2, (size_t)n, f) != (size_t)n) {
            free(raw);
            free(pcm);
            fclose(f);
            return NULL;
        }
        for (int32_t i = 0; i < n; i++)
            pcm[i] = (float)raw[i] / 32768.0f;
        free(raw);
        fclose(f);
        *n_out = n;
        return pcm;
    }
    fclose(f);
    return NULL;
}

struct feeder {
    tarnovox_stream *s;
    const float *pcm;
    int32_t n;
};

/* 100 ms pieces every 25 ms: four times real time, so that a wave is
 * short and its decodes still overlap. */
static void *feed(void *arg)
{
    struct feeder *f = (struct feeder *)arg;
    const int32_t piece = 1600;
    struct timespec pause = {0, 25 * 1000 * 1000};
    for (int32_t at = 0; at < f->n; at += piece) {
        int32_t k = f->n - at < piece ? f->n - at : piece;
        tarnovox_stream_write(f->s, f->pcm + at, k);
        char *doc = tarnovox_stream_read(f->s);
        tarnovox_free_string(doc);
        nanosleep(&pause, NULL);
    }
    tarnovox_stream_stop(f->s);
    tarnovox_free_string(tarnovox_stream_read(f->s));
    tarnovox_stream_destroy(f->s);
    return NULL;
}

static void report(const char *what, int k, tarnovox_model *m)
{
    struct tarnovox_model_stats st;
    memset(&st, 0, sizeof st);
    st.size = sizeof st;
    tarnovox_model_get_stats(m, &st);
    struct mallinfo2 mi = mallinfo2();
    printf("%s=%d rss_mb=%.1f states=%d running=%d heap_in_use_mb=%.1f mmapped_mb=%.1f "
           "free_kept_mb=%.1f arenas=%d\n",
           what, k, rss_kb() / 1024.0, st.states, st.decodes_running, mi.uordblks / 1048576.0,
           mi.hblkhd / 1048576.0, mi.fordblks / 1048576.0, arena_count());
    fflush(stdout);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s MODEL WAV [streams] [waves] [seconds] [slots] [idle_s]\n",
                argv[0]);
        return 2;
    }
    int streams = argc > 3 ? atoi(argv[3]) : 12;
    int waves = argc > 4 ? atoi(argv[4]) : 4;
    double seconds = argc > 5 ? atof(argv[5]) : 4.0;
    int slots = argc > 6 ? atoi(argv[6]) : 0;
    int idle_s = argc > 7 ? atoi(argv[7]) : 0;
    const char *trim_env = getenv("WAVES_TRIM");
    int trim = trim_env && trim_env[0] == '1';
    const char *info_dir = getenv("WAVES_INFO");
    int32_t n_all = 0;
    float *pcm = read_wav(argv[2], &n_all);
    if (!pcm) {
        fprintf(stderr, "cannot read %s as 16-bit PCM WAV\n", argv[2]);
        return 1;
    }
    int32_t n = (int32_t)(seconds * 16000);
    if (n > n_all)
        n = n_all;
    printf("start rss_mb=%.1f\n", rss_kb() / 1024.0);
    struct tarnovox_model_params mp = tarnovox_model_default_params();
    mp.decode_slots = slots;
    struct tarnovox_error err;
    tarnovox_model *m = tarnovox_model_load(argv[1], &mp, &err);
    if (!m) {
        fprintf(stderr, "load: %s\n", err.text);
        return 1;
    }
    report("loaded", 0, m);
    struct feeder *f = (struct feeder *)calloc((size_t)streams, sizeof *f);
    pthread_t *t = (pthread_t *)calloc((size_t)streams, sizeof *t);
    for (int w = 1; w <= waves; w++) {
        for (int i = 0; i < streams; i++) {
            f[i].s = tarnovox_stream_create(m, NULL, &err);
            if (!f[i].s) {
                fprintf(stderr, "create: %s\n", err.text);
                return 1;
            }
            f[i].pcm = pcm;
            f[i].n = n;
            pthread_create(&t[i], NULL, feed, &f[i]);
        }
        for (int i = 0; i < streams; i++)
            pthread_join(t[i], NULL);
        report("wave", w, m);
        if (info_dir) {
            char path[512];
            snprintf(path, sizeof path, "%s/wave%d.xml", info_dir, w);
            FILE *f = fopen(path, "w");
            if (f) {
                malloc_info(0, f);
                fclose(f);
            }
            snprintf(path, sizeof path, "cp /proc/%d/smaps %s/wave%d.smaps", (int)getpid(), info_dir, w);
            if (system(path) != 0)
                fprintf(stderr, "cannot copy smaps\n");
        }
        if (trim) {
            malloc_trim(0);
            report("trimmed", w, m);
        }
    }
    if (idle_s > 0) {
        sleep((unsigned)idle_s);
        report("idle", idle_s, m);
    }
    tarnovox_model_release(m);
    /* no model left: its figures read as zero */
    report("released", 0, NULL);
    free(f);
    free(t);
    free(pcm);
    return 0;
}

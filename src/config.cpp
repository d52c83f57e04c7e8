#include "config.h"

#include "clock.h"

#include "model_folders.h"

#include "params.h"

#include <math.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

static const char VAD_FILE[] = "ggml-silero-v6.2.0.bin";

int threads_from_env(const char *value, int32_t *threads)
{
    if (!value || !value[0])
        return 0;
    long long x = strtoll(value, NULL, 10);
    if (x < 1 || x > TARNOVOX_MAX_THREADS)
        return 0;
    *threads = (int32_t)x;
    return 1;
}

int language_is_auto(const char *lang)
{
    return !lang[0] || !strcmp(lang, "auto") || !strcmp(lang, "AUTO");
}

int vad_switched_off(const char *value)
{
    if (!value)
        return 0;
    // An empty value does not switch the gate off.
    return value[0] == '0' || !strcasecmp(value, "off") || !strcasecmp(value, "false") ||
           !strcasecmp(value, "no");
}

char *vad_path_for(const char *model_path, const char *vad_model_env)
{
    if (vad_model_env && vad_model_env[0])
        return strdup(vad_model_env);
    const char *slash = model_path ? strrchr(model_path, '/') : NULL;
    if (!slash)
        return strdup(VAD_FILE);
    char buf[2048];
    // The count includes the slash: "/m/a.bin" gives 3, so the file name is appended straight
    // after "/m/".
    size_t dir = (size_t)(slash - model_path) + 1;
    if (dir > sizeof buf - 1)
        dir = sizeof buf - 1;
    memcpy(buf, model_path, dir);
    size_t room = sizeof buf - 1 - dir;
    size_t add = strlen(VAD_FILE);
    if (add > room)
        add = room;
    memcpy(buf + dir, VAD_FILE, add);
    buf[dir + add] = '\0';
    return strdup(buf);
}

char *vad_path_search(const char *model_path, const char *const *dirs, int n,
                      int (*exists)(const char *path))
{
    char *beside = vad_path_for(model_path, NULL);
    if (!beside || exists(beside))
        return beside;
    for (int i = 0; i < n; i++) {
        if (!dirs[i] || !dirs[i][0])
            continue;
        // The 1 is for the slash; sizeof already counts the terminator.
        size_t len = strlen(dirs[i]) + 1 + sizeof VAD_FILE;
        char *p = (char *)malloc(len);
        if (!p)
            break;
        snprintf(p, len, "%s/%s", dirs[i], VAD_FILE);
        if (exists(p)) {
            free(beside);
            return p;
        }
        free(p);
    }
    // Reached also when nothing exists, so a returned path is no proof of a file.
    return beside;
}

static int regular_file(const char *path)
{
    struct stat sb;
    // stat follows symbolic links, so a link to a model file counts, while a directory of that
    // name does not.
    return stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
}

char *vad_path_default(const char *model_path, const char *vad_model_env)
{
    if (vad_model_env && vad_model_env[0])
        return strdup(vad_model_env);
    struct model_folders f;
    model_folders_list(&f);
    const char *dirs[MODEL_FOLDERS_MAX];
    for (int i = 0; i < f.n; i++)
        dirs[i] = f.path[i];
    return vad_path_search(model_path, dirs, f.n, regular_file);
}

/* The longest utterance and 20 s more, so that a loop that falls that far
 * behind loses nothing; and two whole windows with their step. */
int32_t ring_capacity(int32_t max_utterance_ms, int32_t length_ms, int32_t step_ms)
{
    int64_t a = ms_to_samples((int64_t)max_utterance_ms + 20000);
    int64_t b = 2 * ms_to_samples((int64_t)length_ms + step_ms);
    return (int32_t)(a > b ? a : b);
}

long usable_processors(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    // sysconf returns -1 on failure, which read_config, given it as n_procs, turns into 4 threads.
    return sysconf(_SC_NPROCESSORS_ONLN);
}

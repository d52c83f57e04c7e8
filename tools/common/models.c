/* Which model the host loads: --model's value, else $TARNOVOX_MODEL, else
 * the default name, found through the library's model folders; and the
 * prefix the program runs from, for the files installed beside it. */
#include "models.h"

#include "tarnovox.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int is_regular_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int model_fetch(const char *name, char *err, size_t err_len)
{
    /* Only a name tarnovox-models knows is fetched, in its own spelling;
     * any other is answered with the names meant. */
    char known[128];
    struct tarnovox_error e;
    if (tarnovox_model_name(name, known, sizeof known, &e) != TARNOVOX_OK) {
        snprintf(err, err_len, "%s", e.text);
        return -1;
    }
    char tool[PATH_MAX];
    tarnovox_model_tool(tool, sizeof tool);
    char *argv[] = {tool, (char *)"get", known, NULL};
    pid_t pid;
    int rc = posix_spawnp(&pid, tool, NULL, NULL, argv, environ);
    if (rc != 0) {
        snprintf(err, err_len, "could not run %s to fetch model '%s': %s", tool, known,
                 strerror(rc));
        return -1;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            snprintf(err, err_len, "could not fetch model '%s': %s", known, strerror(errno));
            return -1;
        }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        snprintf(err, err_len, "could not fetch model '%s' (tarnovox-models said why)", known);
        return -1;
    }
    return 0;
}

int model_find(const char *given, int download, const char *language, char *path,
               size_t path_len, char *note, size_t note_len, char *err, size_t err_len)
{
    const char *env = getenv("TARNOVOX_MODEL");
    int from_env = !given && env && env[0];
    const char *name = given ? given : from_env ? env : DEFAULT_MODEL_NAME;
    int32_t cap = path_len > INT32_MAX ? INT32_MAX : (int32_t)path_len;
    if (note_len)
        note[0] = '\0';
    /* The default hears English only: another language takes the
     * multilingual model of its size, which a chosen model does not. */
    char picked[256], own[128];
    struct tarnovox_error e;
    if (!given && !from_env &&
        tarnovox_model_for_language(name, language, picked, sizeof picked) == TARNOVOX_OK &&
        strcmp(picked, name)) {
        if (tarnovox_model_name(name, own, sizeof own, &e) != TARNOVOX_OK)
            snprintf(own, sizeof own, "%s", name);
        snprintf(note, note_len,
                 "the default model %s hears English only: language %s takes %s", own,
                 language, picked);
        name = picked;
    }
    /* A failure after that choice says what was chosen. */
    char why[sizeof e.text + 256];
    why[0] = '\0';
    if (note_len && note[0])
        snprintf(why, sizeof why, "%s; ", note);
    if (tarnovox_model_find(name, path, cap, &e) == TARNOVOX_OK)
        return 0;
    /* Only a name can be fetched; a path that is not there is a typo. */
    if (download && e.code == TARNOVOX_E_MODEL && !strchr(name, '/')) {
        char fetch_err[1024];
        if (model_fetch(name, fetch_err, sizeof fetch_err) != 0) {
            snprintf(err, err_len, "%s%s", why, fetch_err);
            return -1;
        }
        if (tarnovox_model_find(name, path, cap, &e) == TARNOVOX_OK)
            return 0;
    }
    snprintf(err, err_len, "%s%s%s", why, e.text,
             from_env ? " (the name is $TARNOVOX_MODEL's)" : "");
    return -1;
}

static int compare_names(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

static int is_model_name(const char *dir, const char *name)
{
    size_t n = strlen(name);
    char path[PATH_MAX];
    if (n < 5 || strcmp(name + n - 4, ".bin") != 0)
        return 0;
    return (size_t)snprintf(path, sizeof path, "%s/%s", dir, name) < sizeof path &&
           is_regular_file(path);
}

/* Sorted, as readdir's order means nothing to a reader. */
static void list_folder(const char *dir, FILE *out)
{
    DIR *d = opendir(dir);
    if (!d) {
        fprintf(out, "%s: %s\n", dir, strerror(errno));
        return;
    }
    char **names = NULL;
    size_t count = 0, cap = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (!is_model_name(dir, e->d_name))
            continue;
        if (count == cap) {
            size_t grown = cap ? cap * 2 : 16;
            char **more = realloc(names, grown * sizeof *names);
            if (!more)
                break;
            names = more;
            cap = grown;
        }
        if ((names[count] = strdup(e->d_name)) != NULL)
            count++;
    }
    closedir(d);
    qsort(names, count, sizeof *names, compare_names);
    fprintf(out, "%s:%s\n", dir, count ? "" : " no models");
    for (size_t i = 0; i < count; i++) {
        fprintf(out, "  %s\n", names[i]);
        free(names[i]);
    }
    free(names);
}

void model_list(const char *given, const char *language, FILE *out)
{
    const char *env = getenv("TARNOVOX_MODEL");
    fprintf(out, "$TARNOVOX_MODEL: %s\n", env && env[0] ? env : "not set");
    char dir[PATH_MAX];
    for (int i = 0; tarnovox_model_folder(i, dir, sizeof dir) == TARNOVOX_OK; i++)
        list_folder(dir, out);
    char path[PATH_MAX], err[4 * PATH_MAX];
    if (model_find(given, 0, language, path, sizeof path, NULL, 0, err, sizeof err) == 0)
        fprintf(out, "model: %s\n", path);
    else
        fprintf(out, "model: none: %s\n", err);
}

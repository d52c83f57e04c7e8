/* Which model the host loads: --model's value, else $TARNOVOX_MODEL, else
 * the default name, found through the library's model folders; and the
 * prefix the program runs from, for the files installed beside it. */
#include "models.h"
#include "program_prefix.h"

#include "tarnovox.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TARNOVOX_STREAM_BINDIR
#define TARNOVOX_STREAM_BINDIR "bin"
#endif
#ifndef TARNOVOX_STREAM_BUILD_FETCH
#define TARNOVOX_STREAM_BUILD_FETCH ""
#endif

extern char **environ;

static int is_regular_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* tarnovox-models of the same install, or of the build tree for a program
 * run from there; else the one on $PATH. */
static void fetch_tool(char *path, size_t len)
{
    char prefix[PATH_MAX];
    int installed = program_prefix(TARNOVOX_STREAM_BINDIR, prefix, sizeof prefix) == 0;
    if (installed && (size_t)snprintf(path, len, "%s/%s/tarnovox-models", prefix,
                                      TARNOVOX_STREAM_BINDIR) < len &&
        access(path, X_OK) == 0)
        return;
    if (!installed && (size_t)snprintf(path, len, "%s", TARNOVOX_STREAM_BUILD_FETCH) < len &&
        access(path, X_OK) == 0)
        return;
    snprintf(path, len, "tarnovox-models");
}

int model_fetch(const char *name)
{
    char shortn[256];
    size_t n = strlen(name);
    if (n > 9 && !strncmp(name, "ggml-", 5) && !strcmp(name + n - 4, ".bin"))
        snprintf(shortn, sizeof shortn, "%.*s", (int)(n - 9), name + 5);
    else
        snprintf(shortn, sizeof shortn, "%s", name);
    char tool[PATH_MAX];
    fetch_tool(tool, sizeof tool);
    char *argv[] = {tool, (char *)"get", shortn, NULL};
    pid_t pid;
    if (posix_spawnp(&pid, tool, NULL, NULL, argv, environ) != 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int model_find(const char *given, int download, char *path, size_t path_len, char *err,
               size_t err_len)
{
    const char *env = getenv("TARNOVOX_MODEL");
    int from_env = !given && env && env[0];
    const char *name = given ? given : from_env ? env : DEFAULT_MODEL_NAME;
    int32_t cap = path_len > INT32_MAX ? INT32_MAX : (int32_t)path_len;
    struct tarnovox_error e;
    if (tarnovox_model_find(name, path, cap, &e) == TARNOVOX_OK)
        return 0;
    /* Only a name can be fetched; a path that is not there is a typo. */
    if (download && e.code == TARNOVOX_E_MODEL && !strchr(name, '/')) {
        if (model_fetch(name) != 0) {
            snprintf(err, err_len, "could not fetch model '%s' (tarnovox-models said why)",
                     name);
            return -1;
        }
        if (tarnovox_model_find(name, path, cap, &e) == TARNOVOX_OK)
            return 0;
    }
    snprintf(err, err_len, "%s%s", e.text, from_env ? " (the name is $TARNOVOX_MODEL's)" : "");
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

void model_list(const char *given, FILE *out)
{
    const char *env = getenv("TARNOVOX_MODEL");
    fprintf(out, "$TARNOVOX_MODEL: %s\n", env && env[0] ? env : "not set");
    char dir[PATH_MAX];
    for (int i = 0; tarnovox_model_folder(i, dir, sizeof dir) == TARNOVOX_OK; i++)
        list_folder(dir, out);
    char path[PATH_MAX], err[4 * PATH_MAX];
    if (model_find(given, 0, path, sizeof path, err, sizeof err) == 0)
        fprintf(out, "model: %s\n", path);
    else
        fprintf(out, "model: none: %s\n", err);
}

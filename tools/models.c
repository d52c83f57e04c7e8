/* Model lookup. The folders are worked out at each call from the
 * environment and from where the program itself lies, so that an installed
 * tree can be moved to another prefix and still find its models. */
#include "models.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARNOVOX_STREAM_SOURCE_MODELS
/* A build that does not define the folders gets these fallbacks; this relative one is looked up
   from the working directory of the process. */
#define TARNOVOX_STREAM_SOURCE_MODELS "models"
#endif
#ifndef TARNOVOX_STREAM_BINDIR
/* Relative to the prefix. An absolute folder makes program_prefix give up, since no prefix can be
   cut off it. */
#define TARNOVOX_STREAM_BINDIR "bin"
#endif
#ifndef TARNOVOX_STREAM_DATADIR
#define TARNOVOX_STREAM_DATADIR "share"
#endif
#ifndef TARNOVOX_STREAM_FULL_DATADIR
#define TARNOVOX_STREAM_FULL_DATADIR "/usr/local/share"
#endif

/* One slot for each finder in model_folders; a new finder needs this raised. */
enum { FOLDERS_MAX = 3 };

/* One place to search. The label in what points at a string literal, so nothing here is freed. */
struct folder {
    char path[PATH_MAX];
    const char *what;
};

/* The XDG rule: a relative $XDG_DATA_HOME is to be ignored. */
static int user_folder(struct folder *f)
{
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    if (xdg && xdg[0] == '/') {
        f->what = "$XDG_DATA_HOME";
        /* snprintf returns the length it needed, so a path cut short gives 0 and the folder is
           left out instead of searched under a wrong name. */
        return snprintf(f->path, sizeof f->path, "%s/tarnovox/models", xdg) < (int)sizeof f->path;
    }
    if (home && home[0]) {
        f->what = "~/.local/share";
        return snprintf(f->path, sizeof f->path, "%s/.local/share/tarnovox/models", home) <
               (int)sizeof f->path;
    }
    return 0;
}

/* Cuts the bin folder off the program's own path. With "bin", /opt/tv/bin/prog has dir_len 11 and
   bin_len 3; the '/' at index 7 precedes "bin", and ending the text there leaves /opt/tv. */
int program_prefix(char *prefix, size_t len)
{
    const char *bindir = TARNOVOX_STREAM_BINDIR;
    char exe[PATH_MAX];
    /* readlink writes no terminator, so one byte is held back for it. */
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || bindir[0] == '/')
        return -1;
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    size_t dir_len = slash ? (size_t)(slash - exe) : 0, bin_len = strlen(bindir);
    /* The length test comes first because it keeps the index below from wrapping under zero. The
       '/' test makes "bin" match a whole folder name, so /usr/sbin is refused. */
    if (dir_len <= bin_len || exe[dir_len - bin_len - 1] != '/' ||
        strncmp(exe + dir_len - bin_len, bindir, bin_len))
        return -1;
    exe[dir_len - bin_len - 1] = '\0';
    return snprintf(prefix, len, "%s", exe) < (int)len ? 0 : -1;
}

/* A program that runs from anywhere but PREFIX/bin (the build tree) takes
 * the prefix it was configured for. */
static int installed_folder(struct folder *f)
{
    /* The moved prefix is used only if the data folder is relative to it; otherwise the full
       configured path serves. */
    const char *datadir = TARNOVOX_STREAM_DATADIR;
    char prefix[PATH_MAX];
    f->what = "install prefix";
    if (datadir[0] != '/' && program_prefix(prefix, sizeof prefix) == 0)
        return snprintf(f->path, sizeof f->path, "%s/%s/tarnovox/models", prefix, datadir) <
               (int)sizeof f->path;
    return snprintf(f->path, sizeof f->path, "%s/tarnovox/models", TARNOVOX_STREAM_FULL_DATADIR) <
           (int)sizeof f->path;
}

static int source_folder(struct folder *f)
{
    f->what = "source tree";
    return snprintf(f->path, sizeof f->path, "%s", TARNOVOX_STREAM_SOURCE_MODELS) <
           (int)sizeof f->path;
}

static int model_folders(struct folder *f)
{
    /* The order here is the search order: the first folder that has the file wins. */
    int (*const finders[FOLDERS_MAX])(struct folder *) = {user_folder, installed_folder,
                                                          source_folder};
    int n = 0;
    for (int i = 0; i < FOLDERS_MAX; i++) {
        /* Each finder writes into the next free slot; after a refusal n stays put and the slot is
           used again. */
        if (!finders[i](&f[n]))
            continue;
        int seen = 0;  /* a source tree inside the prefix, say */
        for (int j = 0; j < n; j++)
            seen |= !strcmp(f[j].path, f[n].path);
        /* Folders are compared as text. A repeat is not counted, so the next finder overwrites it
           and no folder is searched or named twice. */
        if (!seen)
            n++;
    }
    return n;
}

static int is_regular_file(const char *path)
{
    /* stat follows links, so a symbolic link to a model file counts, while a folder of that name
       does not. */
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

static const char *wanted_name(const char *given, int *from_env)
{
    /* An empty variable counts as not set. from_env is 1 only when the name really came from the
       environment, so that the error can say so. */
    const char *env = getenv("TARNOVOX_MODEL");
    *from_env = !given && env && env[0];
    if (given)
        return given;
    return *from_env ? env : DEFAULT_MODEL_NAME;
}

static void describe_search(const char *name, int from_env, const struct folder *f, int n,
                            char *err, size_t len)
{
    int used = snprintf(err, len, "cannot find model '%s'%s in ", name,
                        from_env ? " (from $TARNOVOX_MODEL)" : "");
    /* used can pass len once the text is cut, so it is tested before it serves as an offset. Three
       folders read "a, b or c". */
    for (int i = 0; i < n && used >= 0 && (size_t)used < len; i++)
        used += snprintf(err + used, len - used, "%s%s", f[i].path,
                         i + 2 < n ? ", " : i + 1 < n ? " or " : "");
    if (n == 0)
        snprintf(err, len, "cannot find model '%s': no model folder is known", name);
}

int model_find(const char *given, char *path, size_t path_len, char *err, size_t err_len)
{
    int from_env;
    const char *name = wanted_name(given, &from_env);
    /* No check here that the file exists: a path is passed on for the load to judge. */
    if (strchr(name, '/')) {
        if ((size_t)snprintf(path, path_len, "%s", name) >= path_len) {
            snprintf(err, err_len, "model path too long: '%.100s...'", name);
            return -1;
        }
        return 0;
    }
    struct folder f[FOLDERS_MAX];
    int n = model_folders(f);
    /* A joined path that does not fit is skipped like a missing file. After a failure path may
       hold the last attempt, so only the return value counts. */
    for (int i = 0; i < n; i++)
        if ((size_t)snprintf(path, path_len, "%s/%s", f[i].path, name) < path_len &&
            is_regular_file(path))
            return 0;
    describe_search(name, from_env, f, n, err, err_len);
    return -1;
}

static int compare_names(const void *a, const void *b)
{
    /* qsort passes pointers to the array's elements, which are themselves pointers to the names. */
    return strcmp(*(char *const *)a, *(char *const *)b);
}

static int is_model_name(const char *dir, const char *name)
{
    size_t n = strlen(name);
    char path[PATH_MAX];
    /* At least one character must stand before the suffix, so a file called just ".bin" is not a
       model. */
    if (n < 5 || strcmp(name + n - 4, ".bin") != 0)
        return 0;
    return (size_t)snprintf(path, sizeof path, "%s/%s", dir, name) < sizeof path &&
           is_regular_file(path);
}

/* Sorted, as readdir's order means nothing to a reader. */
static void list_folder(const struct folder *f, FILE *out)
{
    DIR *d = opendir(f->path);
    if (!d) {
        fprintf(out, "%s (%s): %s\n", f->path, f->what, strerror(errno));
        return;
    }
    char **names = NULL;
    size_t count = 0, cap = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (!is_model_name(f->path, e->d_name))
            continue;
        if (count == cap) {
            /* Room grows 16, 32, 64 and so on. */
            size_t grown = cap ? cap * 2 : 16;
            char **more = realloc(names, grown * sizeof *names);
            /* A failed realloc leaves the old block valid, so the names gathered so far are still
               listed and freed. */
            if (!more)
                break;
            names = more;
            cap = grown;
        }
        /* When the copy fails, count stays and that name alone is missing from the list. */
        if ((names[count] = strdup(e->d_name)) != NULL)
            count++;
    }
    closedir(d);
    qsort(names, count, sizeof *names, compare_names);
    fprintf(out, "%s (%s):%s\n", f->path, f->what, count ? "" : " no models");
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
    struct folder f[FOLDERS_MAX];
    int n = model_folders(f);
    for (int i = 0; i < n; i++)
        list_folder(&f[i], out);
    /* Space for three full folder paths, and as much as one more for the words around them. */
    char path[PATH_MAX], err[4 * PATH_MAX];
    if (model_find(given, path, sizeof path, err, sizeof err) == 0)
        fprintf(out, "model: %s\n", path);
    else
        fprintf(out, "model: none: %s\n", err);
}

/* Model folders and names. The folders are worked out at each call, so
 * that a changed $XDG_DATA_HOME or a moved install tree is seen without a
 * restart. */
#include "model_folders.h"

#include "error.h"
#include "model_names.h"
#include "text.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARNOVOX_LIBDIR
#define TARNOVOX_LIBDIR "lib"
#endif
#ifndef TARNOVOX_DATADIR
#define TARNOVOX_DATADIR "share"
#endif
#ifndef TARNOVOX_INSTALLED_MODELS
#define TARNOVOX_INSTALLED_MODELS "/usr/local/share/tarnovox/models"
#endif
#ifndef TARNOVOX_SOURCE_MODELS
#define TARNOVOX_SOURCE_MODELS ""
#endif
#ifndef TARNOVOX_BINDIR
#define TARNOVOX_BINDIR "bin"
#endif
#ifndef TARNOVOX_BUILD_MODELS_TOOL
#define TARNOVOX_BUILD_MODELS_TOOL ""
#endif

static int regular_file(const char *path)
{
    struct stat sb;
    return stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
}

static void add_folder(struct model_folders *f, const char *path)
{
    if (!path[0] || f->n >= MODEL_FOLDERS_MAX || strlen(path) >= sizeof f->path[0])
        return;
    for (int i = 0; i < f->n; i++)
        if (!strcmp(f->path[i], path))
            return;
    snprintf(f->path[f->n++], sizeof f->path[0], "%s", path);
}

/* The XDG rule: a relative $XDG_DATA_HOME is to be ignored. */
static void user_folder(char *out, size_t cap)
{
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    out[0] = '\0';
    if (xdg && xdg[0] == '/')
        snprintf(out, cap, "%s/tarnovox/models", xdg);
    else if (home && home[0])
        snprintf(out, cap, "%s/.local/share/tarnovox/models", home);
}

/* The prefix of a library lying in PREFIX/LIBDIR, from its own file name;
 * 0 with it in prefix, -1 for a library elsewhere (its build tree). */
static int library_prefix(char *prefix, size_t cap)
{
    Dl_info info;
    if (!dladdr((void *)&model_folders_list, &info) || !info.dli_fname ||
        info.dli_fname[0] != '/' || TARNOVOX_LIBDIR[0] == '/')
        return -1;
    char *real = realpath(info.dli_fname, NULL);
    if (!real)
        return -1;
    char *slash = strrchr(real, '/');
    size_t dir_len = (size_t)(slash - real), lib_len = strlen(TARNOVOX_LIBDIR);
    int ok = dir_len > lib_len && real[dir_len - lib_len - 1] == '/' &&
             !strncmp(real + dir_len - lib_len, TARNOVOX_LIBDIR, lib_len);
    if (ok) {
        real[dir_len - lib_len - 1] = '\0';
        ok = (size_t)snprintf(prefix, cap, "%s", real) < cap;
    }
    free(real);
    return ok ? 0 : -1;
}

void model_folders_list(struct model_folders *f)
{
    char buf[4096];
    f->n = 0;
    const char *dir = getenv("TARNOVOX_MODEL_DIR");
    if (dir && dir[0] == '/')
        add_folder(f, dir);
    user_folder(buf, sizeof buf);
    add_folder(f, buf);
    char prefix[4096];
    if (library_prefix(prefix, sizeof prefix) == 0) {
        if ((size_t)snprintf(buf, sizeof buf, "%s/%s/tarnovox/models", prefix,
                             TARNOVOX_DATADIR) < sizeof buf)
            add_folder(f, buf);
    } else {
        /* run from the build tree: the prefix it is configured for, and
         * the models provisioned in the source tree */
        add_folder(f, TARNOVOX_INSTALLED_MODELS);
        add_folder(f, TARNOVOX_SOURCE_MODELS);
    }
}

static int ends_with(const char *s, const char *tail)
{
    size_t n = strlen(s), t = strlen(tail);
    return n >= t && !strcmp(s + n - t, tail);
}

/* The file in folder whose name is one of tries in another case. 0 with
 * it in path (cap bytes), -1 when there is none. */
static int file_in_any_case(const char *folder, const char *const *tries, int n, char *path,
                            size_t cap)
{
    DIR *d = opendir(folder);
    if (!d)
        return -1;
    int found = -1;
    struct dirent *e;
    while (found != 0 && (e = readdir(d)) != NULL) {
        for (int k = 0; k < n; k++) {
            if (strcasecmp(e->d_name, tries[k]))
                continue;
            if ((size_t)snprintf(path, cap, "%s/%s", folder, e->d_name) < cap &&
                regular_file(path)) {
                found = 0;
                break;
            }
        }
    }
    closedir(d);
    return found;
}

static int found_file(const char *p, char *path, size_t cap, struct tarnovox_error *err)
{
    if (strlen(p) >= cap) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "model path longer than %zu bytes", cap - 1);
        return TARNOVOX_E_ARGUMENT;
    }
    memcpy(path, p, strlen(p) + 1);
    fill_error(err, TARNOVOX_OK, "%s", "");
    return TARNOVOX_OK;
}

int model_file_find(const char *name, char *path, size_t cap, struct tarnovox_error *err)
{
    if (!name || !name[0] || !path || cap < 1) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "model name or path buffer missing");
        return TARNOVOX_E_ARGUMENT;
    }
    if (strchr(name, '/') || regular_file(name)) {
        if (strlen(name) >= cap) {
            fill_error(err, TARNOVOX_E_ARGUMENT, "model path longer than %zu bytes", cap - 1);
            return TARNOVOX_E_ARGUMENT;
        }
        memcpy(path, name, strlen(name) + 1);
        fill_error(err, TARNOVOX_OK, "%s", "");
        return 0;
    }
    struct model_folders f;
    model_folders_list(&f);
    char file[4096], known_file[256] = "";
    if (ends_with(name, ".bin"))
        snprintf(file, sizeof file, "%s", name);
    else
        snprintf(file, sizeof file, "ggml-%s.bin", name);
    /* A known name in another case or form ("Base.en", "base.en.bin") is
     * the file tarnovox-models put there. */
    const char *known = model_name_known(name);
    if (known)
        snprintf(known_file, sizeof known_file, "ggml-%s.bin", known);
    const char *tries[3] = {name, file, known_file};
    int n_tries = known ? 3 : 2;
    char p[8192];
    for (int i = 0; i < f.n; i++)
        for (int k = 0; k < n_tries; k++) {
            if (snprintf(p, sizeof p, "%s/%s", f.path[i], tries[k]) < (int)sizeof p &&
                regular_file(p))
                return found_file(p, path, cap, err);
        }
    /* Then any other file of the name in another case, folder by folder:
     * an exact name anywhere comes first. */
    for (int i = 0; i < f.n; i++)
        if (file_in_any_case(f.path[i], tries, 2, p, sizeof p) == 0)
            return found_file(p, path, cap, err);
    /* The command comes before the folders, and the folders are named
     * whole while they fit in the error text; the rest are counted. */
    char fetch[200];
    if (known)
        snprintf(fetch, sizeof fetch, " (tarnovox-models get %s fetches it)", known);
    else
        model_name_suggestion(name, fetch, sizeof fetch);
    char text[sizeof err->text];
    int quoted = (int)utf8_quote_len(name, 100);
    if (!f.n) {
        fill_error(err, TARNOVOX_E_MODEL,
                   "cannot find model '%.*s'%s: no model folder (set TARNOVOX_MODEL_DIR)",
                   quoted, name, fetch);
        return TARNOVOX_E_MODEL;
    }
    size_t used = (size_t)snprintf(text, sizeof text, "cannot find model '%.*s'%s in ", quoted,
                                   name, fetch);
    /* room kept for the count of the folders left out */
    const size_t tail = sizeof " and 9 more folders";
    int named = 0;
    for (; named < f.n && used < sizeof text; named++) {
        const char *sep = named == 0 ? "" : named + 1 < f.n ? ", " : " or ";
        size_t len = strlen(sep) + strlen(f.path[named]);
        size_t room = named + 1 < f.n ? tail : 1;
        if (used + len + room > sizeof text)
            break;
        used += (size_t)snprintf(text + used, sizeof text - used, "%s%s", sep, f.path[named]);
    }
    if (named < f.n && used < sizeof text)
        snprintf(text + used, sizeof text - used, "%s%d %sfolder%s", named ? " and " : "",
                 f.n - named, named ? "more " : "", f.n - named == 1 ? "" : "s");
    fill_error(err, TARNOVOX_E_MODEL, "%s", text);
    return TARNOVOX_E_MODEL;
}

extern "C" TARNOVOX_API int tarnovox_model_folder(int32_t i, char *path, int32_t cap)
{
    if (!path || cap < 1)
        return TARNOVOX_E_ARGUMENT;
    path[0] = '\0';
    struct model_folders f;
    model_folders_list(&f);
    if (i < 0 || i >= f.n || strlen(f.path[i]) >= (size_t)cap)
        return TARNOVOX_E_ARGUMENT;
    memcpy(path, f.path[i], strlen(f.path[i]) + 1);
    return TARNOVOX_OK;
}

extern "C" TARNOVOX_API int tarnovox_model_find(const char *name, char *path, int32_t cap,
                                                struct tarnovox_error *err)
{
    if (cap < 1) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "model path buffer missing");
        return TARNOVOX_E_ARGUMENT;
    }
    int code = model_file_find(name, path, (size_t)cap, err);
    if (code != TARNOVOX_OK && path)
        path[0] = '\0';
    return code;
}

static int executable(const char *path)
{
    return regular_file(path) && access(path, X_OK) == 0;
}

/* tarnovox-models of the library's own install or build tree, so that a
 * host or binding fetches with the tool that matches the library it
 * loads; else the first on $PATH. */
extern "C" TARNOVOX_API int tarnovox_model_tool(char *path, int32_t cap)
{
    if (!path || cap < 1)
        return TARNOVOX_E_ARGUMENT;
    char p[8192], prefix[4096];
    int placed = 0;
    if (library_prefix(prefix, sizeof prefix) == 0)
        placed = TARNOVOX_BINDIR[0] == '/'
                     ? snprintf(p, sizeof p, "%s/tarnovox-models", TARNOVOX_BINDIR)
                     : snprintf(p, sizeof p, "%s/%s/tarnovox-models", prefix, TARNOVOX_BINDIR);
    else
        placed = snprintf(p, sizeof p, "%s", TARNOVOX_BUILD_MODELS_TOOL);
    int found = placed > 0 && placed < (int)sizeof p && executable(p);
    const char *dirs = getenv("PATH");
    while (!found && dirs && *dirs) {
        const char *end = strchr(dirs, ':');
        size_t len = end ? (size_t)(end - dirs) : strlen(dirs);
        /* an empty entry is the working folder, as for execvp */
        int n = snprintf(p, sizeof p, "%.*s/tarnovox-models", (int)len, len ? dirs : ".");
        found = n > 0 && n < (int)sizeof p && executable(p);
        dirs = end ? end + 1 : NULL;
    }
    if (!found)
        snprintf(p, sizeof p, "tarnovox-models");
    if (strlen(p) >= (size_t)cap) {
        path[0] = '\0';
        return TARNOVOX_E_ARGUMENT;
    }
    memcpy(path, p, strlen(p) + 1);
    return found ? TARNOVOX_OK : TARNOVOX_E_MODEL;
}

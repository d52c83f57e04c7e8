/* Listing. A model counts as installed where its file is, looked for in
 * the folders the library searches; whether its bytes are right is for
 * verify to say. */
#include "list.h"

#include "report.h"
#include "tarnovox.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int is_file_in(const char *dir, const char *file, char *path, size_t cap)
{
    struct stat st;
    return (size_t)snprintf(path, cap, "%s/%s", dir, file) < cap && stat(path, &st) == 0 &&
           S_ISREG(st.st_mode);
}

int list_locate(const struct model *m, const char *dir, char *path, size_t cap)
{
    if (dir)
        return is_file_in(dir, m->file, path, cap);
    char folder[PATH_MAX];
    for (int32_t i = 0; tarnovox_model_folder(i, folder, sizeof folder) == TARNOVOX_OK; i++)
        if (is_file_in(folder, m->file, path, cap))
            return 1;
    return 0;
}

int list_models(const char *dir)
{
    size_t width = 0;
    for (size_t i = 0; i < catalog_count(); i++)
        if (strlen(catalog_at(i)->name) > width)
            width = strlen(catalog_at(i)->name);
    for (size_t i = 0; i < catalog_count(); i++) {
        const struct model *m = catalog_at(i);
        char size[32], path[PATH_MAX], full[PATH_MAX];
        report_size(m->size, size, sizeof size);
        int installed = list_locate(m, dir, path, sizeof path);
        /* --dir may be relative; the user asked for the full path */
        if (installed && realpath(path, full))
            snprintf(path, sizeof path, "%s", full);
        printf("%-*s  %9s  %s%s\n", (int)width, m->name, size,
               installed ? "installed: " : "not installed", installed ? path : "");
    }
    return 0;
}

int list_path(const char *name)
{
    char path[PATH_MAX];
    struct tarnovox_error e;
    if (tarnovox_model_find(name, path, sizeof path, &e) != TARNOVOX_OK) {
        report_error(NULL, "%s", e.text);
        return 1;
    }
    printf("%s\n", path);
    return 0;
}

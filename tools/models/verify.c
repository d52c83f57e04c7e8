/* Verifying. A named model that is not installed fails, so that a script
 * may use verify to ask whether a model needs fetching. */
#include "verify.h"

#include "check.h"
#include "list.h"

#include <limits.h>
#include <stdio.h>

static int verify_one(const struct model *m, const char *dir, int named)
{
    char path[PATH_MAX], why[2048];
    if (!list_locate(m, dir, path, sizeof path)) {
        if (named)
            printf("%s: not installed\n", m->name);
        return named;
    }
    switch (check_file(path, m->size, m->sha256, why, sizeof why)) {
    case CHECK_OK:
        printf("%s: ok: %s\n", m->name, path);
        return 0;
    case CHECK_WRONG:
        printf("%s: WRONG: %s: %s\n", m->name, path, why);
        return 1;
    case CHECK_MISSING:
        printf("%s: vanished while checked: %s\n", m->name, path);
        return 1;
    default:
        printf("%s: %s\n", m->name, why);
        return 1;
    }
}

int verify_models(const char *dir, const struct model *const *models, int n)
{
    int failed = 0;
    if (n > 0) {
        for (int i = 0; i < n; i++)
            failed |= verify_one(models[i], dir, 1);
        return failed;
    }
    int seen = 0;
    char path[PATH_MAX];
    for (size_t i = 0; i < catalog_count(); i++) {
        const struct model *m = catalog_at(i);
        seen += list_locate(m, dir, path, sizeof path);
        failed |= verify_one(m, dir, 0);
    }
    if (!seen)
        fprintf(stderr, "no known model is installed%s%s\n", dir ? " in " : "", dir ? dir : "");
    return failed;
}

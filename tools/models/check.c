/* File checks. */
#include "check.h"

#include "sha256.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

enum check_result check_file(const char *path, int64_t size, const char *sha256, char *why,
                             size_t cap)
{
    why[0] = '\0';
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT)
            return CHECK_MISSING;
        snprintf(why, cap, "cannot read %s: %s", path, strerror(errno));
        return CHECK_ERROR;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(why, cap, "%s is not a file", path);
        return CHECK_ERROR;
    }
    if ((int64_t)st.st_size != size) {
        snprintf(why, cap, "%lld bytes, not %lld", (long long)st.st_size, (long long)size);
        return CHECK_WRONG;
    }
    char hex[65];
    int64_t got;
    if (sha256_file(path, hex, &got) != 0) {
        snprintf(why, cap, "cannot read %s: %s", path, strerror(errno));
        return CHECK_ERROR;
    }
    if (strcmp(hex, sha256) != 0) {
        snprintf(why, cap, "sha256 %s, not %s", hex, sha256);
        return CHECK_WRONG;
    }
    return CHECK_OK;
}

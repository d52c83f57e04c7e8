/* The installed tree's prefix, from /proc/self/exe. */
#include "program_prefix.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int program_prefix(const char *bindir, char *prefix, size_t len)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || bindir[0] == '/')
        return -1;
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    size_t dir_len = slash ? (size_t)(slash - exe) : 0, bin_len = strlen(bindir);
    if (dir_len <= bin_len || exe[dir_len - bin_len - 1] != '/' ||
        strncmp(exe + dir_len - bin_len, bindir, bin_len))
        return -1;
    exe[dir_len - bin_len - 1] = '\0';
    return (size_t)snprintf(prefix, len, "%s", exe) < len ? 0 : -1;
}

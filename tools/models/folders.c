/* Folders and the step that puts a model in place. */
#include "folders.h"

#include "tarnovox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int folder_target(const char *given, char *dir, size_t cap, char *err, size_t err_cap)
{
    if (given) {
        if (!given[0] || strlen(given) >= cap) {
            snprintf(err, err_cap, "--dir needs a folder of fewer than %zu bytes", cap);
            return -1;
        }
        snprintf(dir, cap, "%s", given);
        return 0;
    }
    int32_t c = cap > INT32_MAX ? INT32_MAX : (int32_t)cap;
    if (tarnovox_model_folder(0, dir, c) != TARNOVOX_OK || !dir[0]) {
        snprintf(err, err_cap, "no model folder: set TARNOVOX_MODEL_DIR or HOME, or give --dir");
        return -1;
    }
    return 0;
}

int folder_make(const char *dir)
{
    char path[PATH_MAX];
    if ((size_t)snprintf(path, sizeof path, "%s", dir) >= sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (char *p = path + 1;; p++) {
        if (*p != '/' && *p != '\0')
            continue;
        char was = *p;
        *p = '\0';
        if (mkdir(path, 0755) != 0 && errno != EEXIST)
            return -1;
        *p = was;
        if (!was)
            break;
    }
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

void folder_prune_work(const char *dir)
{
    if (rmdir(dir) != 0)
        return;
    char parent[PATH_MAX];
    snprintf(parent, sizeof parent, "%s", dir);
    char *slash = strrchr(parent, '/');
    if (slash && slash != parent) {
        *slash = '\0';
        rmdir(parent); /* fails, as it should, while other work is in it */
    }
}

void folder_remove_work(const char *dir)
{
    DIR *d = opendir(dir);
    if (d) {
        struct dirent *e;
        while ((e = readdir(d)) != NULL) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            char path[PATH_MAX];
            if ((size_t)snprintf(path, sizeof path, "%s/%s", dir, e->d_name) < sizeof path)
                unlink(path);
        }
        closedir(d);
    }
    folder_prune_work(dir);
}

static int sync_path(const char *path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

int folder_install(const char *from, const char *to)
{
    if (sync_path(from, O_RDONLY) != 0 || rename(from, to) != 0)
        return -1;
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", to);
    char *slash = strrchr(dir, '/');
    if (slash)
        *slash = '\0';
    /* the rename itself is durable once the folder is */
    sync_path(slash ? (dir[0] ? dir : "/") : ".", O_RDONLY | O_DIRECTORY);
    return 0;
}

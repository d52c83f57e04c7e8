/* flock(2) on a file of its own. The holder removes the file before it
 * lets go; a waiter that then gets the lock on the removed file sees that
 * the path names another file (or none) and takes the lock again on what
 * the path now names. */
#include "lock.h"

#include "report.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int lock_take(struct lock *l, const char *path, const char *label, char *err, size_t cap)
{
    l->fd = -1;
    if ((size_t)snprintf(l->path, sizeof l->path, "%s", path) >= sizeof l->path) {
        snprintf(err, cap, "path too long: %s", path);
        return -1;
    }
    int said = 0;
    for (;;) {
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ENOENT) {
            /* the holder removed the folder when it finished */
            char parent[sizeof l->path];
            snprintf(parent, sizeof parent, "%s", path);
            char *slash = strrchr(parent, '/');
            if (slash && slash != parent) {
                *slash = '\0';
                if (mkdir(parent, 0755) == 0 || errno == EEXIST)
                    fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            }
        }
        if (fd < 0) {
            snprintf(err, cap, "cannot create the lock %s: %s", path, strerror(errno));
            return -1;
        }
        int rc = flock(fd, LOCK_EX | LOCK_NB);
        if (rc != 0 && errno == EWOULDBLOCK) {
            if (!said)
                report_note(label, "waiting for another tarnovox-models working on it");
            said = 1;
            while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR)
                ;
        }
        if (rc != 0) {
            snprintf(err, cap, "cannot lock %s: %s", path, strerror(errno));
            close(fd);
            return -1;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            l->fd = fd;
            return 0;
        }
        close(fd);
    }
}

void lock_release(struct lock *l)
{
    if (l->fd < 0)
        return;
    unlink(l->path);
    close(l->fd);
    l->fd = -1;
}

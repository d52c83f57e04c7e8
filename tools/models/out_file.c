#include "out_file.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

int out_open(struct out_file *o, const char *path, char *err, size_t cap)
{
    o->f = fopen(path, "wbe");
    o->failed = 0;
    o->saved_errno = 0;
    if (!o->f) {
        snprintf(err, cap, "cannot create %s: %s", path, strerror(errno));
        return -1;
    }
    setvbuf(o->f, NULL, _IOFBF, 1 << 20);
    return 0;
}

void out_fail(struct out_file *o, int errnum)
{
    if (!o->failed) {
        o->failed = 1;
        o->saved_errno = errnum;
    }
}

void out_put(struct out_file *o, const void *p, size_t n)
{
    if (!o->failed && p && n && fwrite(p, 1, n, o->f) != n)
        out_fail(o, errno);
}

void out_put_i32(struct out_file *o, int32_t v)
{
    unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                          (unsigned char)(v >> 24)};
    out_put(o, b, 4);
}

int out_close(struct out_file *o, const char *path, int rc, char *err, size_t cap)
{
    if (fclose(o->f) != 0)
        out_fail(o, errno);
    if (rc == 0 && o->failed) {
        snprintf(err, cap, "cannot write %s: %s", path, strerror(o->saved_errno));
        rc = -1;
    }
    if (rc != 0)
        unlink(path);
    return rc;
}

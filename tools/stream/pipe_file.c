/* libsndfile treats every virtual stream as seekable. While it reads a
 * header it seeks back (to the start after telling the format, to the data
 * after looking past it), so the start of the stream is kept in memory and
 * those seeks are served from there. Seeks forward, past what was read,
 * are refused rather than read through: libsndfile only tries them to look
 * for chunks behind the audio, and reading through would swallow the audio
 * itself. The length is reported as unbounded, so that nothing is cut to a
 * length that a pipe cannot know. */
#include "pipe_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { KEPT_BYTES = 1 << 16 };

struct pipe_file {
    int fd;
    unsigned char kept[KEPT_BYTES];     /* the first bytes of the stream */
    sf_count_t fetched;                 /* bytes taken from the pipe, head included */
    sf_count_t pos;                     /* where libsndfile reads next */
    int error;
};

struct pipe_file *pipe_file_new(int fd, const unsigned char *head, size_t head_len)
{
    struct pipe_file *p = calloc(1, sizeof *p);
    if (!p)
        return NULL;
    p->fd = fd;
    if (head_len > KEPT_BYTES)
        head_len = KEPT_BYTES;
    memcpy(p->kept, head, head_len);
    p->fetched = (sf_count_t)head_len;
    return p;
}

static sf_count_t pipe_length(void *user)
{
    (void)user;
    return SF_COUNT_MAX;
}

static int can_seek_to(const struct pipe_file *p, sf_count_t target)
{
    if (target == p->fetched)
        return 1;
    return target >= 0 && target < p->fetched && p->fetched <= KEPT_BYTES;
}

static sf_count_t pipe_seek(sf_count_t offset, int whence, void *user)
{
    struct pipe_file *p = user;
    sf_count_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? p->pos + offset : -1;
    if (!can_seek_to(p, target))
        return -1;
    p->pos = target;
    return p->pos;
}

static size_t read_kept(struct pipe_file *p, unsigned char *out, size_t want)
{
    if (p->pos >= p->fetched)
        return 0;
    size_t n = (size_t)(p->fetched - p->pos);
    if (n > want)
        n = want;
    memcpy(out, p->kept + p->pos, n);
    p->pos += (sf_count_t)n;
    return n;
}

static void keep(struct pipe_file *p, const unsigned char *bytes, size_t n)
{
    if (p->fetched >= KEPT_BYTES)
        return;
    size_t room = (size_t)(KEPT_BYTES - p->fetched);
    memcpy(p->kept + p->fetched, bytes, n < room ? n : room);
}

/* Reads the whole count unless the pipe ends: a short read in the middle
 * of a sample would shift every sample after it. A signal (a stop) ends it
 * early all the same. */
static sf_count_t pipe_read(void *ptr, sf_count_t count, void *user)
{
    struct pipe_file *p = user;
    unsigned char *out = ptr;
    size_t want = (size_t)count, done = read_kept(p, out, want);
    while (done < want) {
        ssize_t got = read(p->fd, out + done, want - done);
        if (got < 0 && errno != EINTR)
            p->error = errno;
        if (got <= 0)
            break;
        keep(p, out + done, (size_t)got);
        p->fetched += got;
        p->pos += got;
        done += (size_t)got;
    }
    return (sf_count_t)done;
}

static sf_count_t pipe_write(const void *ptr, sf_count_t count, void *user)
{
    (void)ptr;
    (void)count;
    (void)user;
    return 0;
}

static sf_count_t pipe_tell(void *user)
{
    return ((struct pipe_file *)user)->pos;
}

SNDFILE *pipe_file_open(struct pipe_file *p, SF_INFO *info)
{
    static SF_VIRTUAL_IO io = {pipe_length, pipe_seek, pipe_read, pipe_write, pipe_tell};
    return sf_open_virtual(&io, SFM_READ, info, p);
}

int pipe_file_has_buffered(const struct pipe_file *p)
{
    return p->pos < p->fetched;
}

int pipe_file_error(const struct pipe_file *p)
{
    return p->error;
}

void pipe_file_free(struct pipe_file *p)
{
    free(p);
}

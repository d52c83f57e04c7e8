/* libsndfile's virtual I/O over a pipe (standard input) whose first bytes
 * were already read to tell what it holds. */
#ifndef TARNOVOX_STREAM_PIPE_FILE_H
#define TARNOVOX_STREAM_PIPE_FILE_H

#include <sndfile.h>

#include <stddef.h>

struct pipe_file;

/* The bytes in head are delivered again before the rest of fd. Null when
 * out of memory. */
struct pipe_file *pipe_file_new(int fd, const unsigned char *head, size_t head_len);

/* Opens the stream for reading; null on failure (sf_strerror(NULL) says
 * why). The pipe_file must outlive the SNDFILE. */
SNDFILE *pipe_file_open(struct pipe_file *p, SF_INFO *info);

/* True when bytes are waiting in memory, so that a read need not wait for
 * the pipe. */
int pipe_file_has_buffered(const struct pipe_file *p);

/* The errno of a failed read of the pipe, 0 if none. */
int pipe_file_error(const struct pipe_file *p);

void pipe_file_free(struct pipe_file *p);

#endif

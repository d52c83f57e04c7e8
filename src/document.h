/* The result document of a stream. */
#ifndef TARNOVOX_DOCUMENT_H
#define TARNOVOX_DOCUMENT_H

struct tarnovox_stream;

/* Result document (document.cpp). The stream's document, or null when out
 * of memory; drains the pending list when written. Takes mu. */
char *stream_document(struct tarnovox_stream *st);

#endif

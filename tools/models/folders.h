/* The model folder and the work folder inside it. A model is gathered in
 * DIR/.partial/WORK/ (WORK from catalog_work_name) and only its checked
 * file is renamed to DIR/ggml-NAME.bin; the work folder goes when the
 * model is in place. */
#ifndef TARNOVOX_MODELS_FOLDERS_H
#define TARNOVOX_MODELS_FOLDERS_H

#include <stddef.h>

#define WORK_FOLDER ".partial"

/* The folder models are fetched into: given when not null, else the
 * library's folder 0. Returns 0, or -1 with the reason in err. */
int folder_target(const char *given, char *dir, size_t cap, char *err, size_t err_cap);

/* Creates dir and any missing parents. Returns 0, or -1 with errno set. */
int folder_make(const char *dir);

/* Removes dir's files and dir itself (a work folder holds no folders),
 * then its parent when that is left empty. */
void folder_remove_work(const char *dir);

/* Removes dir and then its parent, each only when it is empty: what a
 * failed fetch leaves when it had nothing worth keeping. */
void folder_prune_work(const char *dir);

/* Puts the finished file from in place as to, atomically: its bytes are
 * flushed to the disk first, so that a crash leaves either no file or the
 * whole one under the final name. Both lie on one file system. Returns 0,
 * or -1 with errno set. */
int folder_install(const char *from, const char *to);

#endif

/* The seven calls' process-wide error text, read by tarnovox_last_error:
 * 1024 bytes, always one whole message of valid UTF-8. */
#ifndef TARNOVOX_LAST_ERROR_H
#define TARNOVOX_LAST_ERROR_H

enum { LAST_ERROR_SIZE = 1024 };

void set_errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char *msg);
/* Copies the text into out (size bytes, always terminated). */
void copy_error(char *out, int size);
/* Hold and release of the text's lock around fork(); the child makes it
 * afresh. */
void lock_error_text(void);
void unlock_error_text(void);
void reset_error_lock(void);

#endif

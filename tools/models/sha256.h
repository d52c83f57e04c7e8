/* The sha256 of a file, by OpenSSL's EVP interface. */
#ifndef TARNOVOX_MODELS_SHA256_H
#define TARNOVOX_MODELS_SHA256_H

#include <stdint.h>

/* Writes the lower-case hex digest of the file at path into hex and its
 * length in bytes into *size. Returns 0, or -1 with errno set (EIO when the
 * digest itself fails). */
int sha256_file(const char *path, char hex[65], int64_t *size);

#endif

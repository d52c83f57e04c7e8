/* File digests. Read in large blocks: the checkpoints reach a gigabyte. */
#include "sha256.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define BLOCK (1 << 20)

int sha256_file(const char *path, char hex[65], int64_t *size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    unsigned char *buf = malloc(BLOCK);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    int ok = buf && ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), NULL) == 1;
    int err = buf && ctx ? EIO : ENOMEM;
    int64_t total = 0;
    while (ok) {
        ssize_t n = read(fd, buf, BLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            ok = 0;
        } else if (n == 0) {
            break;
        } else if (EVP_DigestUpdate(ctx, buf, (size_t)n) != 1) {
            ok = 0;
        } else {
            total += n;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ok && (EVP_DigestFinal_ex(ctx, digest, &len) != 1 || len != 32))
        ok = 0;
    EVP_MD_CTX_free(ctx);
    free(buf);
    close(fd);
    if (!ok) {
        errno = err;
        return -1;
    }
    for (unsigned int i = 0; i < len; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    *size = total;
    return 0;
}

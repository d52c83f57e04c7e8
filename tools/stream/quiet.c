#include "quiet.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int stderr_hide(void)
{
    int null_fd = open("/dev/null", O_WRONLY);
    fflush(stderr);
    int saved = null_fd >= 0 ? dup(STDERR_FILENO) : -1;
    if (saved >= 0)
        dup2(null_fd, STDERR_FILENO);
    if (null_fd >= 0)
        close(null_fd);
    return saved;
}

void stderr_restore(int saved)
{
    if (saved < 0)
        return;
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
}

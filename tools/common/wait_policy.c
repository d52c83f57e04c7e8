/* The OpenMP wait policy of the hosts. */
#include "wait_policy.h"

#include <stdlib.h>
#include <unistd.h>

void sleep_while_waiting(char **argv)
{
    if (getenv("OMP_WAIT_POLICY"))
        return;
    if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0)
        return;
    /* On failure the program goes on with the runtime's own policy. */
    execv("/proc/self/exe", argv);
}

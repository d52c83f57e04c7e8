/* How glibc's malloc gives memory back in a process that runs streams. */
#ifndef TARNOVOX_NODE_MALLOC_POLICY_H
#define TARNOVOX_NODE_MALLOC_POLICY_H

/* Once a process, and only where the environment leaves malloc's
 * thresholds to glibc: fixes the trim and mmap thresholds at glibc's
 * initial 128 KiB. */
void malloc_policy_apply();

#endif

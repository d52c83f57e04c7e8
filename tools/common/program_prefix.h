/* Where a program of the installed tree finds the files installed beside
 * it, from where it lies, so that the tree can be moved to another prefix. */
#ifndef TARNOVOX_PROGRAM_PREFIX_H
#define TARNOVOX_PROGRAM_PREFIX_H

#include <stddef.h>

/* The prefix of the running program when it lies in PREFIX/bindir
 * (bindir relative, as configured): 0 with it in prefix, -1 for a program
 * elsewhere (the build tree) or a prefix longer than len. */
int program_prefix(const char *bindir, char *prefix, size_t len);

#endif

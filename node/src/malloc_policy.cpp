/* Every stream decodes on a thread of the library's, and glibc gives each
 * thread that allocates while others do an arena of its own. With its
 * thresholds left dynamic, glibc raises them to the size of the largest
 * block freed (whisper.cpp's buffers of several MB), up to 32 MB for mmap
 * and 64 MB for trimming: from then on an arena keeps up to 64 MB of free
 * memory at its top, which malloc_trim does not release either. Streams
 * dropped while they decode, each with a model, run dozens of decode
 * threads at once, and the process kept hundreds of MB resident after a
 * few dozen such pairs, three times what the same pairs stopped and
 * closed one by one kept. Fixed at the initial thresholds, large blocks
 * are mapped and unmapped on their own and every arena's free top goes
 * back to the system, as with a single arena, which a Node process should
 * not be limited to. */
#include "malloc_policy.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

enum { THRESHOLD = 128 * 1024 };  /* glibc's initial M_TRIM and M_MMAP threshold */

/* A user who tunes malloc through the environment keeps their choice. */
bool tuned_by_environment()
{
    static const char *const NAMES[] = {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_",
                                        "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_",
                                        "MALLOC_ARENA_MAX"};
    for (const char *name : NAMES)
        if (std::getenv(name))
            return true;
    const char *tunables = std::getenv("GLIBC_TUNABLES");
    return tunables && std::strstr(tunables, "glibc.malloc.");
}

}  // namespace

void malloc_policy_apply()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (tuned_by_environment())
            return;
        mallopt(M_MMAP_THRESHOLD, THRESHOLD);
        mallopt(M_TRIM_THRESHOLD, THRESHOLD);
    });
}

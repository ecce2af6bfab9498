// Descriptor limit of the process through getrlimit/setrlimit.
#include "platform/fdlimit.h"

#include <sys/resource.h>

// Lifts the soft limit to the hard one, a step needing no privilege, and skips the set when equal.
int FdLimit_RaiseToHard(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur == limit.rlim_max)
        return 1;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 1 : 0;
}

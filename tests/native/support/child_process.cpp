#include "support/child_process.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace quorvel::testing {

void end_with_parent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(127); // the test ended before the request took effect
    }
}

} // namespace quorvel::testing

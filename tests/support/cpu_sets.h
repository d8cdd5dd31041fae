#pragma once
// Sets of cores for holding a process or thread to fewer of them (Linux).

#include <sched.h>

namespace cpu_sets {

// The first `count` cores of `allowed` (fewer if it holds fewer).
inline cpu_set_t firstOf(const cpu_set_t& allowed, int count) {
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    return chosen;
}

}  // namespace cpu_sets

// The cores this process may use, for "0 threads: every available core".
#pragma once

namespace blocknlm {

// The number of cores this process may use: the CPU affinity mask, further
// limited by a cgroup CPU quota where one is set. At least 1.
int availableCores();

}  // namespace blocknlm

#include "utils/malloc_tuning.h"

#include <malloc.h>

namespace zm {

void tune_malloc() {
    // Two arenas, not one per thread: the workers are few and mostly idle, and every arena of its
    // own kept a few hundred kB of freed memory resident (0.3 MB in all while tracking).
    mallopt(M_ARENA_MAX, 2);
    // glibc's thresholds stay its moving ones. Fixed ones (mmap 256 kB, trim 512 kB) stopped a
    // backlog pass from giving back and faulting in again its picture-sized buffers for every row
    // (pass CPU 1.5 against 0.8 ms a row), but made every capture map and fault in its frame
    // buffers afresh (capture CPU 58-60 against 78-84 ms on a 3840 x 2160 screen).
}

}  // namespace zm

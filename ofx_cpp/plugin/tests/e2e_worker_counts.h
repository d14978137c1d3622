// How an end-to-end worker's frames came out, beside its exit code: kept in a small named mapping
// that the test creates, so the figures outlive a worker that is killed.
#pragma once

#include <windows.h>

struct WorkerFrameCounts {
    // Frames that came out as the unchanged source: a face sent out unveiled. With --write, the
    // one rendering that became the expected bytes.
    volatile LONG unchanged;
    // Frames that matched neither the expected bytes nor the source.
    volatile LONG other;
};

// Worker threads shared by every network: they sleep on a condition variable between jobs.
#pragma once

#include <functional>

namespace ncnn {

// Runs fn(i) for every i in [0, count) on up to num_threads threads, the caller included,
// and returns when all have run. Tasks are handed out one by one, so a thread that the system
// holds up delays only the task it is on. Nested or concurrent calls run on the caller alone.
// A task that throws makes the call throw (std::bad_alloc from a worker) once all have run.
void parallel_for(int count, int num_threads, const std::function<void(int)>& fn);

}  // namespace ncnn

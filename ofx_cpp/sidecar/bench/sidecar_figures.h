// The request benchmarks through the real VantorelleSidecar.exe beside the benchmark: whole
// RENDER_FRAME requests as the plug-in sends them, and the memory the program keeps.
#pragma once

#include <vector>

#include "bench_frames.h"

namespace vantorelle::sidecar::bench {

void print_sidecar_figures(const std::vector<RequestCase>& cases, const BenchFrames& frames, int rounds);

}  // namespace vantorelle::sidecar::bench

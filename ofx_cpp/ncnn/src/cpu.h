// What the processor offers, asked once at run time.
#pragma once

namespace ncnn {

int get_cpu_count();
// Without a portable way to tell cores from hardware threads, the logical count halved (at least 1).
int get_physical_cpu_count();
// True when the processor and the operating system support AVX2 and FMA3.
bool cpu_support_x86_avx2_fma();

}  // namespace ncnn

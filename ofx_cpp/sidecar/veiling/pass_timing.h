// Where the veiling's time goes, for the benchmark: each pass reports its end by name. Nothing
// is recorded unless a recorder is set, and then the cost is one call per pass, not per pixel.
#pragma once

namespace vantorelle::sidecar {

// Called at the end of each pass with its name (a string literal).
using PassRecorder = void (*)(const char* pass);

// Null (the default) records nothing.
void set_pass_recorder(PassRecorder recorder);

void pass_done(const char* pass);

}  // namespace vantorelle::sidecar

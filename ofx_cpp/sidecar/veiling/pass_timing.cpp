/*
 * Keeps a single recorder pointer for the program and passes each finished pass's name to it when
 * set.
 */
#include "pass_timing.h"

namespace vantorelle::sidecar {

namespace {
PassRecorder recorder_ = nullptr;
}  // namespace

void set_pass_recorder(PassRecorder recorder) { recorder_ = recorder; }

void pass_done(const char* pass)
{
    if (recorder_)
        recorder_(pass);
}

}  // namespace vantorelle::sidecar

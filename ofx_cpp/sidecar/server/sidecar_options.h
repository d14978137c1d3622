// The sidecar's command-line options.
#pragma once

#include <cstdint>
#include <string>

namespace vantorelle::sidecar {

struct SidecarOptions {
    std::wstring pipe_name;
    std::wstring mapping_name;
    std::wstring model_dir;  // empty: no directory of its own
    std::int32_t host_pid = 0;  // 0: no host to watch
};

// argv[0] is the program. Each option is matched exactly and takes the next argument whole,
// whatever it holds; anything else is ignored and a later option replaces an earlier one.
SidecarOptions parse_sidecar_options(int argc, const wchar_t* const* argv);

}  // namespace vantorelle::sidecar

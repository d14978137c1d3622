/*
 * Fills the options with default names, then walks the arguments once, overwriting a field for
 * each option that has a value after it.
 */
#include "sidecar_options.h"

#include <cstdlib>
#include <cwchar>

#include "protocol_constants.h"

namespace vantorelle::sidecar {

SidecarOptions parse_sidecar_options(int argc, const wchar_t* const* argv)
{
    SidecarOptions options;
    options.pipe_name = vantorelle::kDefaultPipeName;
    options.mapping_name = vantorelle::kDefaultMappingName;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (i + 1 >= argc) break;  // an option in the last position has no value
        const wchar_t* value = argv[i + 1];
        if (arg == L"--pipe") {
            options.pipe_name = value;
        } else if (arg == L"--shm") {
            options.mapping_name = value;
        } else if (arg == L"--model-dir") {
            options.model_dir = value;
        } else if (arg == L"--host-pid") {
            // Text that does not start with a number gives 0, which means no host to watch.
            options.host_pid = _wtoi(value);
        } else {
            // Moves on by one argument only, so the one after an unknown word is still tested as
            // an option.
            continue;
        }
        ++i;
    }
    return options;
}

}  // namespace vantorelle::sidecar

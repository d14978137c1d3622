// The security of the sidecar's pipe: the user the sidecar runs as, the system account and the
// administrators may open it, no one else. Without it every account on the machine could open
// the pipe, and one that took the single instance and never wrote would stall the sidecar.
#pragma once

#include <windows.h>

#include <vector>

namespace vantorelle::sidecar {

class PipeSecurity {
public:
    PipeSecurity();
    PipeSecurity(const PipeSecurity&) = delete;
    PipeSecurity& operator=(const PipeSecurity&) = delete;

    // For CreateNamedPipeW; null when the descriptor could not be built, and then no pipe may
    // be created (the system's default would let every account in).
    SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    std::vector<unsigned char> acl_;  // the descriptor's DACL points into this buffer
    SECURITY_DESCRIPTOR descriptor_ = {};
    SECURITY_ATTRIBUTES attributes_ = {};
    bool ready_ = false;
};

}  // namespace vantorelle::sidecar

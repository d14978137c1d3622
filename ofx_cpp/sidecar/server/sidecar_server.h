// The sidecar's one server object, the model search and the mapping of the shared region.
#pragma once

#include <string>
#include <vector>

#include "net.h"
#include "render_request.h"
#include "win_handle.h"

namespace vantorelle::sidecar {

struct SidecarServer {
    SidecarServer(std::wstring pipe, std::wstring shm);
    SidecarServer(const SidecarServer&) = delete;
    SidecarServer& operator=(const SidecarServer&) = delete;

    // Members go in reverse order: the view is unmapped, the mapping closed, then the render
    // buffers, the network and the names go.
    std::wstring pipe_name;
    std::wstring mapping_name;
    ncnn::Net net;
    RenderBuffers render_buffers;
    WinHandle mapping;
    MappedView view;
    bool yunet_loaded = false;
};

// The directories searched for the model, in order (see load_face_model).
std::vector<std::wstring> model_candidates(const std::wstring& model_dir);

// Loads the first directory of `candidates` that holds both model files and loads completely.
// Returns the index of that directory, or -1; sets yunet_loaded.
int load_face_model_from(SidecarServer& server, const std::vector<std::wstring>& candidates);

// Searches model_candidates(model_dir).
void load_face_model(SidecarServer& server, const std::wstring& model_dir);

// Creates or opens the shared region and maps it whole.
bool map_shared_region(SidecarServer& server);

std::string to_utf8(const std::wstring& text);

// Directory of the running program without a trailing separator; "." when unknown.
std::wstring program_directory();

}  // namespace vantorelle::sidecar

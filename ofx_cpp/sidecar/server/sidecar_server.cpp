/*
 * Sets up what the server needs before it can answer requests: the face model in the network and
 * the shared region in memory. The model search builds a list of directories, the one from the
 * command line first, and stops at the first that loads. The results stay in the SidecarServer
 * object, from which the pipe server passes the network, the view and yunet_loaded to each render
 * request.
 */
#include "sidecar_server.h"

#include <utility>

#include "protocol_constants.h"
#include "shared_region.h"

#ifndef VANTORELLE_SOURCE_DIR
#define VANTORELLE_SOURCE_DIR "."
#endif

namespace vantorelle::sidecar {

namespace {

// Both names start with a separator because they are appended to directories that are written
// without a trailing one.
constexpr const wchar_t* kParamFile = L"\\face_detection_yunet_2023mar.ncnn.param";
constexpr const wchar_t* kBinFile = L"\\face_detection_yunet_2023mar.ncnn.bin";

// The repository's model folder, where the model lies during development.
std::wstring development_model_dir()
{
    const std::string source = VANTORELLE_SOURCE_DIR;
    std::wstring dir(source.begin(), source.end());  // the build path is ASCII
    return dir + L"\\sidecar\\models";
}

bool is_plain_file(const std::wstring& path)
{
    // INVALID_FILE_ATTRIBUTES has the directory bit set too, so a missing file also fails here.
    return (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int inference_threads()
{
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    // The result stays between 2 and 8: one processor gives 2, six give 6 and sixteen give 8. A
    // failed count is 0 and also gives 2.
    if (n < 3) return 2;
    return n < 8 ? static_cast<int>(n) : 8;
}

}  // namespace

SidecarServer::SidecarServer(std::wstring pipe, std::wstring shm)
    : pipe_name(std::move(pipe)), mapping_name(std::move(shm))
{
}

std::string to_utf8(const std::wstring& text)
{
    if (text.empty()) return std::string();
    // The first call only measures. With the length passed explicitly, no terminator is counted,
    // so n is exactly the size of the result.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring program_directory()
{
    wchar_t buffer[520];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 520);
    // A path that does not fit is cut off and reported as 520, the buffer size, so that value
    // counts as a failure too.
    if (n == 0 || n >= 520) return L".";
    const std::wstring path(buffer, n);
    const std::size_t cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return L".";
    return path.substr(0, cut);
}

std::vector<std::wstring> model_candidates(const std::wstring& model_dir)
{
    std::vector<std::wstring> dirs;
    if (!model_dir.empty()) dirs.push_back(model_dir);
    const std::wstring program_dir = program_directory();
    dirs.push_back(program_dir + L"\\models");
    dirs.push_back(program_dir);
    dirs.push_back(program_dir + L"\\..\\models");
    wchar_t program_data[260];
    const DWORD n = GetEnvironmentVariableW(L"ProgramData", program_data, 260);
    // A value longer than the buffer is not read at all; the candidate is then left out.
    if (n > 0 && n < 260) dirs.push_back(std::wstring(program_data, n) + L"\\OrvikLabs\\VantorelleAI\\models");
    dirs.push_back(development_model_dir());
    return dirs;
}

int load_face_model_from(SidecarServer& server, const std::vector<std::wstring>& candidates)
{
    const int threads = inference_threads();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::wstring param_path = candidates[i] + kParamFile;
        const std::wstring bin_path = candidates[i] + kBinFile;
        // Tested before the network is touched, so a directory that lacks either file costs no
        // load attempt.
        if (!is_plain_file(param_path) || !is_plain_file(bin_path)) continue;
        const std::string param_utf8 = to_utf8(param_path);
        const std::string bin_utf8 = to_utf8(bin_path);
        // The options are set before load_param because ncnn consults them while it loads.
        // Half-precision storage is allowed, half-precision arithmetic is not.
        server.net.opt.use_vulkan_compute = false;
        server.net.opt.num_threads = threads;
        server.net.opt.use_fp16_packed = true;
        server.net.opt.use_fp16_storage = true;
        server.net.opt.use_fp16_arithmetic = false;
        if (server.net.load_param(param_utf8.c_str()) != 0) continue;
        if (server.net.load_model(bin_utf8.c_str()) != 0) continue;
        // Reached only after both loads succeeded; the ping reply and the render requests take
        // their knowledge of the model from this flag.
        server.yunet_loaded = true;
        return static_cast<int>(i);
    }
    return -1;
}

void load_face_model(SidecarServer& server, const std::wstring& model_dir)
{
    // The index is dropped: a failed search is no error here and shows only in yunet_loaded
    // staying false.
    load_face_model_from(server, model_candidates(model_dir));
}

bool map_shared_region(SidecarServer& server)
{
    // Render requests get their frame through server.view, so the mapping has to succeed before
    // clients are served.
    return create_region(server.mapping_name, kRegionSize, server.mapping, server.view);
}

}  // namespace vantorelle::sidecar

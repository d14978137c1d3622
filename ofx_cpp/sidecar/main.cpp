// VantorelleSidecar: serves face veiling to the plug-in over a named pipe and a shared region.
#include <windows.h>

#include <shellapi.h>

#include "server/host_watchdog.h"
#include "server/pipe_server.h"
#include "server/sidecar_options.h"
#include "server/sidecar_server.h"

namespace vantorelle::sidecar {

int run_sidecar(int argc, wchar_t** argv)
{
    // Libraries come only from the program's folder and the system folder.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);

    const SidecarOptions options = parse_sidecar_options(argc, argv);
    start_host_watchdog(options.host_pid);

    SidecarServer server(options.pipe_name, options.mapping_name);
    load_face_model(server, options.model_dir);
    if (!map_shared_region(server)) {
        // Written to the handle itself: the runtime's text mode would turn the line feed into two bytes.
        static const char kMessage[] = "[VantorelleSidecar] Failed to init IPC/SHM.\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), kMessage, sizeof kMessage - 1, &written, nullptr);
        return 2;
    }
    serve_pipe(server);
    return 0;
}

}  // namespace vantorelle::sidecar

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) argc = 0;
    const int code = vantorelle::sidecar::run_sidecar(argc, argv);
    if (argv != nullptr) LocalFree(argv);
    return code;
}

// Protocol constants shared by the sidecar and the plug-in: names, sizes and words of the
// command protocol and of the shared frame region.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorelle {

// Default object names; both sides must agree on them.
constexpr const wchar_t* kDefaultPipeName = L"\\\\.\\pipe\\VantorelleAI_IPC_v1";
constexpr const wchar_t* kDefaultMappingName = L"Local\\VantorelleAI_SHM_v1";

// Shared frame region.
constexpr std::uint64_t kRegionSize = 145817600;   // 0x8B10000
constexpr std::uint64_t kFrameDataOffset = 65536;  // where the plug-in puts row 0
constexpr std::uint32_t kMaxFrameWidth = 4096;
constexpr std::uint32_t kMaxFrameHeight = 2160;
constexpr std::uint32_t kFloatPixelBytes = 16;     // pixel format 0
constexpr std::uint32_t kBytePixelBytes = 4;       // every other pixel format
constexpr std::uint32_t kRowAlignment = 256;       // granularity of the plug-in's stride
constexpr std::uint32_t kPixelFormatFloat = 0;
constexpr std::uint32_t kPixelFormatRgba8 = 1;

// Header state word.
constexpr std::uint32_t kStateWriting = 1;
constexpr std::uint32_t kStateReady = 2;
constexpr std::uint32_t kStateRendered = 3;

// Pipe framing.
constexpr std::size_t kMaxRequestBytes = 65536;
constexpr std::size_t kPipeBufferBytes = 65536;
constexpr std::size_t kReplyReadChunk = 16384;

// Command words.
constexpr const char* kCmdPing = "PING";
constexpr const char* kCmdAnalyzeSequence = "ANALYZE_SEQUENCE";
constexpr const char* kCmdRenderFrame = "RENDER_FRAME";
constexpr const char* kCmdShutdown = "SHUTDOWN";

// Work modes and their words.
enum WorkMode : std::uint32_t {
    MODE_VANTORELLE = 0,
    MODE_JP_MOSAIC = 1,
    MODE_AESTHETIC_PRIVACY = 2,
};
constexpr const char* kModeWordVantorelle = "MODE_VANTORELLE";
constexpr const char* kModeWordMosaic = "MODE_JP_MOSAIC";
constexpr const char* kModeWordPrivacy = "MODE_AESTHETIC_PRIVACY";

// Error codes and engine name.
constexpr const char* kErrorUnknownCmd = "unknown_cmd";
constexpr const char* kErrorInvalidSlotDimensions = "invalid_slot_dimensions";
constexpr const char* kEngineName = "vantorelle_cpp_ncnn_standalone_v1.0.2";

}  // namespace vantorelle

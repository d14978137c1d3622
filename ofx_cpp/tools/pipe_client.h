// Client end of the sidecar's pipe and shared region, for tools, tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"
#include "win_handle.h"

class PipeClient {
public:
    // Keeps trying for wait_ms: the name may be missing or busy between two clients.
    bool connect(const std::wstring& pipe_name, DWORD wait_ms);
    bool send(const std::string& message);
    // Reads one whole message; false when the pipe broke or nothing arrived.
    bool receive(std::string& reply);
    bool request(const std::string& message, std::string& reply) { return send(message) && receive(reply); }
    void close() { pipe_.reset(); }
    bool connected() const { return pipe_.valid(); }

private:
    vantorelle::WinHandle pipe_;
};

// The region mapped whole; opened by name or created when missing.
class RegionClient {
public:
    bool open(const std::wstring& mapping_name);
    std::uint8_t* data() const { return view_.get(); }

private:
    vantorelle::WinHandle mapping_;
    vantorelle::MappedView view_;
};

using vantorelle::Rgba8Image;

// Writes the picture into the region as the plug-in does: header, rows at offset 65,536, stride
// rounded up to 256 bytes, bottom row first unless top_down; float frames in linear light.
// False when the frame does not fit the region.
bool put_frame(std::uint8_t* region, const Rgba8Image& image, bool as_float, bool top_down,
               std::uint64_t sequence);

// Reads the frame described by the region's header back into a picture (floats encoded to sRGB).
bool get_frame(const std::uint8_t* region, bool top_down, Rgba8Image& image);

// The ok rule of the plug-in: "ok":true, or "ok": true with exactly one space.
bool reply_is_ok(const std::string& reply);

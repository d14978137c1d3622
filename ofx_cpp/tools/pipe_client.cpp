/*
 * Talks to a server over two channels: messages go through a named pipe, pixels through a named
 * shared mapping. put_frame marks the region as being written, fills in rows and header, and sets
 * it to ready as its last step. get_frame trusts no size before the layout has passed its check,
 * then copies the rows out. Both turn sRGB bytes into linear floats or back when the region's
 * format is float.
 */
#include "pipe_client.h"

#include <cstring>

#include "protocol_constants.h"
#include "shared_frame_header.h"
#include "srgb.h"

bool PipeClient::connect(const std::wstring& pipe_name, DWORD wait_ms)
{
    pipe_.reset();
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    for (;;) {
        // The identification level lets the pipe's server learn who the client is, but not act in
        // its name.
        HANDLE h = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            pipe_.reset(h);
            // A client handle starts in byte mode. Message mode makes ReadFile stop at the end of
            // a message, which receive depends on.
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
                pipe_.reset();
                return false;
            }
            return true;
        }
        const DWORD error = GetLastError();
        const ULONGLONG now = GetTickCount64();
        // The deadline is checked after an attempt, so a wait_ms of 0 still tries once.
        if (now >= deadline) return false;
        if (error == ERROR_PIPE_BUSY) {
            // The time left is above zero here, which matters because 0 would select the pipe's
            // default timeout. The result can be ignored, as the loop tries again either way.
            WaitNamedPipeW(pipe_name.c_str(), static_cast<DWORD>(deadline - now));
        } else {
            // WaitNamedPipeW returns at once when the name does not exist, so a short sleep keeps
            // this loop from spinning.
            Sleep(5);
        }
    }
}

bool PipeClient::send(const std::string& message)
{
    DWORD written = 0;
    return WriteFile(pipe_.get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr) &&
           written == message.size();
}

bool PipeClient::receive(std::string& reply)
{
    reply.clear();
    char chunk[vantorelle::kReplyReadChunk];
    for (;;) {
        DWORD read = 0;
        const BOOL ok = ReadFile(pipe_.get(), chunk, sizeof chunk, &read, nullptr);
        // A message longer than the chunk makes ReadFile fail with ERROR_MORE_DATA after filling
        // it. The bytes are therefore appended before the result is tested, and the loop goes on
        // until a read succeeds.
        reply.append(chunk, read);
        if (ok) return !reply.empty();
        if (GetLastError() != ERROR_MORE_DATA) return false;
    }
}

bool RegionClient::open(const std::wstring& mapping_name)
{
    view_.reset();
    HANDLE h = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mapping_name.c_str());
    if (h == nullptr) {
        h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                               static_cast<DWORD>(vantorelle::kRegionSize), mapping_name.c_str());
    }
    mapping_.reset(h);
    if (!mapping_.valid()) return false;
    // mapping_ already owns h, so the handle is still closed later if the view cannot be mapped.
    view_ = vantorelle::MappedView(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(vantorelle::kRegionSize)));
    return view_.get() != nullptr;
}

bool put_frame(std::uint8_t* region, const Rgba8Image& image, bool as_float, bool top_down,
               std::uint64_t sequence)
{
    using vantorelle::SharedFrameHeader;
    const std::uint32_t bpp = as_float ? 16 : 4;
    const std::uint64_t row_bytes = std::uint64_t(image.width) * bpp;
    // Rounds up to a multiple of 256: 100 RGBA8 pixels take 400 bytes, giving a stride of 512.
    const std::uint64_t stride = (row_bytes + 255) / 256 * 256;
    // The stride must also fit the header's 32-bit field, not just the region.
    if (stride > 0xFFFFFFFFu || stride * image.height + vantorelle::kFrameDataOffset > vantorelle::kRegionSize)
        return false;
    std::uint32_t state = vantorelle::kStateWriting;
    std::memcpy(region + offsetof(SharedFrameHeader, state), &state, 4);
    for (int y = 0; y < image.height; ++y) {
        // The picture's top row goes last in a bottom-up region: with a height of 4, y = 0 lands
        // in row 3.
        const int r = top_down ? y : image.height - 1 - y;
        std::uint8_t* row = region + vantorelle::kFrameDataOffset + std::uint64_t(r) * stride;
        const std::uint8_t* src = image.pixels.data() + std::size_t(y) * image.width * 4;
        if (!as_float) {
            std::memcpy(row, src, std::size_t(image.width) * 4);
            continue;
        }
        for (int x = 0; x < image.width; ++x) {
            float px[4];
            for (int c = 0; c < 3; ++c) px[c] = vantorelle::srgb_to_linear(src[4 * x + c]);
            // Alpha is not sRGB encoded, so it is only scaled to 0 to 1.
            px[3] = src[4 * x + 3] / 255.0f;
            std::memcpy(row + std::size_t(x) * 16, px, 16);
        }
    }
    SharedFrameHeader header{};
    header.sequence = sequence;
    // The copy of the whole header covers the state field too, so it has to keep saying "writing"
    // until the separate store below.
    header.state = vantorelle::kStateWriting;
    header.width = static_cast<std::uint32_t>(image.width);
    header.height = static_cast<std::uint32_t>(image.height);
    header.stride = static_cast<std::uint32_t>(stride);
    header.pixelFormat = as_float ? vantorelle::kPixelFormatFloat : vantorelle::kPixelFormatRgba8;
    header.mode = vantorelle::MODE_AESTHETIC_PRIVACY;
    header.dataOffset = vantorelle::kFrameDataOffset;
    header.dataSize = stride * image.height;
    std::memcpy(region, &header, sizeof header);
    state = vantorelle::kStateReady;
    std::memcpy(region + offsetof(SharedFrameHeader, state), &state, 4);
    return true;
}

bool get_frame(const std::uint8_t* region, bool top_down, Rgba8Image& image)
{
    const vantorelle::FrameLayout layout = vantorelle::read_frame_layout(region);
    if (!vantorelle::frame_layout_fits(layout)) return false;
    image.width = static_cast<int>(layout.width);
    image.height = static_cast<int>(layout.height);
    image.pixels.assign(std::size_t(image.width) * image.height * 4, 0);
    const bool is_float = layout.pixel_format == vantorelle::kPixelFormatFloat;
    for (int y = 0; y < image.height; ++y) {
        const int r = top_down ? y : image.height - 1 - y;
        const std::uint8_t* row = region + layout.data_offset + std::uint64_t(r) * layout.stride;
        std::uint8_t* dst = image.pixels.data() + std::size_t(y) * image.width * 4;
        for (int x = 0; x < image.width; ++x) {
            if (!is_float) {
                std::memcpy(dst + 4 * x, row + 4 * x, 4);
                continue;
            }
            float px[4];
            std::memcpy(px, row + std::size_t(x) * 16, 16);
            for (int c = 0; c < 3; ++c) dst[4 * x + c] = vantorelle::linear_to_srgb(px[c]);
            // Adding 0.5 rounds to nearest: 0.5 becomes 128. The range tests come before the cast,
            // so values outside 0 to 255 are clamped, and NaN, failing both, gives 0.
            const float a = px[3] * 255.0f + 0.5f;
            dst[4 * x + 3] = a >= 255.0f ? 255 : (a > 0.0f ? static_cast<std::uint8_t>(a) : 0);
        }
    }
    return true;
}

bool reply_is_ok(const std::string& reply)
{
    return reply.find("\"ok\":true") != std::string::npos || reply.find("\"ok\": true") != std::string::npos;
}

/*
 * Passes one frame to the sidecar and back through a shared memory region, while the command
 * itself travels over the link's pipe. Both senders check their input, map the region, take its
 * lock, copy the pixels in, fill the header and then send the request; after an ok reply they copy
 * the result out of the same bytes. sendRenderFrame works on the area shared by two views and
 * copies row by row, while sendRenderFramePacked takes a ready-made buffer and overwrites it with
 * the result. When a step fails, the destination pixels stay as they were and the reply carries an
 * error.
 */
#include "frame_transfer.h"

#include <cstring>

#include "monotonic_clock.h"
#include "shared_frame_header.h"
#include "win_handle.h"

namespace vantorelle {

namespace {

const char* const kErrorNotRgba = "Only RGBA ImageView is supported in Day 9 SHM path";
const char* const kErrorDepth = "Unsupported pixel depth for SHM path";
const char* const kErrorEmptyWindow = "Empty render window";
// Shared by four failures of sendRenderFrame: no connection, no mapping, a frame that is too large
// and a lock that was not obtained.
const char* const kErrorRegion = "SHM unavailable or frame too large";
const char* const kErrorNotReady = "IPC/SHM not ready";
const char* const kErrorTooLarge = "Frame exceeds shared memory capacity";

// Holds the region's system-wide lock for one transfer.
class FrameLock {
public:
    // Opens the existing mutex when another process has already created this name. FALSE leaves it
    // unowned, so ownership comes only from the wait below.
    explicit FrameLock(const std::wstring& mappingName)
        : mutex_(CreateMutexW(nullptr, FALSE, frameLockName(mappingName).c_str())) {
        if (!mutex_) return;
        // Can block for as long as another holder's whole exchange with the sidecar, since the
        // senders keep the lock until the result is copied out.
        const DWORD result = WaitForSingleObject(mutex_.get(), INFINITE);
        // An abandoned lock means its holder died mid-transfer; the region is ours now.
        held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    }
    // Windows lets only the owning thread release a mutex, so the object has to be destroyed on
    // the thread that made it. The release comes before mutex_ closes its handle.
    ~FrameLock() {
        if (held_) ReleaseMutex(mutex_.get());
    }
    // A copy would release the same mutex a second time.
    FrameLock(const FrameLock&) = delete;
    FrameLock& operator=(const FrameLock&) = delete;

    bool held() const { return held_; }

private:
    WinHandle mutex_;
    bool held_ = false;
};

SharedFrameHeader* headerOf(SidecarLink& link) {
    return reinterpret_cast<SharedFrameHeader*>(link.view.get());
}

// Header fields in their fixed order, the ready state last.
void writeHeader(SharedFrameHeader* header, std::uint64_t sequence, std::uint32_t width,
                 std::uint32_t height, std::uint32_t stride, std::uint32_t pixelFormat,
                 std::uint32_t mode, std::uint64_t dataSize) {
    header->sequence = sequence;
    header->width = width;
    header->height = height;
    header->stride = stride;
    header->pixelFormat = pixelFormat;
    header->mode = mode;
    header->dataOffset = kFrameDataOffset;
    header->dataSize = dataSize;
    // The region is reused from frame to frame, so the reserved bytes are cleared instead of
    // keeping old contents.
    std::memset(header->reserved, 0, sizeof(header->reserved));
    // Ends the writing state that the senders set before touching the pixels.
    header->state = kStateReady;
}

}  // namespace

// Rounds up to the next multiple of kRowAlignment. With an alignment of 64, a row of 100 bytes
// gives 163 / 64 = 2 and so 128, while a row of 128 stays at 128.
std::uint64_t regionStride(std::uint64_t rowLength) {
    return (rowLength + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

std::wstring frameLockName(const std::wstring& mappingName) {
    // A suffix keeps any "Local\" or "Global\" prefix, and so the mapping's namespace.
    return mappingName + L".FrameLock";
}

SidecarReply sendRenderFrame(SidecarLink& link, const ImageView& source, const ImageView& output,
                             const OfxRectI& window, const std::string& cacheKey,
                             std::int32_t frameIndex, std::uint32_t workMode,
                             std::int32_t mosaicBlockPx, const std::string& preset) {
    SidecarReply result;
    if (!isValidView(source) || !isValidView(output) || source.components != 4 ||
        output.components != 4) {
        result.error = kErrorNotRgba;
        return result;
    }
    // Rows go back with the source's pixel size, so the output must share its depth.
    if ((source.depth != kDepthFloat && source.depth != kDepthByte) ||
        output.depth != source.depth) {
        result.error = kErrorDepth;
        return result;
    }
    // The check above leaves only float and byte, so the second branch means byte here and in the
    // next line.
    const std::uint32_t pixelFormat = source.depth == kDepthFloat ? kPixelFormatFloat : kPixelFormatRgba8;
    const std::uint64_t pixelBytes = source.depth == kDepthFloat ? kFloatPixelBytes : kBytePixelBytes;

    const OfxRectI area = commonArea(source, window, output);
    if (areaWidth(area) <= 0 || areaHeight(area) <= 0) {
        result.error = kErrorEmptyWindow;
        return result;
    }
    if (!link.isConnected() || !link.mapSharedMemory()) {
        result.error = kErrorRegion;
        return result;
    }
    // Sizes are computed in 64 bits: 16384 by 16384 pixels of 16 bytes make 4294967296 bytes,
    // which is one more than 32 bits can hold.
    const std::uint64_t width = static_cast<std::uint64_t>(areaWidth(area));
    const std::uint64_t height = static_cast<std::uint64_t>(areaHeight(area));
    const std::uint64_t rowLength = pixelBytes * width;
    const std::uint64_t stride = regionStride(rowLength);
    const std::uint64_t dataSize = stride * height;
    if (dataSize + kFrameDataOffset > link.capacity) {
        result.error = kErrorRegion;
        return result;
    }

    // Held until the function returns, because the result comes back in the same bytes; another
    // sender in between would replace it.
    FrameLock lock(link.mappingName);
    if (!lock.held()) {
        result.error = kErrorRegion;
        return result;
    }

    // Taken after the lock, so time spent waiting for other senders is not counted.
    const double startMs = monotonicMs();
    SharedFrameHeader* header = headerOf(link);
    header->state = kStateWriting;
    unsigned char* rows = link.view.get() + kFrameDataOffset;
    for (std::uint64_t k = 0; k < height; ++k) {
        // Region row 0 holds the area's lowest y: with y1 = 10 and three rows, k = 0, 1, 2 map to
        // y = 10, 11, 12. The request's last argument, true, tells the sidecar of this bottom-up
        // order.
        const std::int32_t y = area.y1 + static_cast<std::int32_t>(k);
        // Copies only the pixels of a row; the padding up to stride is left as it was.
        std::memcpy(rows + k * stride, pixelAddress(source, area.x1, y), rowLength);
    }
    link.frameSequence += 1;
    writeHeader(header, link.frameSequence, static_cast<std::uint32_t>(width),
                static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(stride), pixelFormat,
                workMode, dataSize);

    result = sidecarTransact(link, buildRenderFrameRequest(cacheKey, frameIndex, workMode,
                                                           mosaicBlockPx, preset, true));
    if (result.ok) {
        for (std::uint64_t k = 0; k < height; ++k) {
            const std::int32_t y = area.y1 + static_cast<std::int32_t>(k);
            std::memcpy(pixelAddress(output, area.x1, y), rows + k * stride, rowLength);
        }
    }
    // Replaces the time of the bare exchange with one that includes both copies.
    result.elapsedMs = monotonicMs() - startMs;
    return result;
}

// The buffer must hold stride * height bytes and be writable, as it is both input and output. The
// width is only passed on in the header and plays no part in the sizes.
SidecarReply sendRenderFramePacked(SidecarLink& link, unsigned char* pixels, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t stride,
                                   std::uint32_t pixelFormat, const std::string& cacheKey,
                                   std::int32_t frameIndex, std::uint32_t workMode,
                                   std::int32_t mosaicBlockPx, const std::string& preset) {
    SidecarReply result;
    if (!link.isConnected()) {
        result.error = kErrorNotReady;
        return result;
    }
    const bool mapped = link.mapSharedMemory();
    if (pixels == nullptr || !mapped) {
        result.error = kErrorNotReady;
        return result;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(stride) * height;
    if (size + kFrameDataOffset > link.capacity) {
        result.error = kErrorTooLarge;
        return result;
    }

    FrameLock lock(link.mappingName);
    if (!lock.held()) {
        result.error = kErrorNotReady;
        return result;
    }

    const double startMs = monotonicMs();
    SharedFrameHeader* header = headerOf(link);
    header->state = kStateWriting;
    unsigned char* rows = link.view.get() + kFrameDataOffset;
    // A single copy is enough because the region takes over the caller's stride, padding included.
    std::memcpy(rows, pixels, static_cast<size_t>(size));
    link.frameSequence += 1;
    writeHeader(header, link.frameSequence, width, height, stride, pixelFormat, workMode, size);

    result = sidecarTransact(link, buildRenderFrameRequest(cacheKey, frameIndex, workMode,
                                                           mosaicBlockPx, preset, false));
    if (result.ok) std::memcpy(pixels, rows, static_cast<size_t>(size));
    result.elapsedMs = monotonicMs() - startMs;
    return result;
}

}  // namespace vantorelle

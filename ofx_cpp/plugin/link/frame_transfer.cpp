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
const char* const kErrorRegion = "SHM unavailable or frame too large";
const char* const kErrorNotReady = "IPC/SHM not ready";
const char* const kErrorTooLarge = "Frame exceeds shared memory capacity";

// Holds the region's lock for one transfer. The wait is bounded: a holder keeps the lock for one
// exchange at most, so a lock that stays taken longer belongs to a transfer that cannot be
// served, and this one fails instead of freezing its host.
class HeldFrameLock {
public:
    HeldFrameLock(FrameLock& lock, std::uint32_t timeoutMs) : lock_(lock), taken_(lock.take(timeoutMs)) {}
    ~HeldFrameLock() {
        if (held()) lock_.release();
    }
    HeldFrameLock(const HeldFrameLock&) = delete;
    HeldFrameLock& operator=(const HeldFrameLock&) = delete;

    bool held() const { return taken_ != FrameLock::Taken::No; }
    bool fromDeadHolder() const { return taken_ == FrameLock::Taken::FromDeadHolder; }

private:
    FrameLock& lock_;
    FrameLock::Taken taken_;
};

SharedFrameHeader* headerOf(SidecarLink& link) {
    return reinterpret_cast<SharedFrameHeader*>(link.view.get());
}

// The state word as another process last wrote it.
std::uint32_t currentState(const SharedFrameHeader* header) {
    return *static_cast<const volatile std::uint32_t*>(&header->state);
}

// A frame that its dead sender had submitted stays in the state "ready" until a sidecar has
// rendered it in place, and until then that sidecar may still write into the pixel area. Waits
// while the sidecar named in the lock's record still runs, but no longer than one exchange may
// take. A frame whose sidecar has gone too needs no wait.
void waitForAbandonedFrame(const SharedFrameHeader* header, std::uint32_t renderer, std::uint32_t timeoutMs) {
    if (currentState(header) != kStateReady || renderer == 0) return;
    WinHandle process(OpenProcess(SYNCHRONIZE, FALSE, renderer));
    if (!process) return;
    const double deadlineMs = monotonic_ms() + timeoutMs;
    while (currentState(header) == kStateReady && monotonic_ms() < deadlineMs) {
        if (WaitForSingleObject(process.get(), 1) != WAIT_TIMEOUT) return;
    }
}

// The process serving the link's pipe; 0 when unknown.
std::uint32_t serverOf(const SidecarLink& link) {
    ULONG pid = 0;
    return GetNamedPipeServerProcessId(link.pipe.get(), &pid) ? static_cast<std::uint32_t>(pid) : 0;
}

// The region's part of one transfer, under its lock: the rows in (putRows fills the pixel area),
// the header (with the request's work mode), the exchange and, after an ok reply, the rows out
// (takeRows reads the pixel area). The caller has checked the frame and mapped the region.
template <class PutRows, class TakeRows>
SidecarReply exchangeFrame(SidecarLink& link, const FrameLayout& layout, const RenderFrameRequest& request,
                           const char* lockError, PutRows putRows, TakeRows takeRows) {
    SidecarReply result;
    if (!link.frameLock.isOpen()) link.frameLock.open(link.mappingName);
    HeldFrameLock lock(link.frameLock, link.frameLockTimeoutMs);
    if (!lock.held()) {
        result.error = lockError;
        return result;
    }
    SharedFrameHeader* header = headerOf(link);
    if (lock.fromDeadHolder()) waitForAbandonedFrame(header, link.frameLock.renderer(), link.replyTimeoutMs);

    const double startMs = monotonic_ms();
    write_frame_state(link.view.get(), kStateWriting);
    unsigned char* pixels = link.view.get() + kFrameDataOffset;
    putRows(pixels);
    link.frameSequence += 1;
    write_frame_header(link.view.get(), link.frameSequence, layout, request.workMode);

    link.frameLock.setRenderer(serverOf(link));
    result = sidecarTransact(link, buildRenderFrameRequest(request));
    link.frameLock.setRenderer(0);
    if (result.ok) takeRows(static_cast<const unsigned char*>(pixels));
    result.elapsedMs = monotonic_ms() - startMs;
    return result;
}

}  // namespace

SidecarReply sendRenderFrame(SidecarLink& link, const ImageView& source, const ImageView& output,
                             const OfxRectI& window, const RenderFrameRequest& request) {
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
    const std::uint64_t width = static_cast<std::uint64_t>(areaWidth(area));
    const std::uint64_t height = static_cast<std::uint64_t>(areaHeight(area));
    const std::uint64_t rowLength = pixelBytes * width;
    const std::uint64_t stride = region_stride(rowLength);
    const std::uint64_t dataSize = stride * height;
    if (dataSize + kFrameDataOffset > link.capacity) {
        result.error = kErrorRegion;
        return result;
    }

    const FrameLayout layout = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                static_cast<std::uint32_t>(stride), pixelFormat, kFrameDataOffset};
    RenderFrameRequest bottomRowFirst = request;
    bottomRowFirst.bottomUp = true;
    return exchangeFrame(
        link, layout, bottomRowFirst, kErrorRegion,
        [&](unsigned char* rows) {
            for (std::uint64_t k = 0; k < height; ++k) {
                const std::int32_t y = area.y1 + static_cast<std::int32_t>(k);
                std::memcpy(rows + k * stride, pixelAddress(source, area.x1, y), rowLength);
            }
        },
        [&](const unsigned char* rows) {
            for (std::uint64_t k = 0; k < height; ++k) {
                const std::int32_t y = area.y1 + static_cast<std::int32_t>(k);
                std::memcpy(pixelAddress(output, area.x1, y), rows + k * stride, rowLength);
            }
        });
}

SidecarReply sendRenderFramePacked(SidecarLink& link, unsigned char* pixels, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t stride, std::uint32_t pixelFormat,
                                   const RenderFrameRequest& request) {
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

    const FrameLayout layout = {width, height, stride, pixelFormat, kFrameDataOffset};
    return exchangeFrame(
        link, layout, request, kErrorNotReady,
        [&](unsigned char* rows) { std::memcpy(rows, pixels, static_cast<size_t>(size)); },
        [&](const unsigned char* rows) { std::memcpy(pixels, rows, static_cast<size_t>(size)); });
}

}  // namespace vantorelle

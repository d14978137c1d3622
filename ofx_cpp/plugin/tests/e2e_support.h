// End-to-end helpers: photos as host images, the sidecar driven directly for reference results,
// face boxes from the model, and process lookups. The plug-in is opened and rendered through as
// in the plug-in's tests (plugin_host.h).
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detection/face_detection.h"
#include "frame_io.h"
#include "frame_transfer.h"
#include "image_file.h"
#include "link_test_support.h"
#include "net.h"
#include "ofx_host/ofx_host.h"
#include "plugin_host.h"
#include "sidecar_launch.h"
#include "srgb.h"

namespace e2e {

using ofxhost::Effect;
using ofxhost::Host;
using ofxhost::ImageBuffer;
using vantorelle::FrameLayout;
using vantorelle::srgb_to_linear;
using vantorelle::sidecar::FaceBox;

inline std::string sharedPath(const std::string& relative) { return std::string(VANTORELLE_SHARED_DIR) + "\\" + relative; }

// A photo, top row first, 8-bit RGBA.
struct Photo {
    std::string name;
    vantorelle::Rgba8Image image;
};

inline bool loadPhoto(const std::string& name, Photo& photo) {
    photo.name = name;
    std::string error;
    return vantorelle::loadImageFile(sharedPath("testdata\\" + name), &photo.image, &error);
}

// The test photos that exist; empty when the shared data is absent.
inline std::vector<Photo> availablePhotos() {
    std::vector<Photo> photos;
    for (const char* name : {"astronaut.png", "two_people.png"}) {
        Photo p;
        if (loadPhoto(name, p)) photos.push_back(std::move(p));
    }
    return photos;
}

// A host image holding the photo: 8-bit as it is, float as linear light.
inline ImageBuffer frameOf(const Photo& photo, const std::string& depth) {
    const int w = photo.image.width, h = photo.image.height;
    ImageBuffer frame(OfxRectI{0, 0, w, h}, depth, kOfxImageComponentRGBA);
    for (int row = 0; row < h; ++row) {
        const unsigned char* in = &photo.image.pixels[size_t(row) * w * 4];
        for (int x = 0; x < w; ++x) {
            unsigned char* out = frame.pixel(x, h - 1 - row);  // y grows upwards in the host
            if (depth == kOfxBitDepthByte) {
                std::memcpy(out, in + x * 4, 4);
            } else {
                float px[4];
                for (int c = 0; c < 3; ++c) px[c] = srgb_to_linear(in[x * 4 + c]);
                px[3] = in[x * 4 + 3] / 255.0f;
                std::memcpy(out, px, 16);
            }
        }
    }
    return frame;
}

// The frame's pixels packed top row first, as the packed request carries them.
inline std::vector<unsigned char> packTopFirst(const ImageBuffer& frame) {
    const int w = frame.width(), h = frame.height(), bpp = frame.bytesPerPixel();
    std::vector<unsigned char> packed(size_t(w) * h * bpp);
    for (int row = 0; row < h; ++row) {
        std::memcpy(&packed[size_t(row) * w * bpp], frame.pixel(0, h - 1 - row), size_t(w) * bpp);
    }
    return packed;
}

inline bool samePixels(const ImageBuffer& a, const ImageBuffer& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.bytesPerPixel() != b.bytesPerPixel()) return false;
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.pixel(0, y), b.pixel(0, y), size_t(a.width()) * a.bytesPerPixel()) != 0) return false;
    }
    return true;
}

inline std::wstring sidecarProgram() { return linktest::siblingProgram(L"VantorelleSidecar.exe"); }

// A look: the work mode and preset choice as the user sets them.
struct Look {
    const char* name;
    int workMode;       // 1 mosaic, 2 privacy
    int presetIndex;    // 0..4 = P1..P5
    const char* presetWord;
};
inline const std::vector<Look>& allLooks() {
    static const std::vector<Look> looks = {{"mosaic", 1, 0, "P1"}, {"P1", 2, 0, "P1"}, {"P2", 2, 1, "P2"},
                                            {"P3", 2, 2, "P3"},     {"P4", 2, 3, "P4"}, {"P5", 2, 4, "P5"}};
    return looks;
}

inline bool setLook(Host& host, Effect* instance, const Look& look) {
    return host.setParamInt(instance, "workMode", look.workMode) &&
           host.setParamInt(instance, "privacyPreset", look.presetIndex);
}

// A sidecar of the test's own, on names of its own, for reference renders.
class DirectSidecar {
public:
    bool start() {
        link.configure(linktest::uniquePipeName(), linktest::uniqueMappingName(), vantorelle::kRegionSize);
        if (!link.launch(sidecarProgram(), L"", GetCurrentProcessId(), &pid)) return false;
        return link.connect(8000);
    }
    // The sidecar's rendering of the frame, or false with the reason.
    ::testing::AssertionResult render(const ImageBuffer& source, const Look& look, ImageBuffer& result,
                                      int* faces = nullptr) {
        std::vector<unsigned char> packed = packTopFirst(source);
        const std::uint32_t bpp = static_cast<std::uint32_t>(source.bytesPerPixel());
        const std::uint32_t format = source.depth() == kOfxBitDepthFloat ? 0 : 1;
        const vantorelle::SidecarReply reply = vantorelle::sendRenderFramePacked(
            link, packed.data(), static_cast<std::uint32_t>(source.width()), static_cast<std::uint32_t>(source.height()),
            static_cast<std::uint32_t>(source.width()) * bpp, format,
            {"direct", 0, static_cast<std::uint32_t>(look.workMode), 36, look.presetWord, false});
        if (!reply.ok) return ::testing::AssertionFailure() << "direct render: " << reply.error;
        if (faces != nullptr) {
            const size_t at = reply.reply.find("\"faces_detected\":");
            *faces = at == std::string::npos ? -1 : std::atoi(reply.reply.c_str() + at + 17);
        }
        result = ImageBuffer(source.bounds(), source.depth(), source.components());
        const int w = source.width(), h = source.height();
        for (int row = 0; row < h; ++row) {
            std::memcpy(result.pixel(0, h - 1 - row), &packed[size_t(row) * w * bpp], size_t(w) * bpp);
        }
        return ::testing::AssertionSuccess();
    }
    vantorelle::SidecarLink link;
    std::uint32_t pid = 0;
};

// Faces as the sidecar's model finds them in this frame, y downwards from the top row.
inline std::vector<FaceBox> detectFaces(const ImageBuffer& frame) {
    static std::unique_ptr<ncnn::Net> net;
    static bool loaded = false;
    if (!net) {
        net.reset(new ncnn::Net());
        net->opt.use_vulkan_compute = false;
        net->opt.use_fp16_packed = true;
        net->opt.use_fp16_storage = true;
        net->opt.use_fp16_arithmetic = false;
        loaded = net->load_param(sharedPath("models\\face_detection_yunet_2023mar.ncnn.param").c_str()) == 0 &&
                 net->load_model(sharedPath("models\\face_detection_yunet_2023mar.ncnn.bin").c_str()) == 0;
    }
    std::vector<unsigned char> packed = packTopFirst(frame);
    FrameLayout layout;
    layout.width = static_cast<std::uint32_t>(frame.width());
    layout.height = static_cast<std::uint32_t>(frame.height());
    layout.stride = layout.width * static_cast<std::uint32_t>(frame.bytesPerPixel());
    layout.pixel_format = frame.depth() == kOfxBitDepthFloat ? 0 : 1;
    layout.data_offset = 0;
    std::vector<float> working;
    vantorelle::sidecar::load_frame(packed.data(), layout, false, working);
    const vantorelle::sidecar::DetectionImage image = vantorelle::sidecar::build_detection_image(working, frame.width(), frame.height());
    return vantorelle::sidecar::detect_faces(*net, loaded, image, frame.width(), frame.height());
}

// Sidecar processes that this process started (directly or through the plug-in).
inline std::vector<DWORD> childSidecars() {
    std::vector<DWORD> pids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return pids;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
        if (entry.th32ParentProcessID == GetCurrentProcessId() && lstrcmpiW(entry.szExeFile, L"VantorelleSidecar.exe") == 0 &&
            linktest::processRunning(entry.th32ProcessID)) {
            pids.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snap);
    return pids;
}

// The search variables unset, so only the built-in locations (if any) remain.
struct NoInstalledSidecar {
    linktest::EnvOverride a{L"ProgramData", nullptr}, b{L"LOCALAPPDATA", nullptr},
        c{L"VANTORELLE_SIDECAR_EXE", nullptr}, d{L"VANTORELLE_PYTHON", nullptr},
        e{L"VANTORELLE_SIDECAR_SCRIPT", nullptr};
};

}  // namespace e2e

// Helpers shared by the ncnn tests: temporary folders, files, and where the YuNet model lies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ncnn_test {

// The folder macro has to be a string literal or C string defined by the build; without it this
// header doesn't compile.
inline std::string model_dir() { return std::string(VANTORELLE_SHARED_DIR) + "/models"; }
inline std::string param_path() { return model_dir() + "/face_detection_yunet_2023mar.ncnn.param"; }
inline std::string bin_path() { return model_dir() + "/face_detection_yunet_2023mar.ncnn.bin"; }
inline std::string fp32_bin_path() { return model_dir() + "/extra/face_detection_yunet_2023mar.ncnn.fp32.bin"; }

inline bool file_exists(const std::string& path)
{
    // With an error_code the query doesn't throw: a missing or unreachable path gives false, and
    // so does a folder.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

inline bool model_present() { return file_exists(param_path()) && file_exists(bin_path()); }

// A file that can't be opened gives an empty vector, the same as an empty file. Binary mode keeps
// line endings as they are.
inline std::vector<unsigned char> read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces earlier contents. The stream closes on return, so the file can be read back at once.
inline void write_bytes(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void write_text(const std::string& path, const std::string& text) { write_bytes(path, text.data(), text.size()); }

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir()
    {
        // The counter keeps names apart when two folders are made within one clock tick.
        static std::atomic<int> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = std::filesystem::temp_directory_path() /
                ("ncnn_test_" + std::to_string(stamp) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir()
    {
        // The error_code form keeps a failed removal, such as a file still open on Windows, from
        // throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Only joins the path; nothing is created.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace ncnn_test

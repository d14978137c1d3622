// A network loaded from a .param / .bin pair, and the extractor that runs it for one input.
#pragma once

#include <memory>
#include <vector>

#include "blob.h"
#include "layer.h"
#include "mat.h"
#include "option.h"

namespace ncnn {

class Extractor;

class Net {
public:
    Net();
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    Option opt;

    // Each returns 0 on success; failures are reported on standard error.
    int load_param(const char* protopath);
    int load_param_mem(const char* text);
    int load_model(const char* modelpath);
    int load_model(const unsigned char* data, size_t size);

    void clear();
    Extractor create_extractor() const;

    const std::vector<Blob>& blobs() const { return blobs_; }
    const std::vector<std::unique_ptr<Layer>>& layers() const { return layers_; }
    int find_blob_index_by_name(const char* name) const;

private:
    friend class Extractor;
    int load_param_file(const char* protopath);
    int parse_param(const char* text);

    std::vector<Blob> blobs_;
    std::vector<std::unique_ptr<Layer>> layers_;
    // True once the graph has every weight it needs; a failed weight load makes the network unusable.
    bool weights_ready_ = false;
};

class Extractor {
public:
    ~Extractor();
    Extractor(const Extractor&) = default;
    Extractor(Extractor&&) noexcept = default;
    Extractor& operator=(const Extractor&) = default;
    Extractor& operator=(Extractor&&) noexcept = default;

    void set_light_mode(bool enable);
    void set_num_threads(int num_threads);

    // 0 on success; non-zero for an unknown blob name or a failed layer.
    int input(const char* blob_name, const Mat& in);
    // type 0 hands the blob back as plain 32-bit floats, the only storage this build uses.
    int extract(const char* blob_name, Mat& feat, int type = 0);

private:
    friend class Net;
    explicit Extractor(const Net* net);
    int forward_blob(int blob_index);

    const Net* net_;
    std::vector<Mat> blob_mats_;
    Option opt_;
};

}  // namespace ncnn

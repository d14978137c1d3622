// The one list of layer types this build provides.
#include <cstring>

#include "layer.h"
#include "layer/binaryop.h"
#include "layer/convolution.h"
#include "layer/convolutiondepthwise.h"
#include "layer/input.h"
#include "layer/interp.h"
#include "layer/permute.h"
#include "layer/pooling.h"
#include "layer/relu.h"
#include "layer/reshape.h"
#include "layer/sigmoid.h"
#include "layer/split.h"

namespace ncnn {

namespace {

// One plain function per layer class, so its address fits the create pointer in the table.
template <typename T>
std::unique_ptr<Layer> make_layer()
{
    return std::make_unique<T>();
}

struct LayerEntry {
    const char* type;
    std::unique_ptr<Layer> (*create)();
};

// A new layer type needs a row here and its header above; the names are matched exactly, including
// case.
const LayerEntry kLayers[] = {
    {"BinaryOp", make_layer<BinaryOp>},
    {"Convolution", make_layer<Convolution>},
    {"ConvolutionDepthWise", make_layer<ConvolutionDepthWise>},
    {"Input", make_layer<Input>},
    {"Interp", make_layer<Interp>},
    {"Permute", make_layer<Permute>},
    {"Pooling", make_layer<Pooling>},
    {"ReLU", make_layer<ReLU>},
    {"Reshape", make_layer<Reshape>},
    {"Sigmoid", make_layer<Sigmoid>},
    {"Split", make_layer<Split>},
};

}  // namespace

// Builds a new layer owned by the caller, or returns null for a null or unlisted name.
std::unique_ptr<Layer> create_layer(const char* type)
{
    if (!type)
        return nullptr;
    for (const LayerEntry& e : kLayers) {
        if (std::strcmp(e.type, type) == 0) {
            std::unique_ptr<Layer> layer = e.create();
            // Taken from the table, not the argument, so the caller's string need not outlive this
            // call.
            layer->type = e.type;
            return layer;
        }
    }
    return nullptr;
}

}  // namespace ncnn

// A named edge of the network graph: the layer that produces it and the layers that consume it.
#pragma once

#include <string>
#include <vector>

namespace ncnn {

class Blob {
public:
    std::string name;
    int producer = -1;
    std::vector<int> consumers;
};

}  // namespace ncnn

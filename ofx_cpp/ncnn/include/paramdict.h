// The id=value parameters of one layer line of a .param file.
#pragma once

#include "mat.h"

namespace ncnn {

class ParamDict {
public:
    static const int kMaxParamCount = 32;

    ParamDict();

    // 0 absent, 2 integer, 3 float, 4 array
    int type(int id) const;
    int get(int id, int def) const;
    float get(int id, float def) const;
    // Arrays hold their elements as 32-bit floats.
    Mat get(int id, const Mat& def) const;

    void set(int id, int i);
    void set(int id, float f);
    void set(int id, const Mat& v);
    void clear();

private:
    struct Entry {
        int type = 0;
        int i = 0;
        float f = 0.f;
        Mat v;
    };
    Entry params_[kMaxParamCount];
};

}  // namespace ncnn

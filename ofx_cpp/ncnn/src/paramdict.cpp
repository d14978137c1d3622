/*
 * Keeps layer parameters in slots indexed by id, each tagged 2 for an integer, 3 for a float or 4
 * for an array. Setting a slot replaces its value and tag, and ids out of range are ignored. A
 * getter returns the caller's default unless the tag fits the wanted kind, so a layer can read
 * optional parameters without checking first.
 */
#include "paramdict.h"

namespace ncnn {

ParamDict::ParamDict() = default;

int ParamDict::type(int id) const
{
    if (id < 0 || id >= kMaxParamCount)
        return 0;
    return params_[id].type;
}

int ParamDict::get(int id, int def) const
{
    if (type(id) == 2 || type(id) == 3)
        return params_[id].i;
    return def;
}

float ParamDict::get(int id, float def) const
{
    if (type(id) == 2 || type(id) == 3)
        return params_[id].f;
    return def;
}

Mat ParamDict::get(int id, const Mat& def) const
{
    if (type(id) == 4)
        return params_[id].v;
    return def;
}

// A number written either way reads back either way: "2" as 2.0f, "2.0" as 2.
void ParamDict::set(int id, int i)
{
    if (id < 0 || id >= kMaxParamCount)
        return;
    params_[id].type = 2;
    params_[id].i = i;
    params_[id].f = static_cast<float>(i);
    params_[id].v.release();
}

void ParamDict::set(int id, float f)
{
    if (id < 0 || id >= kMaxParamCount)
        return;
    params_[id].type = 3;
    params_[id].f = f;
    // Converting a float outside the int range is undefined, so such values, and NaN, which fails
    // both comparisons, read back as 0. Otherwise the fraction is cut off: 2.7 gives 2.
    params_[id].i = (f > -2147483648.f && f < 2147483648.f) ? static_cast<int>(f) : 0;
    params_[id].v.release();
}

void ParamDict::set(int id, const Mat& v)
{
    if (id < 0 || id >= kMaxParamCount)
        return;
    params_[id].type = 4;
    params_[id].i = 0;
    params_[id].f = 0.f;
    params_[id].v = v;
}

void ParamDict::clear()
{
    for (Entry& e : params_)
        e = Entry();
}

}  // namespace ncnn

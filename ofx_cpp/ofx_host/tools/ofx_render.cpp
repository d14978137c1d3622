// ofx_render: runs an OpenFX effect on an image file through the project's host and writes the
// result. Prints what the host did: the plug-in, its parameters, button presses and the render
// time of every frame.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "image_file.h"
#include "ofx_host/ofx_host.h"

using namespace ofxhost;
using vantorelle::Rgba8Image;
using vantorelle::loadImageFile;
using vantorelle::saveImageFile;

namespace {

// Turns the command line into settings and takes one effect through its whole life, from loading
// the binary to saving the rendered picture. parseArgs fills the options, then run loads and
// describes the effect, sets parameters, creates the instance, presses buttons, renders the frames
// and unloads. Pixels go from the file through fillImage into the source buffer, the effect writes
// the output buffer, and readImage turns that back into file pixels. All frames share one output
// buffer, so the saved picture shows what it holds after the last frame. Bad arguments, parameters
// or files give exit code 2, a failing effect 1.
struct Options {
    std::string plugin, input, output;
    int pluginIndex = 0;
    std::string context = kOfxImageEffectContextFilter;
    std::string depth = kOfxBitDepthByte;
    std::string components = kOfxImageComponentRGBA;
    bool topDown = false;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> presses;
    int frames = 1;
    double start = 0.0;
    bool memcpyBaseline = false;
};

// The defaults in parentheses repeat the initial values in Options, so the two have to be changed
// together.
void usage() {
    std::fprintf(stderr,
                 "usage: ofx_render <plugin.ofx> <input.png|.jpg> <output.png|.jpg|.bmp|.tga> [options]\n"
                 "  --plugin-index N           plug-in of the binary to use (0)\n"
                 "  --context filter|general   context to describe and instantiate (filter)\n"
                 "  --depth byte|short|float   pixel depth of both clips (byte)\n"
                 "  --components rgba|rgb      components of both clips (rgba)\n"
                 "  --top-down                 store rows top to bottom (negative row bytes)\n"
                 "  --param NAME=VALUE         set a parameter (number, choice index or option text,\n"
                 "                             true/false, text); repeatable\n"
                 "  --press NAME               press a push button before rendering; repeatable\n"
                 "  --frames N                 render N frames at times start, start+1, ... (1)\n"
                 "  --start T                  time of the first frame (0)\n"
                 "  --memcpy                   also time a plain copy of the same bytes per frame\n"
                 "Float images hold linear light (the file's sRGB values decoded); 16-bit ones v*257.\n");
}

// Options and the three file names may come in any order. On false the options may be half filled
// and must not be used.
bool parseArgs(int argc, char** argv, Options* o) {
    std::vector<std::string> positional;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        // Advances k past the value, so that the loop does not read it as an argument of its own;
        // this also lets a value begin with a dash, as in "--start -5".
        auto next = [&](std::string* v) {
            if (k + 1 >= argc) return false;
            *v = argv[++k];
            return true;
        };
        std::string v;
        if (a == "--plugin-index" && next(&v)) {
            o->pluginIndex = std::atoi(v.c_str());
        } else if (a == "--context" && next(&v)) {
            if (v == "filter") o->context = kOfxImageEffectContextFilter;
            else if (v == "general") o->context = kOfxImageEffectContextGeneral;
            else return false;
        } else if (a == "--depth" && next(&v)) {
            if (v == "byte") o->depth = kOfxBitDepthByte;
            else if (v == "short") o->depth = kOfxBitDepthShort;
            else if (v == "float") o->depth = kOfxBitDepthFloat;
            else return false;
        } else if (a == "--components" && next(&v)) {
            if (v == "rgba") o->components = kOfxImageComponentRGBA;
            else if (v == "rgb") o->components = kOfxImageComponentRGB;
            else return false;
        } else if (a == "--top-down") {
            o->topDown = true;
        } else if (a == "--param" && next(&v)) {
            // Splits at the first equals sign, so "label=a=b" sets label to "a=b". The value may
            // be empty, the name may not.
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) return false;
            o->params.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--press" && next(&v)) {
            o->presses.push_back(v);
        } else if (a == "--frames" && next(&v)) {
            o->frames = std::atoi(v.c_str());
            // atoi gives 0 for text that is not a number, so this refuses such input as well. It
            // also guarantees run at least one frame to divide by.
            if (o->frames < 1) return false;
        } else if (a == "--start" && next(&v)) {
            o->start = std::atof(v.c_str());
        } else if (a == "--memcpy") {
            o->memcpyBaseline = true;
        } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            // Known options that lack their value end up here too: next returns false, no other
            // branch matches, and the leading dashes are caught.
            return false;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 3) return false;
    o->plugin = positional[0];
    o->input = positional[1];
    o->output = positional[2];
    return true;
}

// The sRGB decoding curve, for values from 0 to 1: a straight line near black and a power curve
// above it. An encoded 0.5 becomes about 0.214.
float srgbToLinear(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// Inverse of srgbToLinear; its limit is 0.04045 / 12.92. Negative values take the straight branch,
// so pow never gets a negative base.
float linearToSrgb(float l) {
    return l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
}

// Clamps to 0 to 255 and rounds to the nearest step: 0.5 gives 127.5 + 0.5 = 128. Writing the
// first test as a negation also sends NaN to 0, which could not be converted to a byte.
unsigned char toByte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return static_cast<unsigned char>(v * 255.0f + 0.5f);
}

// File pixels (top row first) into the host image (y grows upwards).
void fillImage(const Rgba8Image& file, ImageBuffer& img) {
    const int n = componentCount(img.components());
    for (int y = 0; y < file.height; ++y) {
        // Flips the rows: in a picture 29 high, y = 0 reads file row 28 and y = 28 reads row 0.
        // File rows have 4 bytes per pixel even if the host image has three components.
        const unsigned char* row = file.pixels.data() + static_cast<size_t>(file.height - 1 - y) * file.width * 4;
        for (int x = 0; x < file.width; ++x) {
            // The buffer finds the address from the coordinates, so top-down storage needs no
            // special case here.
            unsigned char* p = img.pixel(x, y);
            for (int c = 0; c < n; ++c) {
                const unsigned char v = row[x * 4 + c];
                if (img.depth() == kOfxBitDepthByte) {
                    p[c] = v;
                } else if (img.depth() == kOfxBitDepthShort) {
                    // Multiplying by 257 spreads a byte over the full 16-bit range: 255 becomes
                    // 65535 and 128 becomes 32896.
                    const unsigned short s = static_cast<unsigned short>(v * 257);
                    std::memcpy(p + c * 2, &s, 2);
                } else {
                    // Alpha is coverage and not an sRGB coded colour, so it is only scaled.
                    const float f = c == 3 ? v / 255.0f : srgbToLinear(v / 255.0f);
                    std::memcpy(p + c * 4, &f, 4);
                }
            }
        }
    }
}

// Reverses fillImage, with the same row flip and the matching conversion for each depth, so an
// unchanged image comes back with its old bytes.
Rgba8Image readImage(const ImageBuffer& img) {
    Rgba8Image file;
    file.width = img.width();
    file.height = img.height();
    // Starting from 255 leaves alpha opaque when the image has only three components, since the
    // loop then never writes the fourth byte.
    file.pixels.assign(static_cast<size_t>(file.width) * file.height * 4, 255);
    const int n = componentCount(img.components());
    for (int y = 0; y < file.height; ++y) {
        unsigned char* row = file.pixels.data() + static_cast<size_t>(file.height - 1 - y) * file.width * 4;
        for (int x = 0; x < file.width; ++x) {
            const unsigned char* p = img.pixel(x, y);
            for (int c = 0; c < n; ++c) {
                if (img.depth() == kOfxBitDepthByte) {
                    row[x * 4 + c] = p[c];
                } else if (img.depth() == kOfxBitDepthShort) {
                    unsigned short s = 0;
                    std::memcpy(&s, p + c * 2, 2);
                    // Adding half of 257 rounds to the nearest byte: 32896 gives 33024 / 257 =
                    // 128. The sum is computed as int, so 65535 does not wrap and gives 255.
                    row[x * 4 + c] = static_cast<unsigned char>((s + 128) / 257);
                } else {
                    float f = 0.0f;
                    std::memcpy(&f, p + c * 4, 4);
                    // Effects may produce float values outside 0 to 1; toByte clamps them.
                    row[x * 4 + c] = toByte(c == 3 ? f : linearToSrgb(f));
                }
            }
        }
    }
    return file;
}

// Picks the conversion by the declared type of the parameter. Text that does not fit, and types
// with no branch here such as push buttons or colours, fall through to the error at the end.
bool setParam(Host& host, Effect* inst, const std::string& name, const std::string& value, std::string* error) {
    const Param* p = inst->param(name);
    if (p == nullptr) {
        *error = "the effect has no parameter " + name;
        return false;
    }
    char* end = nullptr;
    if (p->type == kOfxParamTypeBoolean) {
        const bool on = value == "1" || value == "true" || value == "on" || value == "yes";
        const bool off = value == "0" || value == "false" || value == "off" || value == "no";
        // Only these exact lower-case words count; other text is an error and is not taken as
        // false.
        if (on || off) return host.setParamBool(inst, name, on);
    } else if (p->type == kOfxParamTypeInteger || p->type == kOfxParamTypeChoice) {
        const long v = std::strtol(value.c_str(), &end, 10);
        // The whole text has to be used up, so "5" passes while "5x" and "many" do not. Empty text
        // needs its own test, because parsing it also stops at the terminator.
        if (!value.empty() && *end == '\0') return host.setParamInt(inst, name, static_cast<int>(v));
        if (p->type == kOfxParamTypeChoice) {
            // Option texts are tried only after the number has failed, so "2" means index 2 even
            // if an option has that name. With options A, B and C, the text "C" sets 2 and "D" is
            // refused.
            const std::vector<std::string> options = p->props.strings(kOfxParamPropChoiceOption);
            for (size_t k = 0; k < options.size(); ++k)
                if (options[k] == value) return host.setParamInt(inst, name, static_cast<int>(k));
        }
    } else if (p->type == kOfxParamTypeDouble) {
        const double v = std::strtod(value.c_str(), &end);
        if (!value.empty() && *end == '\0') return host.setParamDouble(inst, name, v);
    } else if (p->type == kOfxParamTypeString) {
        return host.setParamString(inst, name, value);
    }
    *error = "cannot set " + name + " (" + p->type + ") to \"" + value + "\"";
    return false;
}

// Joins several components with commas, as in "1,2", quotes text and shows "-" when there is no
// value.
std::string valueText(const Param& p) {
    if (p.type == kOfxParamTypeString || p.type == kOfxParamTypeCustom) return "\"" + p.text + "\"";
    std::string s;
    for (int v : p.ints) s += (s.empty() ? "" : ",") + std::to_string(v);
    for (double v : p.doubles) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        s += (s.empty() ? "" : ",") + std::string(text);
    }
    return s.empty() ? "-" : s;
}

// A property written several times is printed once, at the place of its first write and with the
// value it has now.
void printWrittenProperties(const PropertySet& props) {
    std::vector<std::string> seen;
    for (const PropertyWrite& w : props.writes()) {
        if (std::find(seen.begin(), seen.end(), w.name) != seen.end()) continue;
        seen.push_back(w.name);
        const PropType t = props.type(w.name);
        std::string v;
        if (t == PropType::String) v = "\"" + props.stringAt(w.name) + "\"";
        else if (t == PropType::Int) v = std::to_string(props.intAt(w.name));
        else if (t == PropType::Double) v = std::to_string(props.doubleAt(w.name));
        else v = "(pointer)";
        std::printf("    %s = %s\n", w.name.c_str(), v.c_str());
    }
}

int run(const Options& o) {
    Rgba8Image file;
    std::string error;
    if (!loadImageFile(o.input, &file, &error)) {
        std::fprintf(stderr, "ofx_render: %s\n", error.c_str());
        return 2;
    }
    std::printf("input: %s, %d x %d\n", o.input.c_str(), file.width, file.height);

    Host host;
    host.recordCalls = false;
    // The plug-in is selected only if the binary was loaded, and both steps report through the
    // same error text.
    if (!host.loadBinary(o.plugin, &error) || !host.selectPlugin(o.pluginIndex, &error)) {
        std::fprintf(stderr, "ofx_render: %s\n", error.c_str());
        return 2;
    }
    const OfxPlugin* pl = host.plugin();
    std::printf("plug-in: %s %u.%u (%s %d)\n", pl->pluginIdentifier, pl->pluginVersionMajor, pl->pluginVersionMinor,
                pl->pluginApi, pl->apiVersion);
    OfxStatus st = host.load();
    std::printf("load: %s\n", statusName(st));
    if (st != kOfxStatOK) return 1;
    st = host.describe();
    std::printf("describe: %s, \"%s\"\n", statusName(st), host.descriptor()->props.stringAt(kOfxPropLabel).c_str());
    st = host.describeInContext(o.context);
    std::printf("describe in context %s: %s\n", o.context.c_str(), statusName(st));

    Effect* inst = host.makeInstance(o.context);
    // The two describe statuses above are only printed; a context without a descriptor stops the
    // run here.
    if (inst == nullptr) {
        std::fprintf(stderr, "ofx_render: no descriptor for %s\n", o.context.c_str());
        return 1;
    }
    // Values are set before createInstance, so the effect can already read them in its create
    // action.
    for (const auto& pv : o.params) {
        if (!setParam(host, inst, pv.first, pv.second, &error)) {
            std::fprintf(stderr, "ofx_render: %s\n", error.c_str());
            return 2;
        }
    }
    std::printf("parameters:\n");
    for (const auto& p : inst->params.params)
        std::printf("    %s (%s) = %s\n", p->name.c_str(), p->type.c_str(), valueText(*p).c_str());
    st = host.createInstance(inst);
    std::printf("create instance: %s\n", statusName(st));
    if (st != kOfxStatOK) return 1;

    for (const std::string& name : o.presses) {
        // Clears the record first, so that the lines printed below belong to this press alone.
        inst->props.clearWrites();
        st = host.pressButton(inst, name, o.start);
        std::printf("press %s: %s\n", name.c_str(), statusName(st));
        printWrittenProperties(inst->props);
    }

    // The lower left corner is (0, 0) and the upper ends are exclusive, so the bounds cover
    // exactly the file's pixels.
    const OfxRectI bounds{0, 0, file.width, file.height};
    ImageBuffer source(bounds, o.depth, o.components, o.topDown);
    ImageBuffer output(bounds, o.depth, o.components, o.topDown);
    fillImage(file, source);
    // The clips describe the two local buffers, so the effect writes straight into output, which
    // is read back at the end.
    host.setClipImage(inst, kOfxImageEffectSimpleSourceClipName, source.desc());
    host.setClipImage(inst, kOfxImageEffectOutputClipName, output.desc());
    std::printf("clips: %s %s, %d bytes per row%s\n", o.depth.c_str(), o.components.c_str(), source.rowBytes(),
                o.topDown ? " (top down)" : "");

    // Time of the last frame, inclusive: start 10 with 3 frames gives 12.
    const double last = o.start + o.frames - 1;
    host.beginSequenceRender(inst, o.start, last);
    double totalMs = 0.0;
    bool failed = false;
    // Allocated once before the loop to keep the allocation out of the timed copy, and empty
    // without --memcpy. Source and output share bounds and format, so this size also fits the
    // source.
    std::vector<unsigned char> scratch(o.memcpyBaseline ? output.bytes().size() : 0);
    for (int f = 0; f < o.frames; ++f) {
        RenderArgs args;
        args.time = o.start + f;
        args.window = bounds;
        args.sequentialRender = 1;
        // Only the render call lies between the two readings; printing and the comparison copy are
        // not counted.
        const auto t0 = std::chrono::steady_clock::now();
        st = host.render(inst, args);
        const auto t1 = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        totalMs += ms;
        // A failed frame does not stop the loop. It is remembered for the exit code, and the
        // sequence is still closed after the last frame.
        failed = failed || st != kOfxStatOK;
        std::printf("frame %g: %s, %.3f ms", args.time, statusName(st), ms);
        if (o.memcpyBaseline) {
            const auto m0 = std::chrono::steady_clock::now();
            std::memcpy(scratch.data(), source.bytes().data(), scratch.size());
            const auto m1 = std::chrono::steady_clock::now();
            std::printf(", memcpy of %zu bytes %.3f ms", scratch.size(),
                        std::chrono::duration<double, std::milli>(m1 - m0).count());
        }
        std::printf("\n");
    }
    host.endSequenceRender(inst, o.start, last);
    std::printf("frames: %d, mean %.3f ms\n", o.frames, totalMs / o.frames);
    // The counts are read while the instance still exists, before destroyInstance.
    const Clip* src = inst->clip(kOfxImageEffectSimpleSourceClipName);
    const Clip* out = inst->clip(kOfxImageEffectOutputClipName);
    if (src != nullptr && out != nullptr)
        std::printf("images: source %d fetched / %d released, output %d fetched / %d released\n", src->imagesAcquired,
                    src->imagesReleased, out->imagesAcquired, out->imagesReleased);

    st = host.destroyInstance(inst);
    std::printf("destroy instance: %s\n", statusName(st));
    st = host.unload();
    std::printf("unload: %s\n", statusName(st));

    // The output buffer belongs to this function, so it can be saved after the effect is unloaded.
    // It is saved even if a frame failed, and the exit code then tells the two outcomes apart.
    if (!saveImageFile(o.output, readImage(output), o.components == kOfxImageComponentRGBA, &error)) {
        std::fprintf(stderr, "ofx_render: %s\n", error.c_str());
        return 2;
    }
    std::printf("output: %s\n", o.output.c_str());
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseArgs(argc, argv, &o)) {
        usage();
        return 2;
    }
    return run(o);
}

/*
 * Turns a text graph description into layers and blobs, fills the layers with weights from a
 * binary, and computes blobs on demand. Parsing comes first, then load_model, which lets the
 * layers read their weights in graph order from one stream. An Extractor takes given inputs and
 * walks back from a wanted blob to the producers that still have to run, keeping results in its
 * own store. Blobs and layers refer to each other by index into the net's two vectors, so the net
 * must stay alive and unchanged while an Extractor uses it.
 */
#include "net.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"

namespace ncnn {

namespace {

const int kMagic = 7767517;
// Far beyond any real network; keeps a corrupt header from asking for absurd amounts of memory.
const int kMaxCount = 1 << 20;

// Reads in 64 KiB pieces until a short read, where ferror tells a read error from the end of the
// file. Running out of memory is caught here so that the file is still closed. After a failure
// data may hold part of the content.
bool read_file(const char* path, std::vector<unsigned char>& data)
{
    if (!path)
        return false;
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    data.clear();
    unsigned char buf[65536];
    bool ok = true;
    try {
        for (;;) {
            const size_t n = std::fread(buf, 1, sizeof(buf), f);
            data.insert(data.end(), buf, buf + n);
            // A file of exactly 65536 bytes takes a second read that returns 0 and ends the loop.
            if (n < sizeof(buf)) {
                ok = std::ferror(f) == 0;
                break;
            }
        }
    } catch (const std::exception&) {
        ok = false;
    }
    std::fclose(f);
    return ok;
}

// A run of separators counts as one, so no token is empty and a blank line gives no tokens. The
// carriage return is a separator so that files with Windows line ends parse the same.
std::vector<std::string> split_tokens(const std::string& line)
{
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            i++;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            i++;
        if (i > start)
            tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// Accepts a token only if all of it is a decimal integer that fits an int: "12x" and "1.5" fail. v
// is left alone on failure.
bool parse_int(const std::string& s, int& v)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    const long long x = std::strtoll(s.c_str(), &end, 10);
    // A number too long even for long long comes back from strtoll as its largest or smallest
    // value, which this range test also rejects.
    if (*end != '\0' || x < -2147483647LL - 1 || x > 2147483647LL)
        return false;
    v = static_cast<int>(x);
    return true;
}

// Floats are read in the classic locale whatever the process's locale says.
bool parse_float(const std::string& s, float& v)
{
    std::istringstream in(s);
    in.imbue(std::locale::classic());
    in >> v;
    // Anything left after the number, as in "1.5x", makes the item invalid. The fail state is read
    // first because peek on a stream already at its end can set it.
    return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

bool looks_float(const std::string& s)
{
    // Picks the reader by spelling: "2" is read as an integer, "2.0" and "1e-3" as floats.
    return s.find_first_of(".eEnN") != std::string::npos;
}

// One "id=value" or "-233xx=n,v1,...,vn" item of a layer line.
bool parse_param_item(const std::string& item, ParamDict& pd)
{
    const size_t eq = item.find('=');
    if (eq == std::string::npos)
        return false;
    int id = 0;
    if (!parse_int(item.substr(0, eq), id))
        return false;
    const std::string value = item.substr(eq + 1);
    if (id <= -23300) {
        // The array key folds back to a plain id: -23305 becomes 5, so "-23305=2,0.5,1" stores the
        // two elements 0.5 and 1 under id 5.
        id = -id - 23300;
        if (id >= ParamDict::kMaxParamCount)
            return false;
        std::vector<std::string> parts;
        size_t start = 0;
        // Pushes at least one part even for an empty value, so parts[0] exists below. A trailing
        // comma adds an empty part, which later fails as a number.
        for (;;) {
            const size_t comma = value.find(',', start);
            parts.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        int len = 0;
        if (!parse_int(parts[0], len) || len < 0 || static_cast<size_t>(len) != parts.size() - 1)
            return false;
        Mat arr;
        // An array of length zero stays an empty Mat but is still stored, so a lookup returns it
        // and not the caller's default.
        if (len > 0) {
            arr.create(len);
            if (arr.empty())
                return false;
        }
        for (int j = 0; j < len; j++) {
            const std::string& e = parts[j + 1];
            float f = 0.f;
            int i = 0;
            if (looks_float(e)) {
                if (!parse_float(e, f))
                    return false;
            } else {
                if (!parse_int(e, i))
                    return false;
                // Array elements are kept as floats, so integers beyond 2^24 may be rounded:
                // 16777217 becomes 16777216.
                f = static_cast<float>(i);
            }
            arr[j] = f;
        }
        pd.set(id, arr);
        return true;
    }
    if (id < 0 || id >= ParamDict::kMaxParamCount)
        return false;
    if (looks_float(value)) {
        float f = 0.f;
        if (!parse_float(value, f))
            return false;
        pd.set(id, f);
    } else {
        int i = 0;
        if (!parse_int(value, i))
            return false;
        pd.set(id, i);
    }
    return true;
}

}  // namespace

Net::Net() = default;

Net::~Net() { clear(); }

// Drops the graph and lowers the ready flag, so extract refuses until a load succeeds. The options
// in opt are kept.
void Net::clear()
{
    layers_.clear();
    blobs_.clear();
    weights_ready_ = false;
}

// Linear search, run for each blob name while a graph is parsed. Null and unknown names give -1.
// An index stays valid until clear, since blobs are only appended.
int Net::find_blob_index_by_name(const char* name) const
{
    if (!name)
        return -1;
    for (size_t i = 0; i < blobs_.size(); i++)
        if (blobs_[i].name == name)
            return static_cast<int>(i);
    return -1;
}

// Keeps exceptions from leaving the loader: they become -100 and an empty net, while a bad or
// unreadable file gives -1.
int Net::load_param(const char* protopath)
{
    try {
        return load_param_file(protopath);
    } catch (const std::exception&) {
        clear();
        NCNN_LOGE("load_param ran out of memory");
        return -100;
    }
}

int Net::load_param_file(const char* protopath)
{
    clear();
    std::vector<unsigned char> data;
    if (!read_file(protopath, data)) {
        NCNN_LOGE("fopen %s failed", protopath ? protopath : "(null)");
        return -1;
    }
    // parse_param works on a C string and would stop at the first zero byte, taking a binary file
    // for a short text. An empty file skips the search, as its data pointer may be null, and fails
    // later for want of a magic number.
    if (!data.empty() && std::memchr(data.data(), 0, data.size())) {
        NCNN_LOGE("param file %s is not text", protopath);
        return -1;
    }
    return parse_param(std::string(data.begin(), data.end()).c_str());
}

int Net::load_param_mem(const char* text)
{
    clear();
    if (!text) {
        NCNN_LOGE("load_param_mem given no text");
        return -1;
    }
    try {
        return parse_param(text);
    } catch (const std::exception&) {
        clear();
        NCNN_LOGE("load_param ran out of memory");
        return -100;
    }
}

// Expects the magic number, then the layer and blob counts, then one line per layer: type, name,
// input count, output count, input names, output names, parameters. Returns 0 with a complete
// graph, or -1 with the net cleared.
int Net::parse_param(const char* text)
{
    // Blank lines are dropped here, so the header is at indices 0 and 1 and layer i at i + 2.
    std::vector<std::string> lines;
    {
        const char* p = text;
        while (*p) {
            const char* e = std::strchr(p, '\n');
            const size_t n = e ? static_cast<size_t>(e - p) : std::strlen(p);
            std::string line(p, n);
            if (!split_tokens(line).empty())
                lines.push_back(line);
            p += n;
            if (*p == '\n')
                p++;
        }
    }
    auto fail = [this]() {
        clear();
        return -1;
    };

    int magic = 0;
    std::vector<std::string> head = lines.empty() ? std::vector<std::string>() : split_tokens(lines[0]);
    if (head.size() != 1 || !parse_int(head[0], magic) || magic != kMagic) {
        NCNN_LOGE("param is too old or not a param file, please regenerate");
        return fail();
    }
    int layer_count = 0;
    int blob_count = 0;
    std::vector<std::string> counts = lines.size() > 1 ? split_tokens(lines[1]) : std::vector<std::string>();
    if (counts.size() != 2 || !parse_int(counts[0], layer_count) || !parse_int(counts[1], blob_count) ||
        layer_count <= 0 || blob_count <= 0 || layer_count > kMaxCount || blob_count > kMaxCount) {
        NCNN_LOGE("invalid layer_count or blob_count");
        return fail();
    }
    // The subtraction cannot wrap: two counts were just read from the second line, so there are at
    // least two lines.
    if (lines.size() - 2 != static_cast<size_t>(layer_count)) {
        NCNN_LOGE("param declares %d layers but holds %d", layer_count, static_cast<int>(lines.size() - 2));
        return fail();
    }

    for (int i = 0; i < layer_count; i++) {
        const std::vector<std::string> t = split_tokens(lines[i + 2]);
        int bottom_count = 0;
        int top_count = 0;
        // The size test must come first, as it guards t[2], t[3] and the subtraction of 4. The
        // counts are added as size_t so that two huge values cannot overflow an int. For
        // "Convolution conv1 1 1 in out 0=16" there are 7 tokens, and 2 names fit in the 3 after
        // the counts.
        if (t.size() < 4 || !parse_int(t[2], bottom_count) || !parse_int(t[3], top_count) || bottom_count < 0 ||
            top_count < 0 || static_cast<size_t>(bottom_count) + top_count > t.size() - 4) {
            NCNN_LOGE("layer %d has a malformed line", i);
            return fail();
        }
        const std::string& type = t[0];
        std::unique_ptr<Layer> layer = create_layer(type.c_str());
        if (!layer) {
            NCNN_LOGE("layer %s not exists or registered", type.c_str());
            return fail();
        }
        layer->name = t[1];
        // Inputs are resolved before this layer's outputs are added, so a layer can use only blobs
        // of earlier layers and never its own. That order is what rules out cycles.
        for (int j = 0; j < bottom_count; j++) {
            const std::string& name = t[4 + j];
            const int index = find_blob_index_by_name(name.c_str());
            if (index < 0) {
                NCNN_LOGE("layer %s uses blob %s before any layer produces it", t[1].c_str(), name.c_str());
                return fail();
            }
            // One entry is added per use, so a layer that names a blob twice counts as two
            // consumers and light mode then keeps that blob.
            blobs_[index].consumers.push_back(i);
            layer->bottoms.push_back(index);
        }
        for (int j = 0; j < top_count; j++) {
            const std::string& name = t[4 + bottom_count + j];
            if (find_blob_index_by_name(name.c_str()) >= 0) {
                NCNN_LOGE("blob %s is produced twice", name.c_str());
                return fail();
            }
            if (static_cast<int>(blobs_.size()) >= blob_count) {
                NCNN_LOGE("more blobs than the declared %d", blob_count);
                return fail();
            }
            Blob blob;
            blob.name = name;
            blob.producer = i;
            blobs_.push_back(blob);
            layer->tops.push_back(static_cast<int>(blobs_.size()) - 1);
        }
        ParamDict pd;
        for (size_t j = 4 + bottom_count + top_count; j < t.size(); j++) {
            if (!parse_param_item(t[j], pd)) {
                NCNN_LOGE("ParamDict load_param %d %s failed at %s", i, t[1].c_str(), t[j].c_str());
                return fail();
            }
        }
        if (layer->load_param(pd) != 0) {
            NCNN_LOGE("layer load_param %d %s failed", i, t[1].c_str());
            return fail();
        }
        // BinaryOp knows only from its parameters whether it takes one blob or two.
        if (layer->one_blob_only && type != "Input" && (bottom_count != 1 || top_count != 1)) {
            NCNN_LOGE("layer %s needs one input and one output", t[1].c_str());
            return fail();
        }
        if (type == "Input" && (bottom_count != 0 || top_count != 1)) {
            NCNN_LOGE("input layer %s must have no input and one output", t[1].c_str());
            return fail();
        }
        // The layer lands at index i, which is the number already stored as producer and consumer
        // in the blobs.
        layers_.push_back(std::move(layer));
    }
    // Too many blobs were refused during the loop; this catches too few.
    if (static_cast<int>(blobs_.size()) != blob_count) {
        NCNN_LOGE("param declares %d blobs but names %d", blob_count, static_cast<int>(blobs_.size()));
        return fail();
    }
    // From here extract accepts the network. A later load_model lowers the flag first and raises
    // it again only on full success.
    weights_ready_ = true;
    return 0;
}

int Net::load_model(const char* modelpath)
{
    std::vector<unsigned char> data;
    if (!read_file(modelpath, data)) {
        NCNN_LOGE("fopen %s failed", modelpath ? modelpath : "(null)");
        weights_ready_ = false;
        return -1;
    }
    // The file's bytes live only until this call returns, so nothing may keep pointing into them.
    return load_model(data.data(), data.size());
}

// Hands one reader to the layers in graph order, each taking its own share, so the weights must be
// stored in that same order. On failure the graph stays but is marked not ready, and the call can
// be repeated.
int Net::load_model(const unsigned char* data, size_t size)
{
    weights_ready_ = false;
    if (layers_.empty()) {
        NCNN_LOGE("network graph not ready");
        return -1;
    }
    ModelBinFromMemory mb(data, data ? size : 0);
    for (size_t i = 0; i < layers_.size(); i++) {
        int ret = -100;
        try {
            ret = layers_[i]->load_model(mb);
        } catch (const std::exception&) {
            ret = -100;
        }
        if (ret != 0) {
            NCNN_LOGE("layer load_model %d %s failed", static_cast<int>(i), layers_[i]->name.c_str());
            return -1;
        }
    }
    // Bytes left over mean that the weights do not belong to this graph, even though every layer
    // found enough data.
    if (mb.consumed() != size) {
        NCNN_LOGE("model file holds %zu bytes more than the network uses", size - mb.consumed());
        return -1;
    }
    weights_ready_ = true;
    return 0;
}

Extractor Net::create_extractor() const { return Extractor(this); }

// The blob store is sized for the graph as it is now, so create the Extractor after loading. The
// options are copied: the setters below change this Extractor alone.
Extractor::Extractor(const Net* net) : net_(net), blob_mats_(net->blobs_.size()), opt_(net->opt) {}

Extractor::~Extractor() = default;

void Extractor::set_light_mode(bool enable) { opt_.lightmode = enable; }

void Extractor::set_num_threads(int num_threads) { opt_.num_threads = num_threads; }

// Any blob can be given, not just those of Input layers, and its producer is then not run for it.
// An empty Mat counts as not given. Results already computed from an earlier input are kept, so
// use a fresh Extractor for new data.
int Extractor::input(const char* blob_name, const Mat& in)
{
    const int index = net_->find_blob_index_by_name(blob_name);
    if (index < 0) {
        NCNN_LOGE("input blob %s not found", blob_name ? blob_name : "(null)");
        return -1;
    }
    blob_mats_[index] = in;
    return 0;
}

// Returns a stored result at once or computes what is missing. feat is written only on success; a
// layer's own error code is passed on.
int Extractor::extract(const char* blob_name, Mat& feat, int)
{
    const int index = net_->find_blob_index_by_name(blob_name);
    if (index < 0) {
        NCNN_LOGE("extract blob %s not found", blob_name ? blob_name : "(null)");
        return -1;
    }
    if (!net_->weights_ready_) {
        NCNN_LOGE("network is not loaded");
        return -1;
    }
    int ret = -100;
    try {
        ret = forward_blob(index);
    } catch (const std::exception&) {
        NCNN_LOGE("forward of blob %s ran out of memory", blob_name);
        ret = -100;
    }
    if (ret != 0)
        return ret;
    feat = blob_mats_[index];
    return 0;
}

// Runs the producers of a blob depth first, without recursion. Every layer's inputs come from
// earlier layers (the loader checks), so the walk always ends.
int Extractor::forward_blob(int blob_index)
{
    const std::vector<Blob>& blobs = net_->blobs_;
    const std::vector<std::unique_ptr<Layer>>& layers = net_->layers_;
    if (!blob_mats_[blob_index].empty())
        return 0;
    // The stack holds layers waiting for inputs. For conv, relu, pool in a chain with the input
    // given, asking for pool's output grows it to pool, relu, conv, then runs conv, relu and pool
    // as it shrinks.
    std::vector<int> stack(1, blobs[blob_index].producer);
    while (!stack.empty()) {
        const int li = stack.back();
        const Layer& layer = *layers[li];
        // A layer is pushed only when its blob is empty, so meeting an Input layer here means the
        // caller did not supply it.
        if (layer.type == "Input") {
            NCNN_LOGE("input blob %s was not given", blobs[layer.tops[0]].name.c_str());
            return -1;
        }
        bool ready = true;
        // Only the first missing input is pushed. The layer stays on the stack and is checked
        // again once that producer has run.
        for (int b : layer.bottoms) {
            if (blob_mats_[b].empty()) {
                stack.push_back(blobs[b].producer);
                ready = false;
                break;
            }
        }
        if (!ready)
            continue;
        stack.pop_back();

        // These copies keep the inputs alive after light mode has emptied the store. A dropped
        // blob that is asked for later is computed again.
        std::vector<Mat> bottoms(layer.bottoms.size());
        for (size_t j = 0; j < layer.bottoms.size(); j++) {
            const int b = layer.bottoms[j];
            bottoms[j] = blob_mats_[b];
            // In light mode a blob is dropped once its only consumer has it; given inputs stay.
            const bool given = layers[blobs[b].producer]->type == "Input";
            if (opt_.lightmode && blobs[b].consumers.size() == 1 && !given)
                blob_mats_[b].release();
        }
        std::vector<Mat> tops(layer.tops.size());
        int ret = 0;
        if (layer.one_blob_only && layer.support_inplace) {
            Mat m = bottoms[0];
            // Without this release the data would have two holders, and each in-place layer would
            // pay for a clone.
            bottoms[0].release();
            // Other holders remain when the blob was given by the caller or has further consumers;
            // writing in place would change their data, so the layer works on a copy.
            if (m.use_count() != 1) {
                m = m.clone(opt_.blob_allocator);
                if (m.empty())
                    ret = -100;
            }
            if (ret == 0)
                ret = layer.forward_inplace(m, opt_);
            tops[0] = m;
        } else if (layer.one_blob_only) {
            ret = layer.forward(bottoms[0], tops[0], opt_);
        } else {
            ret = layer.forward(bottoms, tops, opt_);
        }
        if (ret == 0) {
            // An empty blob means "not computed yet" to this walk, so accepting one from a layer
            // could make it run that layer again without end.
            for (const Mat& m : tops)
                if (m.empty())
                    ret = -1;
        }
        if (ret != 0) {
            NCNN_LOGE("layer %s forward failed %d", layer.name.c_str(), ret);
            return ret;
        }
        // All outputs are stored, including those not asked for, so a layer with several outputs
        // need not run again for the others.
        for (size_t j = 0; j < layer.tops.size(); j++)
            blob_mats_[layer.tops[j]] = tops[j];
    }
    return 0;
}

}  // namespace ncnn

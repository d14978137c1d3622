/*
 * Stores named, typed lists of values and serves them in two ways: calls that take C pointers and
 * return a status, and helpers that return a value or a fallback. The define family declares
 * entries with their defaults; the set calls go through writeOne or writeMany, which check name,
 * type and range before they store values and log the write. Every constructor here registers the
 * object's address in a shared set, which lets fromHandle check a handle before use. hostMutex
 * guards that registry, but property reads and writes take no lock here, so threads sharing a set
 * must hold the mutex themselves.
 */
#include "ofx_host/property_set.h"

#include <unordered_set>
#include <utility>

namespace ofxhost {

namespace {

// Addresses of the sets that are alive now. A function-local static is built on first use, so a
// PropertySet constructed during static initialisation in another source file still finds it
// ready.
std::unordered_set<const PropertySet*>& liveSets() {
    static std::unordered_set<const PropertySet*> sets;
    return sets;
}

}  // namespace

// One lock shared by the whole host. It must be recursive because a thread that already holds it
// may construct, destroy or look up a PropertySet, and each of those locks again.
std::recursive_mutex& hostMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

PropertySet::PropertySet(bool acceptsNew) : acceptsNew_(acceptsNew) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    liveSets().insert(this);
}

// Once the address is erased, fromHandle gives null for handles to this object.
PropertySet::~PropertySet() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    liveSets().erase(this);
}

// The handle is only compared as an address and is not dereferenced before it is found in the
// registry, so a null or unknown handle gives null instead of a bad read.
PropertySet* PropertySet::fromHandle(OfxPropertySetHandle handle) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    auto* set = reinterpret_cast<PropertySet*>(handle);
    return liveSets().count(set) != 0 ? set : nullptr;
}

OfxPropertySetHandle PropertySet::handle() const {
    return reinterpret_cast<OfxPropertySetHandle>(const_cast<PropertySet*>(this));
}

// Replaces any entry of the same name, including its type and defaults. A negative dimension means
// the number of values given: three values fix it at 3. A dimension of 0, also the result of a
// negative one with no values, marks a list of variable length.
void PropertySet::define(const std::string& name, PropType type, std::deque<Value> values, int dimension) {
    Property prop;
    prop.type = type;
    prop.dimension = dimension < 0 ? static_cast<int>(values.size()) : dimension;
    // The defaults must be copied before the next line moves the values away; reset later restores
    // from this copy.
    prop.defaults = values;
    prop.values = std::move(values);
    props_[name] = std::move(prop);
}

// Fills just the member of Value that matches the type. The typed getters check the stored type
// first, so the other members are not read through them.
void PropertySet::defineInt(const std::string& name, const std::vector<int>& values, int dimension) {
    std::deque<Value> v(values.size());
    for (size_t k = 0; k < values.size(); ++k) v[k].i = values[k];
    define(name, PropType::Int, std::move(v), dimension);
}

void PropertySet::defineDouble(const std::string& name, const std::vector<double>& values, int dimension) {
    std::deque<Value> v(values.size());
    for (size_t k = 0; k < values.size(); ++k) v[k].d = values[k];
    define(name, PropType::Double, std::move(v), dimension);
}

void PropertySet::defineString(const std::string& name, const std::vector<std::string>& values, int dimension) {
    std::deque<Value> v(values.size());
    for (size_t k = 0; k < values.size(); ++k) v[k].s = values[k];
    define(name, PropType::String, std::move(v), dimension);
}

void PropertySet::definePointer(const std::string& name, const std::vector<void*>& values, int dimension) {
    std::deque<Value> v(values.size());
    for (size_t k = 0; k < values.size(); ++k) v[k].p = values[k];
    define(name, PropType::Pointer, std::move(v), dimension);
}

void PropertySet::remove(const std::string& name) { props_.erase(name); }

// Replaces all entries, with their defaults and dimensions. The write log and the acceptsNew_
// setting of this set stay as they were.
void PropertySet::copyFrom(const PropertySet& other) { props_ = other.props_; }

void PropertySet::setAcceptsNew(bool acceptsNew) { acceptsNew_ = acceptsNew; }

// The pointer refers to the stored entry itself, so it must not be kept across a remove or
// copyFrom.
const PropertySet::Property* PropertySet::find(const std::string& name) const {
    auto it = props_.find(name);
    return it == props_.end() ? nullptr : &it->second;
}

// Shared first step of the typed getters. A missing name and a wrong type give different statuses,
// and out is assigned only on success.
OfxStatus PropertySet::findTyped(const char* name, PropType type, const Property** out) const {
    if (name == nullptr) return kOfxStatErrUnknown;
    const Property* prop = find(name);
    if (prop == nullptr) return kOfxStatErrUnknown;
    if (prop->type != type) return kOfxStatErrValue;
    *out = prop;
    return kOfxStatOK;
}

// Writes a single value. An unknown name creates an entry only if the set accepts new ones, and
// then only at index 0, since a new list is empty and may have no holes. The type of an existing
// entry cannot be changed by writing to it.
OfxStatus PropertySet::writeOne(const char* name, int index, PropType type, const Value& value) {
    if (name == nullptr) return kOfxStatErrUnknown;
    auto it = props_.find(name);
    if (it == props_.end()) {
        if (!acceptsNew_) return kOfxStatErrUnknown;
        // Checked before the entry is created, so a refused write leaves no empty property behind.
        if (index != 0) return kOfxStatErrBadIndex;
        Property prop;
        prop.type = type;
        prop.dimension = 0;
        it = props_.emplace(name, std::move(prop)).first;
    }
    Property& prop = it->second;
    if (prop.type != type) return kOfxStatErrValue;
    if (index < 0) return kOfxStatErrBadIndex;
    const int count = static_cast<int>(prop.values.size());
    if (prop.dimension > 0) {
        if (index >= prop.dimension) return kOfxStatErrBadIndex;
        // A fixed property may hold fewer values than its dimension. With dimension 4 and one
        // value stored, writing index 2 grows the list to 3 and leaves index 1 as a default Value.
        if (index >= count) prop.values.resize(static_cast<size_t>(index) + 1);
    } else {
        // Variable dimension: writing one past the end appends; no holes.
        if (index > count) return kOfxStatErrBadIndex;
        if (index == count) prop.values.emplace_back();
    }
    prop.values[static_cast<size_t>(index)] = value;
    // Only successful writes reach the log; define, reset and copyFrom do not add to it.
    writes_.push_back({name, index});
    return kOfxStatOK;
}

// Writes the first count values in one step. In a fixed property, values beyond count keep their
// old contents; a variable one takes exactly count values, so a count of 0 empties it.
OfxStatus PropertySet::writeMany(const char* name, int count, PropType type, const std::vector<Value>& values) {
    if (name == nullptr) return kOfxStatErrUnknown;
    // The N setters turn a negative count into an empty vector and pass the count on unchanged, so
    // this is where it gets refused.
    if (count < 0) return kOfxStatErrBadIndex;
    auto it = props_.find(name);
    if (it == props_.end()) {
        if (!acceptsNew_) return kOfxStatErrUnknown;
        Property prop;
        prop.type = type;
        prop.dimension = 0;
        it = props_.emplace(name, std::move(prop)).first;
    }
    Property& prop = it->second;
    if (prop.type != type) return kOfxStatErrValue;
    if (prop.dimension > 0) {
        if (count > prop.dimension) return kOfxStatErrBadIndex;
        // Grows only: writing 2 values to a fixed property that holds 4 leaves the last two in
        // place.
        if (static_cast<int>(prop.values.size()) < count) prop.values.resize(static_cast<size_t>(count));
    } else {
        prop.values.resize(static_cast<size_t>(count));
    }
    for (int k = 0; k < count; ++k) prop.values[static_cast<size_t>(k)] = values[static_cast<size_t>(k)];
    // Index -1 marks a write of the whole list, as opposed to one element.
    writes_.push_back({name, -1});
    return kOfxStatOK;
}

OfxStatus PropertySet::setInt(const char* name, int index, int value) {
    Value v;
    v.i = value;
    return writeOne(name, index, PropType::Int, v);
}

OfxStatus PropertySet::setDouble(const char* name, int index, double value) {
    Value v;
    v.d = value;
    return writeOne(name, index, PropType::Double, v);
}

OfxStatus PropertySet::setString(const char* name, int index, const char* value) {
    // Building a std::string from a null pointer is undefined, so null is refused before the
    // assignment.
    if (value == nullptr) return kOfxStatErrValue;
    Value v;
    v.s = value;
    return writeOne(name, index, PropType::String, v);
}

OfxStatus PropertySet::setPointer(const char* name, int index, void* value) {
    Value v;
    v.p = value;
    return writeOne(name, index, PropType::Pointer, v);
}

// Copies the C array into Values, then lets writeMany do the checks on name, type and count. A
// null array is accepted when count is 0, because nothing is read from it.
OfxStatus PropertySet::setIntN(const char* name, int count, const int* values) {
    if (values == nullptr && count > 0) return kOfxStatErrValue;
    std::vector<Value> v(count > 0 ? static_cast<size_t>(count) : 0);
    for (size_t k = 0; k < v.size(); ++k) v[k].i = values[k];
    return writeMany(name, count, PropType::Int, v);
}

OfxStatus PropertySet::setDoubleN(const char* name, int count, const double* values) {
    if (values == nullptr && count > 0) return kOfxStatErrValue;
    std::vector<Value> v(count > 0 ? static_cast<size_t>(count) : 0);
    for (size_t k = 0; k < v.size(); ++k) v[k].d = values[k];
    return writeMany(name, count, PropType::Double, v);
}

OfxStatus PropertySet::setStringN(const char* name, int count, const char* const* values) {
    if (values == nullptr && count > 0) return kOfxStatErrValue;
    std::vector<Value> v(count > 0 ? static_cast<size_t>(count) : 0);
    for (size_t k = 0; k < v.size(); ++k) {
        // Every string is checked before writeMany runs, so one null in the list leaves the
        // property unchanged.
        if (values[k] == nullptr) return kOfxStatErrValue;
        v[k].s = values[k];
    }
    return writeMany(name, count, PropType::String, v);
}

OfxStatus PropertySet::setPointerN(const char* name, int count, void* const* values) {
    if (values == nullptr && count > 0) return kOfxStatErrValue;
    std::vector<Value> v(count > 0 ? static_cast<size_t>(count) : 0);
    for (size_t k = 0; k < v.size(); ++k) v[k].p = values[k];
    return writeMany(name, count, PropType::Pointer, v);
}

namespace {

template <class Prop>
bool indexInRange(const Prop& prop, int index) {
    return index >= 0 && index < static_cast<int>(prop.values.size());
}

template <class Prop>
bool countInRange(const Prop& prop, int count) {
    // A count equal to the size is allowed here, whereas an index equal to the size is out of
    // range.
    return count >= 0 && count <= static_cast<int>(prop.values.size());
}

}  // namespace

// Checks run in the order name, type, index, output pointer, and the first failure decides the
// status. The output is written only on success. The other single-value getters follow the same
// order.
OfxStatus PropertySet::getInt(const char* name, int index, int* value) const {
    const Property* prop = nullptr;
    OfxStatus st = findTyped(name, PropType::Int, &prop);
    if (st != kOfxStatOK) return st;
    if (!indexInRange(*prop, index)) return kOfxStatErrBadIndex;
    if (value == nullptr) return kOfxStatErrValue;
    *value = prop->values[static_cast<size_t>(index)].i;
    return kOfxStatOK;
}

OfxStatus PropertySet::getDouble(const char* name, int index, double* value) const {
    const Property* prop = nullptr;
    OfxStatus st = findTyped(name, PropType::Double, &prop);
    if (st != kOfxStatOK) return st;
    if (!indexInRange(*prop, index)) return kOfxStatErrBadIndex;
    if (value == nullptr) return kOfxStatErrValue;
    *value = prop->values[static_cast<size_t>(index)].d;
    return kOfxStatOK;
}

OfxStatus PropertySet::getString(const char* name, int index, char** value) const {
    const Property* prop = nullptr;
    OfxStatus st = findTyped(name, PropType::String, &prop);
    if (st != kOfxStatOK) return st;
    if (!indexInRange(*prop, index)) return kOfxStatErrBadIndex;
    if (value == nullptr) return kOfxStatErrValue;
    // The text stays the host's, valid until the property changes.
    *value = const_cast<char*>(prop->values[static_cast<size_t>(index)].s.c_str());
    return kOfxStatOK;
}

OfxStatus PropertySet::getPointer(const char* name, int index, void** value) const {
    const Property* prop = nullptr;
    OfxStatus st = findTyped(name, PropType::Pointer, &prop);
    if (st != kOfxStatOK) return st;
    if (!indexInRange(*prop, index)) return kOfxStatErrBadIndex;
    if (value == nullptr) return kOfxStatErrValue;
    *value = prop->values[static_cast<size_t>(index)].p;
    return kOfxStatOK;
}

// Reads the first count values. Asking for fewer than are stored is fine, asking for more fails
// without writing anything, and a count of 0 accepts a null array.
OfxStatus PropertySet::getIntN(const char* name, int count, int* values) const {
    const Property* prop = nullptr;
    OfxStatus st = findTyped(name, PropType::Int, &prop);
    if (st != kOfxStatOK) return st;
    if (!countInRange(*prop, count)) return kOfxStatErrBadIndex;
    if (values == nullptr && count > 0) return kOfxStatErrValue;
    for (int k = 0; k < count; ++k) values[k] = prop->values[static_cast<size_t>(k)].i;
    return kOfxStatOK;
}

OfxStatus PropertySet::getDoubleN(const char* name, int count, double* values) const {
    const Property* prop = nullptr;
    OfxStatus st = findTyped(name, PropType::Double, &prop);
    if (st != kOfxStatOK) return st;
    if (!countInRange(*prop, count)) return kOfxStatErrBadIndex;
    if (values == nullptr && count > 0) return kOfxStatErrValue;
    for (int k = 0; k < count; ++k) values[k] = prop->values[static_cast<size_t>(k)].d;
    return kOfxStatOK;
}

OfxStatus PropertySet::getStringN(const char* name, int count, char** values) const {
    const Property* prop = nullptr;
    OfxStatus st = findTyped(name, PropType::String, &prop);
    if (st != kOfxStatOK) return st;
    if (!countInRange(*prop, count)) return kOfxStatErrBadIndex;
    if (values == nullptr && count > 0) return kOfxStatErrValue;
    // These pointers refer to the stored strings, so they have the same lifetime as the one from
    // getString.
    for (int k = 0; k < count; ++k) values[k] = const_cast<char*>(prop->values[static_cast<size_t>(k)].s.c_str());
    return kOfxStatOK;
}

OfxStatus PropertySet::getPointerN(const char* name, int count, void** values) const {
    const Property* prop = nullptr;
    OfxStatus st = findTyped(name, PropType::Pointer, &prop);
    if (st != kOfxStatOK) return st;
    if (!countInRange(*prop, count)) return kOfxStatErrBadIndex;
    if (values == nullptr && count > 0) return kOfxStatErrValue;
    for (int k = 0; k < count; ++k) values[k] = prop->values[static_cast<size_t>(k)].p;
    return kOfxStatOK;
}

// Restores the values given to define. An entry created by a write has no defaults, so reset
// leaves it present but empty.
OfxStatus PropertySet::reset(const char* name) {
    if (name == nullptr) return kOfxStatErrUnknown;
    auto it = props_.find(name);
    if (it == props_.end()) return kOfxStatErrUnknown;
    it->second.values = it->second.defaults;
    return kOfxStatOK;
}

// Reports how many values are stored now, not the declared limit: a property of dimension 4 that
// holds one value reports 1.
OfxStatus PropertySet::getDimension(const char* name, int* count) const {
    if (name == nullptr) return kOfxStatErrUnknown;
    const Property* prop = find(name);
    if (prop == nullptr) return kOfxStatErrUnknown;
    if (count == nullptr) return kOfxStatErrValue;
    *count = static_cast<int>(prop->values.size());
    return kOfxStatOK;
}

bool PropertySet::has(const std::string& name) const { return find(name) != nullptr; }

// Gives -1 for a missing property, to tell it from one that exists but is empty.
int PropertySet::size(const std::string& name) const {
    const Property* prop = find(name);
    return prop == nullptr ? -1 : static_cast<int>(prop->values.size());
}

// A missing property also reports Int, so check has first where the difference matters.
PropType PropertySet::type(const std::string& name) const {
    const Property* prop = find(name);
    return prop == nullptr ? PropType::Int : prop->type;
}

// The fallback covers a missing name, a wrong type and an index out of range alike.
int PropertySet::intAt(const std::string& name, int index, int fallback) const {
    int v = fallback;
    return getInt(name.c_str(), index, &v) == kOfxStatOK ? v : fallback;
}

double PropertySet::doubleAt(const std::string& name, int index, double fallback) const {
    double v = fallback;
    return getDouble(name.c_str(), index, &v) == kOfxStatOK ? v : fallback;
}

// Returns a copy, so the result outlives later changes to the property, unlike the pointer from
// getString.
std::string PropertySet::stringAt(const std::string& name, int index, const std::string& fallback) const {
    char* v = nullptr;
    return getString(name.c_str(), index, &v) == kOfxStatOK && v != nullptr ? std::string(v) : fallback;
}

// Null can mean either a failed lookup or a stored null pointer.
void* PropertySet::pointerAt(const std::string& name, int index) const {
    void* v = nullptr;
    return getPointer(name.c_str(), index, &v) == kOfxStatOK ? v : nullptr;
}

// An empty result can mean missing, of another type, or truly empty.
std::vector<int> PropertySet::ints(const std::string& name) const {
    std::vector<int> out;
    const Property* prop = find(name);
    if (prop != nullptr && prop->type == PropType::Int)
        for (const Value& v : prop->values) out.push_back(v.i);
    return out;
}

std::vector<double> PropertySet::doubles(const std::string& name) const {
    std::vector<double> out;
    const Property* prop = find(name);
    if (prop != nullptr && prop->type == PropType::Double)
        for (const Value& v : prop->values) out.push_back(v.d);
    return out;
}

std::vector<std::string> PropertySet::strings(const std::string& name) const {
    std::vector<std::string> out;
    const Property* prop = find(name);
    if (prop != nullptr && prop->type == PropType::String)
        for (const Value& v : prop->values) out.push_back(v.s);
    return out;
}

std::vector<std::string> PropertySet::names() const {
    std::vector<std::string> out;
    for (const auto& entry : props_) out.push_back(entry.first);
    return out;
}

// Searches the log of successful writes, so it stays true even after the property has been reset
// or removed.
bool PropertySet::wasWritten(const std::string& name) const {
    for (const PropertyWrite& w : writes_)
        if (w.name == name) return true;
    return false;
}

}  // namespace ofxhost

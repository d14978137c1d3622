// Property sets of the test host: typed, multi-dimensional values addressed by name, with the
// status codes of the property suite. A set's address is its OfxPropertySetHandle.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ofxCore.h"

namespace ofxhost {

// One lock for all host-side state: suites may be called from several host threads.
std::recursive_mutex& hostMutex();

enum class PropType { Int, Double, String, Pointer };

// One successful write made through the property suite (index -1 for the N forms).
struct PropertyWrite {
    std::string name;
    int index;
};

class PropertySet {
public:
    // acceptsNew: a write to a property that the set does not hold creates it (as instance sets
    // do for custom properties); otherwise such a write gets kOfxStatErrUnknown.
    explicit PropertySet(bool acceptsNew = false);
    ~PropertySet();
    PropertySet(const PropertySet&) = delete;
    PropertySet& operator=(const PropertySet&) = delete;

    // The live set behind a handle, or null for a handle that is not a live set.
    static PropertySet* fromHandle(OfxPropertySetHandle handle);
    OfxPropertySetHandle handle() const;

    // Host-side definitions: these fix a property's type, its dimension (0 = variable) and the
    // values a reset returns to. They are not logged as writes.
    void defineInt(const std::string& name, const std::vector<int>& values, int dimension = -1);
    void defineDouble(const std::string& name, const std::vector<double>& values, int dimension = -1);
    void defineString(const std::string& name, const std::vector<std::string>& values, int dimension = -1);
    void definePointer(const std::string& name, const std::vector<void*>& values, int dimension = -1);
    void remove(const std::string& name);
    // Copies every property (definitions and values), not the write log.
    void copyFrom(const PropertySet& other);
    void setAcceptsNew(bool acceptsNew);

    // The property suite's operations, with its status codes.
    OfxStatus setInt(const char* name, int index, int value);
    OfxStatus setDouble(const char* name, int index, double value);
    OfxStatus setString(const char* name, int index, const char* value);
    OfxStatus setPointer(const char* name, int index, void* value);
    OfxStatus setIntN(const char* name, int count, const int* values);
    OfxStatus setDoubleN(const char* name, int count, const double* values);
    OfxStatus setStringN(const char* name, int count, const char* const* values);
    OfxStatus setPointerN(const char* name, int count, void* const* values);
    OfxStatus getInt(const char* name, int index, int* value) const;
    OfxStatus getDouble(const char* name, int index, double* value) const;
    OfxStatus getString(const char* name, int index, char** value) const;
    OfxStatus getPointer(const char* name, int index, void** value) const;
    OfxStatus getIntN(const char* name, int count, int* values) const;
    OfxStatus getDoubleN(const char* name, int count, double* values) const;
    OfxStatus getStringN(const char* name, int count, char** values) const;
    OfxStatus getPointerN(const char* name, int count, void** values) const;
    OfxStatus reset(const char* name);
    OfxStatus getDimension(const char* name, int* count) const;

    // Reads for tests and tools; a missing property or index gives the fallback.
    bool has(const std::string& name) const;
    int size(const std::string& name) const;  // -1 when absent
    PropType type(const std::string& name) const;
    int intAt(const std::string& name, int index = 0, int fallback = 0) const;
    double doubleAt(const std::string& name, int index = 0, double fallback = 0.0) const;
    std::string stringAt(const std::string& name, int index = 0, const std::string& fallback = "") const;
    void* pointerAt(const std::string& name, int index = 0) const;
    std::vector<int> ints(const std::string& name) const;
    std::vector<double> doubles(const std::string& name) const;
    std::vector<std::string> strings(const std::string& name) const;
    std::vector<std::string> names() const;

    // Writes made through the property suite, in call order: lets tests tell what a plug-in set
    // from what the host defined.
    const std::vector<PropertyWrite>& writes() const { return writes_; }
    bool wasWritten(const std::string& name) const;
    void clearWrites() { writes_.clear(); }

private:
    struct Value {
        int i = 0;
        double d = 0.0;
        std::string s;
        void* p = nullptr;
    };
    struct Property {
        PropType type = PropType::Int;
        int dimension = 0;  // 0 = variable
        // deque: appending keeps earlier strings where propGetString pointed.
        std::deque<Value> values;
        std::deque<Value> defaults;
    };

    void define(const std::string& name, PropType type, std::deque<Value> values, int dimension);
    OfxStatus writeOne(const char* name, int index, PropType type, const Value& value);
    OfxStatus writeMany(const char* name, int count, PropType type, const std::vector<Value>& values);
    OfxStatus findTyped(const char* name, PropType type, const Property** out) const;
    const Property* find(const std::string& name) const;

    std::map<std::string, Property> props_;
    bool acceptsNew_;
    std::vector<PropertyWrite> writes_;
};

}  // namespace ofxhost

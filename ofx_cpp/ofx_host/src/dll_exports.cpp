/*
 * Lists the exports of a PE file by parsing its bytes, so no code of the DLL runs. The whole file
 * is read into memory, then followed from the DOS header to the PE headers, the section table and
 * the export directory. The export tables hold addresses relative to the loaded image, so the
 * section list must be built before rvaToOffset can turn them into file offsets. Header and table
 * reads go through the bounds-checked read16 and read32, and a failed step ends in fail, which
 * sets the message and gives false.
 */
#include <cstdint>
#include <fstream>
#include <iterator>

#include "ofx_host/ofx_host.h"

namespace ofxhost {

namespace {

// Little-endian reads from the file image; false past its end.
bool read16(const std::vector<unsigned char>& f, size_t at, uint32_t* v) {
    if (at + 2 > f.size()) return false;
    *v = uint32_t(f[at]) | uint32_t(f[at + 1]) << 8;
    return true;
}

bool read32(const std::vector<unsigned char>& f, size_t at, uint32_t* v) {
    if (at + 4 > f.size()) return false;
    *v = uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
    return true;
}

struct Section {
    uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

// Takes the larger of the two sizes because a section can be padded in the file or extended in
// memory. With virtualAddress 0x2000 and rawOffset 0x600, rva 0x2010 gives 0x610. The result may
// lie past the end of the file, so callers still check it when reading.
bool rvaToOffset(const std::vector<Section>& sections, uint32_t rva, size_t* offset) {
    for (const Section& s : sections) {
        const uint32_t size = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
        // The first test keeps the unsigned subtraction from wrapping, and comparing the
        // difference avoids overflow in address plus size.
        if (rva >= s.virtualAddress && rva - s.virtualAddress < size) {
            *offset = size_t(s.rawOffset) + (rva - s.virtualAddress);
            return true;
        }
    }
    return false;
}

bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

}  // namespace

bool readDllExports(const std::string& path, std::vector<DllExport>* exports, std::string* error) {
    // The list counts only when the result is true: a failure in the last loop leaves the entries
    // added so far.
    exports->clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, "cannot open " + path);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    uint32_t peOffset = 0, signature = 0, sectionCount = 0, optionalSize = 0, magic = 0;
    // The size test comes first so that f[0] and f[1] exist. The field at 0x3C gives the position
    // of the PE signature.
    if (f.size() < 64 || f[0] != 'M' || f[1] != 'Z' || !read32(f, 0x3C, &peOffset) || !read32(f, peOffset, &signature) ||
        signature != 0x00004550)
        return fail(error, "not a PE file");
    // Skips the 4 signature bytes, then the 20-byte COFF header.
    const size_t coff = size_t(peOffset) + 4;
    const size_t optional = coff + 20;
    // magic selects the layout: 0x20B is PE32+, with 112 bytes before the data directories; PE32
    // has 96.
    if (!read16(f, coff + 2, &sectionCount) || !read16(f, coff + 16, &optionalSize) || !read16(f, optional, &magic))
        return fail(error, "truncated PE header");
    // The export table is the first data directory.
    const size_t directories = optional + (magic == 0x20B ? 112 : 96);
    uint32_t exportRva = 0, exportSize = 0;
    if (!read32(f, directories, &exportRva) || !read32(f, directories + 4, &exportSize))
        return fail(error, "truncated optional header");

    std::vector<Section> sections;
    // The optional header's length varies, so its stated size locates the section table, whose
    // entries take 40 bytes each.
    const size_t table = optional + optionalSize;
    for (uint32_t k = 0; k < sectionCount; ++k) {
        Section s{};
        const size_t at = table + size_t(k) * 40;
        if (!read32(f, at + 8, &s.virtualSize) || !read32(f, at + 12, &s.virtualAddress) ||
            !read32(f, at + 16, &s.rawSize) || !read32(f, at + 20, &s.rawOffset))
            return fail(error, "truncated section table");
        sections.push_back(s);
    }
    if (exportRva == 0) return true;  // no exports at all

    size_t dir = 0;
    uint32_t base = 0, functionCount = 0, nameCount = 0, functionsRva = 0, namesRva = 0, ordinalsRva = 0;
    if (!rvaToOffset(sections, exportRva, &dir) || !read32(f, dir + 16, &base) || !read32(f, dir + 20, &functionCount) ||
        !read32(f, dir + 24, &nameCount) || !read32(f, dir + 28, &functionsRva) || !read32(f, dir + 32, &namesRva) ||
        !read32(f, dir + 36, &ordinalsRva))
        return fail(error, "unreadable export directory");
    size_t functions = 0, names = 0, ordinals = 0;
    // A DLL that exports by ordinal only has no names, so those two tables are resolved only when
    // nameCount is above zero.
    if (!rvaToOffset(sections, functionsRva, &functions) ||
        (nameCount > 0 && (!rvaToOffset(sections, namesRva, &names) || !rvaToOffset(sections, ordinalsRva, &ordinals))))
        return fail(error, "unreadable export tables");
    // Checked before the vector is sized, so a corrupt count can't cause a huge allocation.
    if (functionCount > 65536 || nameCount > functionCount) return fail(error, "implausible export counts");

    std::vector<std::string> nameOf(functionCount);
    // The name and ordinal tables run in parallel. The ordinal table holds an index into the
    // function table, without base: with base 5, index 2 is ordinal 7.
    for (uint32_t k = 0; k < nameCount; ++k) {
        uint32_t nameRva = 0, index = 0;
        size_t at = 0;
        if (!read32(f, names + size_t(k) * 4, &nameRva) || !read16(f, ordinals + size_t(k) * 2, &index) ||
            !rvaToOffset(sections, nameRva, &at) || index >= functionCount)
            return fail(error, "unreadable export name");
        std::string name;
        while (at < f.size() && f[at] != 0) name += static_cast<char>(f[at++]);
        nameOf[index] = name;
    }
    for (uint32_t k = 0; k < functionCount; ++k) {
        uint32_t rva = 0;
        if (!read32(f, functions + size_t(k) * 4, &rva)) return fail(error, "unreadable export address");
        // A zero address marks an unused slot. Skipping it doesn't shift the others: with base 1
        // and the middle of three slots empty, the ordinals are 1 and 3. Slots without a name keep
        // an empty string.
        if (rva != 0) exports->push_back({base + k, nameOf[k]});
    }
    return true;
}

}  // namespace ofxhost

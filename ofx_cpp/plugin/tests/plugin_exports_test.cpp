// The plug-in binary as a host first meets it: its export table, the two exported functions,
// the plug-in record, and the main entry before any host has been set.

#include <windows.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ofxCore.h"
#include "ofxImageEffect.h"
#include "plugin_paths.h"

namespace {

// Loads the plug-in afresh for one test, so its process-wide values start from scratch.
class LoadedPlugin {
public:
    // A failed load leaves module_ null, so every test asserts get() before it touches the handle.
    LoadedPlugin() : module_(LoadLibraryW(pluginBinaryPath().c_str())) {}
    // Dropping the module unmaps its code and data, so function pointers and records taken from it
    // must not outlive this object.
    ~LoadedPlugin() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    HMODULE get() const { return module_; }
    template <typename T>
    T function(const char* name) const {
        // The step through void* avoids compiler warnings about casting between unrelated function
        // types. An unknown name gives null, which the callers can test.
        return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }

private:
    HMODULE module_;
};

using GetNumberOfPlugins = int (*)();
using GetPlugin = OfxPlugin* (*)(int);

TEST(PluginExports, ExactlyTheTwoEntryPointsByNameWithOrdinalsOneAndTwo) {
    LoadedPlugin plugin;
    ASSERT_NE(plugin.get(), nullptr) << "cannot load the plug-in binary";
    // A module handle is the address at which the image is mapped, so every relative address in
    // the headers can be added to it directly.
    const auto* base = reinterpret_cast<const unsigned char*>(plugin.get());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    // The 32-bit optional header puts its data directories at another offset, so the format must
    // be known before the export entry is read.
    ASSERT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(dir.VirtualAddress, 0u);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);

    EXPECT_EQ(exports->NumberOfFunctions, 2u);  // nothing exported by ordinal only
    ASSERT_EQ(exports->NumberOfNames, 2u);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    // ordinals[i] belongs to names[i] and is an index into the function table; adding Base gives
    // the public ordinal. With a Base of 1, indexes 0 and 1 become 1 and 2.
    const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
    std::vector<std::pair<std::string, DWORD>> found;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        found.emplace_back(reinterpret_cast<const char*>(base + names[i]), exports->Base + ordinals[i]);
    const std::vector<std::pair<std::string, DWORD>> expected = {{"OfxGetNumberOfPlugins", 1}, {"OfxGetPlugin", 2}};
    // Linkers sort the name table, so comparing in order is stable: "OfxGetN..." comes before
    // "OfxGetP...".
    EXPECT_EQ(found, expected);
    // Checked for null first, because two failed lookups would compare equal on the next line.
    EXPECT_NE(GetProcAddress(plugin.get(), MAKEINTRESOURCEA(1)), nullptr);
    EXPECT_EQ(GetProcAddress(plugin.get(), MAKEINTRESOURCEA(1)),
              GetProcAddress(plugin.get(), "OfxGetNumberOfPlugins"));
    EXPECT_EQ(GetProcAddress(plugin.get(), MAKEINTRESOURCEA(2)), GetProcAddress(plugin.get(), "OfxGetPlugin"));
}

TEST(PluginExports, OneEffectWithItsRecord) {
    LoadedPlugin plugin;
    ASSERT_NE(plugin.get(), nullptr);
    auto count = plugin.function<GetNumberOfPlugins>("OfxGetNumberOfPlugins");
    auto get = plugin.function<GetPlugin>("OfxGetPlugin");
    ASSERT_NE(count, nullptr);
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(count(), 1);

    const OfxPlugin* record = get(0);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->pluginApi, "OfxImageEffectPluginAPI");
    EXPECT_EQ(record->apiVersion, 1);
    const std::string id = record->pluginIdentifier;
    // Guards the subtractions below: with fewer than four characters the unsigned size() - 4 would
    // wrap around.
    ASSERT_GT(id.size(), 4u);
    EXPECT_EQ(id.substr(id.size() - 4), ".ofx");
    // The first dot must come before the one of the suffix. "a.ofx" has its first dot at 1, which
    // is 5 - 4, and fails; "com.x.ofx" has it at 3, not 5, and passes.
    EXPECT_NE(id.find('.'), id.size() - 4) << "reverse-domain identifier expected: " << id;
    EXPECT_EQ(record->pluginVersionMajor, 1u);
    EXPECT_EQ(record->pluginVersionMinor, 0u);
    EXPECT_NE(record->setHost, nullptr);
    EXPECT_NE(record->mainEntry, nullptr);
    EXPECT_EQ(get(0), record) << "one static record";

    // Just past the end, negative, and both extremes of int. The smallest is written as a
    // subtraction because 2147483648 does not fit an int literal.
    for (int nth : {1, 2, -1, -2147483647 - 1, 2147483647}) EXPECT_EQ(get(nth), nullptr) << nth;
}

TEST(PluginExports, LoadWithoutHostAndUnknownActions) {
    LoadedPlugin plugin;
    ASSERT_NE(plugin.get(), nullptr);
    const OfxPlugin* record = plugin.function<GetPlugin>("OfxGetPlugin")(0);
    ASSERT_NE(record, nullptr);

    // setHost has not been called on this fresh load, so the load action has no host to take
    // suites from and must say so through its status.
    EXPECT_EQ(record->mainEntry(kOfxActionLoad, nullptr, nullptr, nullptr), kOfxStatErrMissingHostFeature);

    // Compared whole and case-sensitively; none of these reaches a suite.
    for (const char* action : {"OfxActionload", "OfxActionLoad ", " OfxActionLoad", "OFXACTIONUNLOAD",
                               "OfxImageEffectActionRender2", "", "OfxImageEffectActionGetRegionOfDefinition",
                               "OfxImageEffectActionGetClipPreferences", "OfxImageEffectActionIsIdentity",
                               "OfxActionBeginInstanceChanged", "OfxActionEndInstanceChanged"})
        EXPECT_EQ(record->mainEntry(action, nullptr, nullptr, nullptr), kOfxStatReplyDefault) << "'" << action << "'";
}

}  // namespace

// The version resource of the shipped Windows files, read back as Windows reads
// it (GetFileVersionInfoW, VerQueryValueW): file and product version, product
// name and the name each file is shipped under.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "support/util/wq_platform.h"

namespace {

// Loads the version resource of each shipped DLL and program and compares it with the version
// macros the tests are built with. version_of fills block with the raw resource, copies the fixed
// part out of it and sets found as its last step. text() looks strings up in that same block, so
// the test asserts found before it asks for one.
struct Version_Info {
    bool found = false;
    VS_FIXEDFILEINFO fixed{};
    std::vector<unsigned char> block;

    // A string of the US English, Unicode table; empty when it has none.
    std::string text(const char *name) const {
        const std::u16string key = wq_utf8_to_utf16((std::string("\\StringFileInfo\\040904B0\\") + name).c_str());
        void *value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), reinterpret_cast<const wchar_t *>(key.c_str()), &value, &length) ||
            length == 0)
            return std::string();
        // For strings the length counts characters with the closing NUL, so "1.2" reports 4; the
        // check for 0 above keeps the subtraction from wrapping.
        const std::u16string wide(static_cast<const char16_t *>(value), length - 1);
        return wq_utf16_to_utf8(wide.c_str());
    }
};

Version_Info version_of(const std::string &file) {
    Version_Info v;
    const std::u16string path = wq_utf8_to_utf16(file.c_str());
    const wchar_t *w = reinterpret_cast<const wchar_t *>(path.c_str());
    const DWORD size = GetFileVersionInfoSizeW(w, nullptr);
    // This and the later early returns leave found false, so the caller sees one kind of failure.
    if (size == 0) return v;
    v.block.resize(size);
    if (!GetFileVersionInfoW(w, 0, size, v.block.data())) return v;
    void *fixed = nullptr;
    UINT length = 0;
    // The root block is the fixed structure, and its length is in bytes, not characters.
    if (!VerQueryValueW(v.block.data(), L"\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO)) return v;
    v.fixed = *static_cast<const VS_FIXEDFILEINFO *>(fixed);
    v.found = true;
    return v;
}

TEST(WindowsFiles, CarryTheirVersionResource) {
    const struct {
        const char *file;
        DWORD type;
    } files[] = {
        {"orb_conf_wqcache.dll", VFT_DLL},
        {"orb_conf_wqutilc.dll", VFT_DLL},
        {"wqcache.exe", VFT_APP},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.file);
        const Version_Info v = version_of(std::string(WQ_TEST_BIN_DIR) + "/" + f.file);
        ASSERT_TRUE(v.found);
        EXPECT_EQ(v.fixed.dwSignature, 0xFEEF04BDu);
        // MAKELONG takes the low word first, so the major number lands in the high word: 2.5 gives
        // 0x00020005.
        EXPECT_EQ(v.fixed.dwFileVersionMS, (DWORD)MAKELONG(WQ_VERSION_MINOR, WQ_VERSION_MAJOR));
        // The patch fills the high word and the fourth part is 0: patch 3 gives 0x00030000.
        EXPECT_EQ(v.fixed.dwFileVersionLS, (DWORD)MAKELONG(0, WQ_VERSION_PATCH));
        EXPECT_EQ(v.fixed.dwProductVersionMS, v.fixed.dwFileVersionMS);
        EXPECT_EQ(v.fixed.dwProductVersionLS, v.fixed.dwFileVersionLS);
        EXPECT_EQ(v.fixed.dwFileType, f.type);
        EXPECT_EQ(v.text("FileVersion"), WQ_VERSION);
        EXPECT_EQ(v.text("ProductVersion"), WQ_VERSION);
        EXPECT_EQ(v.text("ProductName"), "orb_conf_wqcache");
        // Differs for each file, so a resource built into the wrong one is noticed.
        EXPECT_EQ(v.text("OriginalFilename"), f.file);
        EXPECT_FALSE(v.text("FileDescription").empty());
    }
}

} // namespace

// The version block, the icon group and the manifest as Windows reads them
// from this test's own executable, which carries the same resource object as
// the program.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/build_config.hpp"

namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

// The resource types by number: the RT_ names follow windows.h's ANSI or wide
// choice.
const LPCWSTR icon_type = MAKEINTRESOURCEW(3), icon_group_type = MAKEINTRESOURCEW(14),
              version_type = MAKEINTRESOURCEW(16), manifest_type = MAKEINTRESOURCEW(24);

std::wstring widen(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

std::wstring own_path() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

std::string_view resource(WORD id, LPCWSTR type) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    if (loaded == nullptr) return {};
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(nullptr, found)};
}

unsigned little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    unsigned value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

unsigned big_endian(std::string_view bytes, std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

BOOL CALLBACK collect_name(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
    reinterpret_cast<std::vector<ULONG_PTR>*>(names)->push_back(reinterpret_cast<ULONG_PTR>(name));
    return TRUE;
}

BOOL CALLBACK collect_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR languages) {
    reinterpret_cast<std::vector<WORD>*>(languages)->push_back(language);
    return TRUE;
}

std::vector<WORD> languages_of(LPCWSTR type, WORD id) {
    std::vector<WORD> languages;
    EnumResourceLanguagesW(nullptr, type, MAKEINTRESOURCEW(id), collect_language, reinterpret_cast<LONG_PTR>(&languages));
    return languages;
}

TEST(ExecutableResources, VersionBlockCarriesTheBuildVersionAndTheNames) {
    EXPECT_THAT(languages_of(version_type, 1), ElementsAre(0x0409));  // US English

    const std::wstring path = own_path();
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    ASSERT_NE(size, 0u) << "no version block, error " << GetLastError();
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto& fixed = *static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    const std::vector<unsigned> build_version{zelvo::build::version_major, zelvo::build::version_minor,
                                              zelvo::build::version_patch, 0};
    EXPECT_EQ(build_version, (std::vector<unsigned>{1, 6, 5, 0}));
    EXPECT_EQ((std::vector<unsigned>{HIWORD(fixed.dwFileVersionMS), LOWORD(fixed.dwFileVersionMS),
                                     HIWORD(fixed.dwFileVersionLS), LOWORD(fixed.dwFileVersionLS)}),
              build_version);
    EXPECT_EQ((std::vector<unsigned>{HIWORD(fixed.dwProductVersionMS), LOWORD(fixed.dwProductVersionMS),
                                     HIWORD(fixed.dwProductVersionLS), LOWORD(fixed.dwProductVersionLS)}),
              build_version);

    // One translation: US English in Unicode.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 4u);
    const auto* translation = static_cast<const WORD*>(value);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);

    const std::wstring version = widen(zelvo::build::version);
    const struct {
        const wchar_t* name;
        std::wstring text;
    } strings[] = {
        {L"CompanyName", L"Zelvo Audio"}, {L"FileDescription", L"Zelvo Dock"}, {L"FileVersion", version},
        {L"ProductName", L"Zelvo Dock"},  {L"ProductVersion", version},
    };
    for (const auto& string : strings) {
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + string.name;
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), &value, &length)) << testing::PrintToString(query);
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), string.text) << testing::PrintToString(query);
    }
}

// The group lists its images in this order, each a 32-bit image whose
// RT_ICON resource is an 8-bit RGBA PNG of that size.
TEST(ExecutableResources, IconGroupHoldsSixPngImagesInOrder) {
    const std::string_view group = resource(32512, icon_group_type);
    const unsigned sizes[] = {32, 16, 24, 48, 64, 256};
    constexpr std::size_t header = 6, entry_size = 14;
    ASSERT_EQ(group.size(), header + std::size(sizes) * entry_size);
    EXPECT_EQ(little_endian(group, 0, 2), 0u);  // reserved
    EXPECT_EQ(little_endian(group, 2, 2), 1u);  // icons, not cursors
    EXPECT_EQ(little_endian(group, 4, 2), std::size(sizes));

    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(testing::Message() << "image " << i << ", " << sizes[i] << " pixels");
        const std::size_t at = header + i * entry_size;
        EXPECT_EQ(little_endian(group, at, 1), sizes[i] % 256);  // 0 stands for 256
        EXPECT_EQ(little_endian(group, at + 1, 1), sizes[i] % 256);
        EXPECT_EQ(little_endian(group, at + 2, 1), 0u);  // no palette
        EXPECT_EQ(little_endian(group, at + 4, 2), 1u);  // planes
        EXPECT_EQ(little_endian(group, at + 6, 2), 32u);
        const std::string_view image = resource(static_cast<WORD>(little_endian(group, at + 12, 2)), icon_type);
        ASSERT_EQ(image.size(), little_endian(group, at + 8, 4));
        ASSERT_GE(image.size(), 33u);
        EXPECT_EQ(image.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(big_endian(image, 8), 13u);
        EXPECT_EQ(image.substr(12, 4), "IHDR");
        EXPECT_EQ(big_endian(image, 16), sizes[i]);
        EXPECT_EQ(big_endian(image, 20), sizes[i]);
        EXPECT_EQ(little_endian(image, 24, 1), 8u);  // bits per channel
        EXPECT_EQ(little_endian(image, 25, 1), 6u);  // RGBA
    }

    // The system picks the matching image and can draw from it.
    std::string directory(group);
    const int id = LookupIconIdFromDirectoryEx(reinterpret_cast<PBYTE>(directory.data()), TRUE, 48, 48, LR_DEFAULTCOLOR);
    EXPECT_EQ(id, 4);
    HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512), IMAGE_ICON, 48, 48, 0));
    EXPECT_NE(icon, nullptr) << "error " << GetLastError();
    if (icon != nullptr) DestroyIcon(icon);
}

// Every element of the document as "path", and every attribute and text as
// "path name=value".
void flatten(const boost::property_tree::ptree& tree, const std::string& path, std::vector<std::string>& out) {
    for (const auto& [name, child] : tree) {
        if (name == "<xmlattr>") {
            for (const auto& [attribute, value] : child) out.push_back(path + " " + attribute + "=" + value.data());
            continue;
        }
        const std::string child_path = path.empty() ? name : path + "/" + name;
        out.push_back(child_path);
        if (child.data().find_first_not_of(" \t\r\n") != std::string::npos) {
            out.push_back(child_path + " text=" + child.data());
        }
        flatten(child, child_path, out);
    }
}

TEST(ExecutableResources, ManifestIsOnlyTheCommonControlsDependency) {
    // Exactly one manifest (the toolchain adds none of its own), the one
    // that Windows reads when it starts the program.
    std::vector<ULONG_PTR> names;
    EnumResourceNamesW(nullptr, manifest_type, collect_name, reinterpret_cast<LONG_PTR>(&names));
    EXPECT_THAT(names, ElementsAre(1u));
    EXPECT_EQ(languages_of(manifest_type, 1).size(), 1u);

    const std::string_view text = resource(1, manifest_type);
    ASSERT_FALSE(text.empty());
    std::istringstream stream{std::string(text)};
    boost::property_tree::ptree document;
    boost::property_tree::read_xml(stream, document, boost::property_tree::xml_parser::trim_whitespace);
    std::vector<std::string> elements;
    flatten(document, "", elements);
    const std::string identity = "assembly/dependency/dependentAssembly/assemblyIdentity";
    EXPECT_THAT(elements, UnorderedElementsAre(
                              "assembly", "assembly xmlns=urn:schemas-microsoft-com:asm.v1",
                              "assembly manifestVersion=1.0", "assembly/dependency",
                              "assembly/dependency/dependentAssembly", identity, identity + " type=win32",
                              identity + " name=Microsoft.Windows.Common-Controls", identity + " version=6.0.0.0",
                              identity + " processorArchitecture=*", identity + " publicKeyToken=6595b64144ccf1df",
                              identity + " language=*"));
}

}  // namespace

// Feeds arbitrary request paths to the serving of the embedded files: it must
// never fail; since "/index.html" exists every path is answered with one of
// the table's files, whole, with the policy exactly on pages.

#include <brotli/encode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "framework/serving.hpp"

namespace {

struct File {
    std::string_view key;
    std::string_view content;
};

constexpr std::array<File, 6> files{{
    {"/index.html", "<!doctype html><title>x</title>"},
    {"/about.html", "<p>about</p>"},
    {"/docs/index.html", "<p>docs</p>"},
    {"/assets/app.js", "export {};"},
    {"/assets/a b.png", std::string_view("\x89PNG\r\n\x1a\n....", 12)},
    {"/assets/\xC3\xA9t\xC3\xA9.css", "body{}"},
}};

std::vector<std::uint8_t> compress(std::string_view bytes) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    if (BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()) == BROTLI_FALSE) {
        std::abort();
    }
    out.resize(size);
    return out;
}

struct Table {
    Table() {
        for (const File& file : files) streams.push_back(compress(file.content));
        for (std::size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].key, streams[i]});
        assets.files = entries;
        security.content_security_policy = "default-src 'self'; img-src 'self' data:";
        security.script_hashes = {"'sha256-AAAA'"};
        security.page_script_hashes = {{"/about.html", {"'sha256-BBBB'"}}};
    }
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<framework::EmbeddedAsset> entries;
    framework::EmbeddedAssets assets;
    framework::SecurityPolicy security;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Table table;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    (void)framework::is_own_origin_url(path);

    const std::string key = framework::request_key(path);
    if (!key.starts_with('/') || !base::text::is_valid_utf8(key)) std::abort();

    const framework::ServedFile served = framework::serve_request(table.assets, table.security, path);
    if (served.status != 200) std::abort();
    const File* file = nullptr;
    for (const File& candidate : files) {
        if (candidate.key == served.key) file = &candidate;
    }
    if (file == nullptr) std::abort();
    if (framework::find_asset(table.assets, key) != nullptr && served.key != key) std::abort();
    if (std::string_view(reinterpret_cast<const char*>(served.body.data()), served.body.size()) != file->content) {
        std::abort();
    }
    if (served.content_security_policy.has_value() != served.key.ends_with(".html")) std::abort();
    if (served.media_type.empty()) std::abort();
    return 0;
}

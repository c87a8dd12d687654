#include "framework/serving.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/text.hpp"

namespace framework {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding that leaves a "%" without two hex digits as it is.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return bytes;
}

bool starts_with_bytes(std::span<const std::uint8_t> content, std::string_view signature) {
    return content.size() >= signature.size() &&
           std::equal(signature.begin(), signature.end(), content.begin(),
                      [](char s, std::uint8_t c) { return static_cast<std::uint8_t>(s) == c; });
}

struct Signature {
    std::string_view bytes;
    std::size_t offset;
    std::string_view media_type;
};

// The font signatures carry a zero byte so that a text file can never match.
constexpr std::array<Signature, 11> signatures = {{
    {std::string_view("\x89PNG\r\n\x1a\n", 8), 0, "image/png"},
    {std::string_view("\xff\xd8\xff", 3), 0, "image/jpeg"},
    {"GIF87a", 0, "image/gif"},
    {"GIF89a", 0, "image/gif"},
    {"WEBP", 8, "image/webp"},
    {std::string_view("\x00\x01\x00\x00\x00", 5), 0, "application/font-sfnt"},
    {std::string_view("OTTO\x00", 5), 0, "application/font-sfnt"},
    {std::string_view("true\x00", 5), 0, "application/font-sfnt"},
    {std::string_view("ttcf\x00", 5), 0, "application/font-sfnt"},
    {"wOFF", 0, "font/woff"},
    {"wOF2", 0, "font/woff2"},
}};

struct Extension {
    std::string_view suffix;
    std::string_view media_type;
};

constexpr std::array<Extension, 19> extensions = {{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".ttf", "application/font-sfnt"},
    {".otf", "application/font-sfnt"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain"},
}};

std::string_view trim_blanks(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> split_sources(std::string_view directive) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < directive.size()) {
        auto start = directive.find_first_not_of(" \t", i);
        if (start == std::string_view::npos) break;
        auto end = directive.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = directive.size();
        words.emplace_back(directive.substr(start, end - start));
        i = end;
    }
    return words;
}

}  // namespace

bool is_own_origin_url(std::string_view url) {
    if (!url.starts_with(own_origin)) {
        return false;
    }
    auto rest = url.substr(own_origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string request_key(std::string_view request_path) {
    if (request_path.ends_with('/')) {
        request_path.remove_suffix(1);
    }
    std::string path = base::text::from_utf8_lossy(percent_decode(request_path));
    if (path.empty()) {
        return "/index.html";
    }
    if (path.front() == '/') {
        path.erase(0, 1);
    }
    return "/" + path;
}

const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view key) {
    auto found = std::ranges::find(assets.files, key, &EmbeddedAsset::key);
    return found == assets.files.end() ? nullptr : &*found;
}

const EmbeddedAsset* resolve_asset(const EmbeddedAssets& assets, std::string_view key) {
    std::string wanted(key);
    for (const auto& candidate : {wanted, wanted + ".html", wanted + "/index.html", std::string("/index.html")}) {
        if (const auto* asset = find_asset(assets, candidate)) {
            return asset;
        }
    }
    return nullptr;
}

base::Result<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return base::fail("The Brotli decoder could not be created.");
    }
    std::vector<std::uint8_t> out;
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::array<std::uint8_t, 64 * 1024> chunk{};
    for (;;) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), chunk.data(), next_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (available_in != 0) {
                return base::fail("The Brotli stream is followed by other data.");
            }
            return out;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            return base::fail("The Brotli stream is cut off.");
        }
        if (result == BROTLI_DECODER_RESULT_ERROR) {
            return base::fail(std::string("The Brotli stream is corrupt: ") +
                              BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
        }
        // NEEDS_MORE_OUTPUT: the chunk was full; go round again.
    }
}

std::string_view media_type_of(std::string_view key, std::span<const std::uint8_t> content) {
    for (const auto& signature : signatures) {
        if (content.size() >= signature.offset &&
            starts_with_bytes(content.subspan(signature.offset), signature.bytes)) {
            // WebP is "RIFF" + length + "WEBP".
            if (signature.offset != 0 && !starts_with_bytes(content, "RIFF")) {
                continue;
            }
            return signature.media_type;
        }
    }
    std::string lower = base::text::ascii_lower(key);
    for (const auto& extension : extensions) {
        if (lower.ends_with(extension.suffix)) {
            return extension.media_type;
        }
    }
    return "application/octet-stream";
}

std::optional<std::string> policy_for(const SecurityPolicy& security, std::string_view key) {
    if (!key.ends_with(".html") || trim_blanks(security.content_security_policy).empty()) {
        return std::nullopt;
    }
    std::vector<std::string> added{"'self'"};
    added.insert(added.end(), security.script_hashes.begin(), security.script_hashes.end());
    for (const auto& page : security.page_script_hashes) {
        if (page.key == key) {
            added.insert(added.end(), page.hashes.begin(), page.hashes.end());
        }
    }

    std::vector<std::string> directives;
    bool merged = false;
    std::string_view rest = security.content_security_policy;
    while (!rest.empty()) {
        auto semicolon = rest.find(';');
        std::string_view directive = trim_blanks(rest.substr(0, semicolon));
        rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
        if (directive.empty()) {
            continue;
        }
        auto words = split_sources(directive);
        if (base::text::ascii_lower(words.front()) == "script-src" && !merged) {
            // A policy that already has its own script-src gets the sources
            // added there; a second script-src would be ignored by browsers.
            for (const auto& source : added) {
                if (std::ranges::find(words, source) == words.end()) {
                    words.push_back(source);
                }
            }
            std::string joined;
            for (const auto& word : words) {
                joined += (joined.empty() ? "" : " ") + word;
            }
            directives.push_back(std::move(joined));
            merged = true;
        } else {
            directives.emplace_back(directive);
        }
    }
    if (!merged) {
        std::string directive = "script-src";
        for (const auto& source : added) {
            directive += " " + source;
        }
        directives.push_back(std::move(directive));
    }
    std::string header;
    for (const auto& directive : directives) {
        header += (header.empty() ? "" : "; ") + directive;
    }
    return header;
}

ServedFile serve_request(const EmbeddedAssets& assets, const SecurityPolicy& security, std::string_view request_path) {
    ServedFile served;
    const EmbeddedAsset* asset = resolve_asset(assets, request_key(request_path));
    if (asset == nullptr) {
        served.status = 404;
        served.media_type = "text/plain";
        return served;
    }
    served.key = std::string(asset->key);
    auto body = brotli_decode(asset->brotli);
    if (!body) {
        served.status = 500;
        served.media_type = "text/plain";
        return served;
    }
    served.body = std::move(*body);
    served.media_type = std::string(media_type_of(served.key, served.body));
    served.content_security_policy = policy_for(security, served.key);
    return served;
}

}  // namespace framework

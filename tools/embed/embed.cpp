// zelvo-embed: turns the built front end into the table of files that the
// program serves to its window.
//
//   zelvo-embed --input <site folder> --output <folder>
//
// Every regular file below the site folder becomes one entry, keyed by its
// served path ("/index.html", "/assets/..."), stored as one complete Brotli
// stream (quality 11). The streams are concatenated into "frontend.bin",
// which "frontend_blob.S" pulls into the program with .incbin, and
// "frontend_table.cpp" holds the sorted keys, the offsets into the blob and
// the SHA-256 hashes of the page's scripts in the form the content security
// policy takes. Outputs are rewritten only when their content changes, so an
// unchanged front end relinks nothing.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
    std::string key;
    fs::path source;
    Bytes content;
    Bytes compressed;
};

[[noreturn]] void die(const std::string& message) {
    throw std::runtime_error(message);
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_if_changed(const fs::path& path, std::string_view bytes) {
    if (fs::exists(path)) {
        const Bytes old = read_file(path);
        if (std::string_view(reinterpret_cast<const char*>(old.data()), old.size()) == bytes) return;
    }
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) die("cannot write " + temporary.string());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) die("cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

Bytes compress(const Bytes& content) {
    Bytes out(BrotliEncoderMaxCompressedSize(content.size()) + 1024);
    std::size_t size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_DEFAULT_MODE, content.size(),
                              content.data(), &size, out.data()) != BROTLI_TRUE) {
        die("Brotli compression failed");
    }
    out.resize(size);

    // The program trusts every stored stream to decode to its file; prove it
    // here rather than at the first request.
    Bytes check(content.size());
    std::size_t decoded = check.size();
    if (BrotliDecoderDecompress(out.size(), out.data(), &decoded, check.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != content.size() || check != content) {
        die("Brotli stream does not decode to its file");
    }
    return out;
}

std::string sha256_source(const Bytes& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        die("SHA-256 failed");
    }
    std::string base64(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                        static_cast<int>(length));
    base64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + base64 + "'";
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The value of one attribute inside a start tag's text, if present.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    const std::string lowered = lower(tag);
    std::size_t at = 0;
    while ((at = lowered.find(name, at)) != std::string::npos) {
        const bool starts_word = at > 0 && std::isspace(static_cast<unsigned char>(lowered[at - 1]));
        std::size_t next = at + name.size();
        while (next < tag.size() && std::isspace(static_cast<unsigned char>(tag[next]))) ++next;
        if (!starts_word || next >= tag.size() || tag[next] != '=') {
            at += name.size();
            continue;
        }
        ++next;
        while (next < tag.size() && std::isspace(static_cast<unsigned char>(tag[next]))) ++next;
        if (next >= tag.size()) return std::nullopt;
        if (tag[next] == '"' || tag[next] == '\'') {
            const std::size_t end = tag.find(tag[next], next + 1);
            if (end == std::string_view::npos) return std::nullopt;
            return std::string(tag.substr(next + 1, end - next - 1));
        }
        std::size_t end = next;
        while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end])) && tag[end] != '>') ++end;
        return std::string(tag.substr(next, end - next));
    }
    return std::nullopt;
}

// The served paths of the scripts that a page loads. A page with an inline
// script cannot run under the program's policy, so it fails the build here.
std::vector<std::string> page_scripts(const Entry& page) {
    const std::string html(page.content.begin(), page.content.end());
    const std::string lowered = lower(html);
    std::vector<std::string> scripts;
    std::size_t at = 0;
    while ((at = lowered.find("<script", at)) != std::string::npos) {
        const std::size_t tag_end = lowered.find('>', at);
        if (tag_end == std::string::npos) die(page.key + ": unterminated <script> tag");
        const std::string_view tag(html.data() + at, tag_end - at);
        const std::size_t close = lowered.find("</script", tag_end);
        const std::size_t body_end = close == std::string::npos ? html.size() : close;
        const bool has_body = std::ranges::any_of(html.begin() + static_cast<std::ptrdiff_t>(tag_end) + 1,
                                                  html.begin() + static_cast<std::ptrdiff_t>(body_end),
                                                  [](unsigned char c) { return !std::isspace(c); });
        const auto src = attribute(tag, "src");
        if (!src || has_body) die(page.key + ": inline scripts are refused by the content security policy");
        std::string path = *src;
        if (path.empty() || path.find("//") != std::string::npos) die(page.key + ": script from another origin");
        if (path.front() != '/') {
            const std::size_t slash = page.key.rfind('/');
            path = page.key.substr(0, slash + 1) + path;
        }
        scripts.push_back(path);
        at = body_end;
    }
    return scripts;
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string assembler_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

constexpr std::string_view blob_symbol = "zelvo_embedded_frontend_blob";

std::string assembler_source(const fs::path& blob) {
    std::ostringstream s;
    s << "/* Generated by zelvo-embed: do not edit. */\n"
      << "    .section .rodata\n"
      << "    .global " << blob_symbol << "\n"
      << "    .type " << blob_symbol << ", @object\n"
      << "    .balign 16\n"
      << blob_symbol << ":\n"
      << "    .incbin " << assembler_string(blob.string()) << "\n"
      << "    .size " << blob_symbol << ", . - " << blob_symbol << "\n"
      << "    .byte 0\n"
      << "    .section .note.GNU-stack,\"\",@progbits\n";
    return s.str();
}

std::string table_source(const std::vector<Entry>& entries, const std::set<std::string>& hashes) {
    std::ostringstream s;
    s << "// Generated by zelvo-embed: do not edit.\n"
      << "#include <cstdint>\n"
      << "#include <span>\n"
      << "#include <string_view>\n\n"
      << "#include \"app/context.hpp\"\n\n"
      << "extern \"C\" const std::uint8_t " << blob_symbol << "[];\n\n"
      << "namespace zelvo_dock_lib::app {\n"
      << "namespace {\n\n"
      << "const framework::EmbeddedAsset files[] = {\n";
    std::size_t offset = 0;
    for (const Entry& e : entries) {
        s << "    {" << cpp_string(e.key) << ", {" << blob_symbol << " + " << offset << ", " << e.compressed.size()
          << "}},\n";
        offset += e.compressed.size();
    }
    s << "};\n\n";
    if (hashes.empty()) {
        s << "constexpr std::span<const std::string_view> script_hashes{};\n\n";
    } else {
        s << "constexpr std::string_view script_hashes[] = {\n";
        for (const std::string& hash : hashes) s << "    " << cpp_string(hash) << ",\n";
        s << "};\n\n";
    }
    s << "}  // namespace\n\n"
      << "EmbeddedFrontend embedded_frontend() {\n"
      << "    return EmbeddedFrontend{framework::EmbeddedAssets{files}, script_hashes};\n"
      << "}\n\n"
      << "}  // namespace zelvo_dock_lib::app\n";
    return s.str();
}

std::vector<Entry> collect(const fs::path& input) {
    if (!fs::is_directory(input)) die(input.string() + " is not a folder");
    std::vector<Entry> entries;
    for (const auto& item : fs::recursive_directory_iterator(input)) {
        if (!item.is_regular_file()) continue;
        const std::string relative = fs::relative(item.path(), input).generic_string();
        entries.push_back(Entry{"/" + relative, item.path(), {}, {}});
    }
    if (entries.empty()) die(input.string() + " holds no files");
    std::ranges::sort(entries, {}, &Entry::key);

    std::vector<std::future<void>> work;
    for (Entry& e : entries) {
        work.push_back(std::async(std::launch::async, [&e] {
            e.content = read_file(e.source);
            e.compressed = compress(e.content);
        }));
    }
    for (auto& w : work) w.get();
    return entries;
}

std::set<std::string> script_hashes(const std::vector<Entry>& entries) {
    std::map<std::string, const Entry*> by_key;
    for (const Entry& e : entries) by_key.emplace(e.key, &e);
    std::set<std::string> hashes;
    for (const Entry& e : entries) {
        if (!e.key.ends_with(".html")) continue;
        for (const std::string& script : page_scripts(e)) {
            const auto found = by_key.find(script);
            if (found == by_key.end()) die(e.key + " loads " + script + ", which is not part of the site");
            hashes.insert(sha256_source(found->second->content));
        }
    }
    return hashes;
}

int run(int argc, char** argv) {
    std::optional<fs::path> input;
    std::optional<fs::path> output;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--input") input = argv[i + 1];
        else if (flag == "--output") output = argv[i + 1];
        else die("unknown option " + std::string(flag));
    }
    if (!input || !output || argc % 2 == 0) die("usage: zelvo-embed --input <site folder> --output <folder>");

    const std::vector<Entry> entries = collect(*input);
    const std::set<std::string> hashes = script_hashes(entries);

    fs::create_directories(*output);
    const fs::path blob = fs::absolute(*output / "frontend.bin");
    std::string bytes;
    for (const Entry& e : entries) bytes.append(e.compressed.begin(), e.compressed.end());
    write_if_changed(blob, bytes);
    write_if_changed(*output / "frontend_blob.S", assembler_source(blob));
    write_if_changed(*output / "frontend_table.cpp", table_source(entries, hashes));

    std::size_t plain = 0;
    for (const Entry& e : entries) plain += e.content.size();
    std::cout << "zelvo-embed: " << entries.size() << " files, " << plain << " bytes, " << bytes.size()
              << " bytes stored\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "zelvo-embed: " << error.what() << "\n";
        return 1;
    }
}

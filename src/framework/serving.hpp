#pragma once
// Serving the embedded files of the own origin: the request path to the
// served key, Brotli decoding, the media type and the content security
// policy. Portable; the backend only moves bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/framework.hpp"

namespace framework {

// Whether a URL lies on the own origin ("app://localhost", then "/", "?",
// "#" or the end).
bool is_own_origin_url(std::string_view url);

// The key a request path asks for first: one final "/" dropped, percent
// decoded (ill-formed UTF-8 replaced), the empty path standing for
// "index.html", and one leading "/".
std::string request_key(std::string_view request_path);

// The entry with exactly this key, or null.
const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view key);

// The entry served for a requested key: the key itself, else the key with
// ".html", else with "/index.html", else "/index.html"; null when none exists.
const EmbeddedAsset* resolve_asset(const EmbeddedAssets& assets, std::string_view key);

// Decodes one complete Brotli stream.
base::Result<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// The media type from the content's signature where it has a known one
// (PNG, JPEG, GIF, WebP, font files), else from the key's extension.
std::string_view media_type_of(std::string_view key, std::span<const std::uint8_t> content);

// The Content-Security-Policy header for a served key: the configured policy
// with a "script-src" of 'self' and the hashes that apply to the key, for
// keys ending ".html"; nothing for other files or an empty policy.
std::optional<std::string> policy_for(const SecurityPolicy& security, std::string_view key);

struct ServedFile {
    int status = 200;  // 200, 404 (no entry) or 500 (a stream that does not decode)
    std::string key;   // the served entry's key
    std::string media_type;
    std::optional<std::string> content_security_policy;
    std::vector<std::uint8_t> body;
};

// The whole answer to one request path.
ServedFile serve_request(const EmbeddedAssets& assets, const SecurityPolicy& security, std::string_view request_path);

}  // namespace framework

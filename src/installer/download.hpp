#pragma once
// The verified download of a product's Windows installer: authorised by the
// service, streamed into a partial file in the Downloads folder while its
// size is capped and its SHA-256 digest computed, and given its final name
// only once its size and digest match the catalogue.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/async.hpp"
#include "base/result.hpp"
#include "catalog/catalog_format.hpp"
#include "installer/operation_events.hpp"

namespace zelvo_dock_lib::installer {

// Bounds both the catalogue's installer size and the bytes received.
inline constexpr std::uint64_t installer_size_limit = 536'870'912;

inline constexpr std::string_view authorise_path = "/downloads/authorise";
inline constexpr std::string_view download_path_prefix = "/downloads/";
inline constexpr std::string_view partial_suffix = ".part";

inline constexpr std::string_view invalid_size_text = "The signed catalogue contains an invalid installer size.";
inline constexpr std::string_view invalid_name_text = "The signed catalogue contains an invalid installer name.";
inline constexpr std::string_view unsafe_path_text = "Zelvo Audio returned an unsafe download path.";
inline constexpr std::string_view size_mismatch_text = "The installer size did not match the signed catalogue.";
inline constexpr std::string_view exceeded_size_text = "The installer exceeded its signed size.";
inline constexpr std::string_view incomplete_text = "The installer download was incomplete.";
inline constexpr std::string_view digest_mismatch_text = "The installer failed its SHA-256 integrity check.";

// The body of the authorisation request.
struct DownloadAuthorisationRequest {
    std::string platform;
    std::string product;
    std::uint8_t schema = 1;

    static constexpr std::string_view json_name = "DownloadAuthorisationRequest";
    static constexpr auto json_fields() {
        using base::json::field;
        return std::tuple{field("platform", &DownloadAuthorisationRequest::platform),
                          field("product", &DownloadAuthorisationRequest::product),
                          field("schema", &DownloadAuthorisationRequest::schema)};
    }
};

// Whether the catalogue's file name is one bare file name (no folder, no
// drive, not "." or ".."), as a Windows path would take it.
bool is_bare_file_name(std::string_view filename);

// The service's download path without surrounding white space, when it lies
// below "/downloads/" and holds no "..", nor a ".." segment written with a
// percent-encoded dot.
std::optional<std::string> checked_download_path(std::string_view download_path);

// 0.06 + 0.66 x received / size.
double download_progress(std::uint64_t received, std::uint64_t size);

// Downloads the release's installer of the product into the Downloads folder
// and gives the verified file's path, or one error text. Sends
// "authorising", "downloading" per piece and "verifying".
base::Task<base::Result<std::string>> download_verified_installer(OperationContext context,
                                                                  catalog::CatalogProduct product,
                                                                  catalog::PlatformRelease release);

}  // namespace zelvo_dock_lib::installer

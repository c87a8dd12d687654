// The verified installer download against the local service: every way it
// can end, the events it sends and what it leaves in the Downloads folder.

#include <sys/resource.h>

#include <cctype>
#include <csignal>
#include <functional>
#include <regex>

#include "install_support.hpp"
#include "installer/download.hpp"

namespace install_test {
namespace {

constexpr std::string_view filename = "Demo_1.0.0_Windows.exe";
constexpr std::string_view stale = "left by an earlier attempt";

// More than one piece of the client's, so that several "downloading" events
// are sent.
std::string installer_bytes() {
    std::string bytes(2 * api::stream_piece_size + 300 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + (i >> 10)) & 0xFF);
    return bytes;
}

// What a download leaves at the partial file's name, where an earlier
// attempt had left one.
enum class Partial { untouched, removed, kept, no_folder };

struct Row {
    std::string name;
    std::function<void(catalog::PlatformRelease&)> change;
    std::string items;
    std::string error;   // empty: success; a text ending in ": " is a prefix
    std::string phases;  // a pattern over the phase summary
    Partial partial;
};

class Download : public OperationTest {
protected:
    void SetUp() override {
        write_file(platform::join_path(files(), std::string(filename)), bytes_);
        service_options_ = {.files_dir = files(), .catalog_file = {}, .unknown_ca = false};
    }

    std::string target() const { return platform::join_path(downloads(), std::string(filename)); }
    std::string partial() const { return target() + ".part"; }

    catalog::CatalogProduct product() const { return catalog_product({"zelvo.demo", "Demo", std::string(filename), bytes_}); }
    catalog::PlatformRelease release() const { return product().platforms.at("windows-x64"); }

    base::Result<std::string> download(installer::OperationContext context, catalog::PlatformRelease release) {
        return run(runtime_, installer::download_verified_installer(std::move(context), product(), std::move(release)));
    }

    void check(const Row& row) {
        SCOPED_TRACE(row.name);
        recorder_.clear();
        std::error_code ignored;
        fs::remove_all(downloads(), ignored);
        if (row.partial != Partial::no_folder) write_file(partial(), stale);

        catalog::PlatformRelease changed = release();
        if (row.change) row.change(changed);
        const auto result = download(context(row.items), changed);

        if (row.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, target());
            EXPECT_EQ(read_file(target()), bytes_);
        } else {
            ASSERT_FALSE(result.has_value());
            if (row.error.ends_with(": ")) {
                EXPECT_TRUE(result.error().starts_with(row.error)) << result.error();
            } else {
                EXPECT_EQ(result.error(), row.error);
            }
            EXPECT_FALSE(fs::exists(target()));
        }
        EXPECT_TRUE(std::regex_match(recorder_.phase_summary(), std::regex(row.phases))) << recorder_.phase_summary();
        switch (row.partial) {
        case Partial::untouched: EXPECT_EQ(read_file(partial()), stale); break;
        case Partial::removed: EXPECT_FALSE(fs::exists(partial())); break;
        case Partial::kept:
            EXPECT_TRUE(fs::exists(partial()));
            EXPECT_NE(read_file(partial()), stale);
            break;
        case Partial::no_folder: EXPECT_FALSE(fs::exists(downloads())); break;
        }
    }

    const std::string bytes_ = installer_bytes();
};

catalog::PlatformRelease& with_size(catalog::PlatformRelease& r, std::uint64_t size) {
    r.size = size;
    return r;
}

std::string path_item(std::string_view path) { return "authorise.path=" + fake_service::encode(path); }

const std::string complete = "authorising downloading\\+ verifying";
const std::string cut_short = "authorising( downloading\\+)?";

TEST_F(Download, EveryOutcomeWithItsEventsAndPartialFile) {
    const std::string good_path = "/downloads/zelvo.demo/" + std::string(filename);
    const std::vector<Row> rows{
        {"complete", {}, "", "", complete, Partial::removed},
        {"size 0", [](auto& r) { with_size(r, 0); }, "", std::string(installer::invalid_size_text), "", Partial::untouched},
        {"size above the limit", [](auto& r) { with_size(r, 536'870'913); }, "",
         std::string(installer::invalid_size_text), "", Partial::untouched},
        {"size at the limit", [](auto& r) { with_size(r, 536'870'912); }, "",
         std::string(installer::size_mismatch_text), "authorising", Partial::removed},
        {"authorisation refused", {}, "authorise.status=403,authorise.body=" +
                                          fake_service::encode(R"({"error":{"code":"forbidden","message":"No."}})"),
         "forbidden: No.", "authorising", Partial::removed},
        {"authorisation rate limited", {}, "authorise.status=429",
         "rate_limited: Please wait a few seconds before trying again.", "authorising", Partial::removed},
        {"authorisation without token", {}, "authorise.body=" + fake_service::encode(R"({"downloadPath":"/downloads/x"})"),
         "Zelvo Audio returned an invalid response: ", "authorising", Partial::removed},
        {"path with blanks around it", {}, path_item(" \t" + good_path + " \r\n"), "", complete, Partial::removed},
        {"path below /download/", {}, path_item("/download/zelvo.demo/" + std::string(filename)),
         std::string(installer::unsafe_path_text), "authorising", Partial::removed},
        {"path leaving the folder", {}, path_item("/downloads/zelvo.demo/../../catalog"),
         std::string(installer::unsafe_path_text), "authorising", Partial::removed},
        {"path with .. inside a name", {}, path_item("/downloads/zelvo..demo/" + std::string(filename)),
         std::string(installer::unsafe_path_text), "authorising", Partial::removed},
        {"absolute URL", {}, path_item("https://127.0.0.1:1/v1" + good_path), std::string(installer::unsafe_path_text),
         "authorising", Partial::removed},
        {"exactly /downloads/", {}, path_item("/downloads/"), "The installer download returned HTTP 401 Unauthorized.",
         "authorising", Partial::removed},
        {"status 204", {}, "download.status=204", "The installer download returned HTTP 204 No Content.", "authorising",
         Partial::removed},
        {"status 206", {}, "download.status=206", "The installer download returned HTTP 206 Partial Content.",
         "authorising", Partial::removed},
        {"status without a phrase", {}, "download.status=299",
         "The installer download returned HTTP 299 <unknown status code>.", "authorising", Partial::removed},
        {"declared length above size", {}, "download.extra=1", std::string(installer::size_mismatch_text), "authorising",
         Partial::removed},
        {"declared length below size", {}, "download.cut=1", std::string(installer::size_mismatch_text), "authorising",
         Partial::removed},
        {"no length, exact bytes", {}, "download.chunked", "", complete, Partial::removed},
        {"no length, one byte more", {}, "download.chunked,download.extra=1", std::string(installer::exceeded_size_text),
         cut_short, Partial::removed},
        {"no length, one byte less", {}, "download.chunked,download.cut=1", std::string(installer::incomplete_text),
         "authorising downloading\\+", Partial::removed},
        {"connection closed early", {}, "download.drop=300000", "The installer download was interrupted: ", cut_short,
         Partial::kept},
        {"upper-case digest", [](auto& r) { for (char& c : r.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }, "", "", complete,
         Partial::removed},
        {"digest with a blank", [](auto& r) { r.sha256 = " " + r.sha256; }, "",
         std::string(installer::digest_mismatch_text), complete, Partial::removed},
        {"corrupted body", {}, "download.corrupt", std::string(installer::digest_mismatch_text), complete,
         Partial::removed},
        {"redirect to the same host", {}, "download.redirect=same", "", complete, Partial::removed},
    };
    for (const Row& row : rows) check(row);
}

TEST_F(Download, OnlyABareFileNameIsAccepted) {
    for (const std::string name : {"dir/Demo.exe", "dir\\Demo.exe", "C:Demo.exe", ".", "..", ""}) {
        check({"name " + name, [name](auto& r) { r.filename = name; }, "", std::string(installer::invalid_name_text), "",
               Partial::no_folder});
    }
}

TEST_F(Download, AuthorisesWithItsBodyAndSendsTheTokenToTheServiceOnly) {
    ASSERT_TRUE(download(context(), release()).has_value());
    auto requests = service_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/downloads/authorise");
    EXPECT_EQ(requests[0].body, R"({"platform":"windows-x64","product":"zelvo.demo","schema":1})");
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/v1/downloads/zelvo.demo/" + std::string(filename));
    const auto bearer = requests[1].header("authorization");
    ASSERT_TRUE(bearer.has_value());
    EXPECT_TRUE(bearer->starts_with("Bearer ") && bearer->size() > 7) << *bearer;

    // Redirected to another host name, the download goes without the token.
    recorder_.clear();
    const auto redirected = download(context("download.redirect=host"), release());
    EXPECT_EQ(redirected.error(), "The installer download returned HTTP 401 Unauthorized.");
    requests = service_requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_TRUE(requests[3].header("authorization").has_value());
    EXPECT_TRUE(requests[4].host.starts_with("localhost:")) << requests[4].host;
    EXPECT_EQ(requests[4].header("authorization"), std::nullopt);
}

TEST_F(Download, AnUnsafePathSendsNoDownloadRequest) {
    const auto result = download(context(path_item("/downloads/../v1/catalog")), release());
    EXPECT_EQ(result.error(), installer::unsafe_path_text);
    const auto requests = service_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].path.ends_with("/v1/downloads/authorise")) << requests[0].path;
}

TEST_F(Download, ProgressRisesWithEveryPieceToItsEnd) {
    ASSERT_TRUE(download(context(), release()).has_value());
    const auto events = recorder_.events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().json,
              R"({"productId":"zelvo.demo","phase":"authorising","progress":0.03,"message":"Authorising download"})");
    EXPECT_EQ(events.back().json,
              R"({"productId":"zelvo.demo","phase":"verifying","progress":0.76,"message":"Verifying SHA-256"})");
    double previous = 0.06;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "dock-operation");
        EXPECT_EQ(events[i].payload.phase, "downloading");
        EXPECT_EQ(events[i].payload.message, "Downloading verified installer");
        EXPECT_GT(events[i].payload.progress, previous);
        previous = events[i].payload.progress;
    }
    EXPECT_DOUBLE_EQ(previous, 0.72);
}

TEST_F(Download, ReplacesAnEarlierInstallerOfTheSameName) {
    write_file(target(), "an older installer");
    ASSERT_TRUE(download(context(), release()).has_value());
    EXPECT_EQ(read_file(target()), bytes_);
}

TEST_F(Download, NoLocalDataFolderStopsBeforeAnything) {
    ScopedEnv unset{"LOCALAPPDATA", std::nullopt};
    EXPECT_EQ(download(context(), release()).error(), "The local application data directory is unavailable.");
    EXPECT_TRUE(recorder_.events().empty());
}

TEST_F(Download, FileSystemFailuresAreTold) {
    // A file where the program's folder should be.
    write_file(root_ / "local/Zelvo Audio/Dock", "in the way");
    auto result = download(context(), release());
    EXPECT_TRUE(result.error().starts_with("Could not prepare the installer download: ")) << result.error();
    EXPECT_TRUE(result.error().ends_with(")")) << result.error();
    EXPECT_TRUE(recorder_.events().empty());
    fs::remove(root_ / "local/Zelvo Audio/Dock");

    // A folder where the partial file should be.
    fs::create_directories(partial() + "/inside");
    result = download(context(), release());
    EXPECT_TRUE(result.error().starts_with("Could not create the installer download: ")) << result.error();
    EXPECT_EQ(recorder_.phase_summary(), "authorising");
    fs::remove_all(partial());

    // A folder with content where the installer should be: the verified
    // file stays under its partial name.
    recorder_.clear();
    fs::create_directories(target() + "/inside");
    result = download(context(), release());
    EXPECT_TRUE(result.error().starts_with("Could not finish the installer download: ")) << result.error();
    EXPECT_EQ(recorder_.phase_summary(), "authorising downloading+ verifying");
    EXPECT_EQ(read_file(partial()), bytes_);
}

// Writes go on in the background while the next piece is hashed, so the
// last write's failure shows only when the file is finished.
TEST_F(Download, AFailureOfTheLastWriteIsToldAtTheEnd) {
    // Files of this process may not grow to the installer's full size.
    const auto previous_signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const rlimit limited{bytes_.size() - 1, previous.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto result = download(context(), release());
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_signal);

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Could not finish the installer download: ")) << result.error();
    EXPECT_EQ(recorder_.phase_summary(), "authorising downloading+");
    EXPECT_EQ(fs::file_size(partial()), bytes_.size() - 1);
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Download, ARequestWithoutReplyCannotStart) {
    const auto result = download(context_with_timeout("download.late=5000", std::chrono::milliseconds(1500)), release());
    EXPECT_TRUE(result.error().starts_with("The installer download could not be started: ")) << result.error();
    EXPECT_EQ(recorder_.phase_summary(), "authorising");
    EXPECT_FALSE(fs::exists(partial()));
}

}  // namespace
}  // namespace install_test

// Installing, updating and repairing a product end to end: the verified
// download from the local service, the stand-in installer's silent run into
// the VST3 folder, and the detection that ends the install.

#include "install_support.hpp"
#include "installer/install.hpp"

namespace install_test {
namespace {

const std::vector<std::string> silent_arguments{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/COMPONENTS=plugin",
                                                "/ALLUSERS"};

// A stand-in installer that runs `body` as a shell script.
std::string script(std::string_view body) { return "#!/bin/sh\n" + std::string(body) + "\n"; }

class Install : public OperationTest {
protected:
    // Runs install_product to completion on the fixture's runtime. context(items) rebuilds the
    // shared state only when the items change, so successive calls share one service and one
    // install queue.
    base::Result<installer::OperationOutcome> install(std::string id, std::string_view items = {}) {
        return run(runtime_, installer::install_product(context(items), std::move(id)));
    }

    // True when the Downloads folder was never created or was left empty, meaning no downloaded
    // installer remains afterwards.
    bool downloads_empty() const { return !fs::exists(downloads()) || fs::is_empty(downloads()); }

    // Asserts the events of an install that succeeded.
    void expect_completed_events(std::string_view id, std::string_view name) {
        const auto events = recorder_.events();
        // phase_summary folds every run of "downloading" into one entry, so this check holds
        // however many progress events the download sends.
        EXPECT_EQ(recorder_.phase_summary(), "queued authorising downloading+ verifying installing completed");
        // Six is the count with a single downloading event. The guard comes before indexing
        // events.size() - 2, so a short list fails the test instead of reading out of range.
        ASSERT_GE(events.size(), 6u);
        EXPECT_EQ(events[0].json, R"({"productId":")" + std::string(id) +
                                      R"(","phase":"queued","progress":0.0,"message":"Waiting in install queue"})");
        // The event before the last one is the installing step, sent with progress 0.82.
        EXPECT_EQ(events[events.size() - 2].json,
                  R"({"productId":")" + std::string(id) +
                      R"(","phase":"installing","progress":0.82,"message":"Installing selected formats"})");
        EXPECT_EQ(events.back().json, R"({"productId":")" + std::string(id) +
                                          R"(","phase":"completed","progress":1.0,"message":")" + std::string(name) +
                                          R"( installed"})");
        // Every event of the operation must carry the same product id.
        for (const Event& e : events) EXPECT_EQ(e.payload.product_id, id);
    }
};

TEST_F(Install, InstallsTheBuiltInProductIntoTheVst3Folder) {
    const auto outcome = install("zelvo.oblena");
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(installer::serialize_operation_outcome(*outcome),
              R"({"productId":"zelvo.oblena","state":"installed","version":"1.3.2"})");
    expect_completed_events("zelvo.oblena", "OBLENA");
    EXPECT_TRUE(fs::is_regular_file(vst3() + "/Oblena.vst3/Contents/x86_64-win/Oblena.vst3"));
    EXPECT_TRUE(downloads_empty());
    auto expected_args = silent_arguments;
    expected_args.push_back("/DIR=" + vst3());
    EXPECT_EQ(lines_of(installer_log()), expected_args);
}

TEST_F(Install, UpdateAndRepairRunTheSameSteps) {
    // An older version is installed: the update brings the catalogue's one.
    write_file(vst3() + "/Tavrin.vst3/Contents/x86_64-win/Tavrin.vst3", "ProductVersion=0.2.0.0\n");
    for (const char* pass : {"update", "repair"}) {
        SCOPED_TRACE(pass);
        recorder_.clear();
        const auto outcome = install("zelvo.tavrin");
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_EQ(outcome->version, "0.3.1");
        expect_completed_events("zelvo.tavrin", "TAVRIN");
        EXPECT_TRUE(downloads_empty());
    }
    // 12 is two runs of six logged arguments. The installer log is appended to and never cleared
    // between the passes.
    EXPECT_EQ(lines_of(installer_log()).size(), 12u);
}

// The folder name holds blanks, quotes and "$HOME", and the settings value is padded with blanks.
// The expected "/DIR=" carries the unpadded path as one argument, and the default VST3 folder must
// stay uncreated.
TEST_F(Install, TheCustomFolderWithBlanksIsOneArgument) {
    const std::string custom = root_ / "My Plug-Ins 'x' $HOME";
    write_settings(R"({"customVst3Enabled":true,"customVst3Directory":"  )" + custom + R"(  "})");
    const auto outcome = install("zelvo.hespel");
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    auto expected_args = silent_arguments;
    expected_args.push_back("/DIR=" + custom);
    EXPECT_EQ(lines_of(installer_log()), expected_args);
    EXPECT_TRUE(fs::is_directory(custom + "/Hespel.vst3"));
    EXPECT_FALSE(fs::exists(vst3()));
}

// The service hands out the download path with the file name as it stands;
// the request goes out percent-encoded and fetches that very file.
TEST_F(Install, AReleaseWhoseFileNameHoldsBlanksIsInstalled) {
    // Reuses the built-in installer's bytes under a file name with blanks, so only the name
    // differs from the first test.
    const std::string oblena = read_file(std::string(zelvo_test::fake_installer::files_dir) + "/Oblena_1.3.2_Windows.exe");
    use_catalog({{"zelvo.oblena", "OBLENA", "Oblena Setup 1.3.2.exe", oblena, "1.3.2"}});
    const auto outcome = install("zelvo.oblena");
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->version, "1.3.2");
    expect_completed_events("zelvo.oblena", "OBLENA");
    EXPECT_TRUE(fs::is_regular_file(vst3() + "/Oblena.vst3/Contents/x86_64-win/Oblena.vst3"));
    EXPECT_TRUE(downloads_empty());

    std::vector<std::string> seen;
    for (const SeenRequest& request : service_requests()) seen.push_back(request.method + " " + request.path);
    // Exactly two requests reach the service: the authorisation, then the download, with each
    // blank sent as %20.
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /v1/downloads/authorise",
                                              "GET /v1/downloads/zelvo.oblena/Oblena%20Setup%201.3.2.exe"}));
}

// The queue lock stays held for the whole test. Each call must still return at once with an error
// and no event, which shows the identifier is checked before the queue is awaited.
TEST_F(Install, AnInvalidIdentifierIsRefusedWithoutEventEvenWhileTheQueueIsHeld) {
    auto& shared = state();
    auto held = run(runtime_, shared.install_queue.lock());
    // The ids are upper-case letters, empty, an underscore, and 65 characters.
    for (const std::string& id : std::vector<std::string>{"Zelvo.Oblena", "", "zelvo_oblena", std::string(65, 'a')}) {
        const auto outcome = run(runtime_, installer::install_product(context(), id));
        EXPECT_EQ(outcome.error(), "The product identifier is invalid.") << id;
    }
    EXPECT_TRUE(recorder_.events().empty());
}

// A row of the table below; an empty phases string means no event at all is expected.
struct FailureRow {
    std::string name;
    std::string id;
    std::string error;
    std::string phases;
};

// The second product has windows set to false, so its only release is filed under
// "macos-universal".
TEST_F(Install, FailuresBeforeTheDownloadEndTheOperation) {
    use_catalog({{"zelvo.oblena", "OBLENA", "Oblena_1.3.2_Windows.exe", read_file(std::string(zelvo_test::fake_installer::files_dir) + "/Oblena_1.3.2_Windows.exe"), "1.3.2"},
                 {"zelvo.mac", "MAC", "Mac_1.0.0_macOS.dmg", "disk image", "1.0.0", false}});
    const std::vector<FailureRow> rows{
        {"not in the catalogue", "zelvo.missing", "This product is not available in the current catalogue.", "queued failed"},
        {"blank appended", "zelvo.oblena ", "The product identifier is invalid.", ""},
        {"no Windows release", "zelvo.mac", "No installer is available for this platform.", "queued failed"},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        recorder_.clear();
        EXPECT_EQ(install(row.id).error(), row.error);
        EXPECT_EQ(recorder_.phase_summary(), row.phases);
        // Only rows that emitted events have a final "failed" event to compare, with its progress
        // at 0.0 and the error as its message.
        if (!row.phases.empty()) {
            EXPECT_EQ(recorder_.events().back().json, R"({"productId":")" + row.id +
                                                          R"(","phase":"failed","progress":0.0,"message":")" +
                                                          row.error + R"("})");
        }
    }
    // None of these failures needed the service: it saw no authorisation and no download request.
    EXPECT_TRUE(service_requests().empty());
}

TEST_F(Install, ADownloadFailureIsTheInstallsFailure) {
    // The "download.status=404" item makes the service answer the download with 404. The phases
    // show no downloading step, and the missing installer log shows the installer never ran.
    EXPECT_EQ(install("zelvo.oblena", "download.status=404").error(), "The installer download returned HTTP 404 Not Found.");
    EXPECT_EQ(recorder_.phase_summary(), "queued authorising failed");
    EXPECT_FALSE(fs::exists(installer_log()));
}

// started tells whether the installer log should exist afterwards, meaning the installer was
// actually run.
struct InstallerRow {
    std::string name;
    std::string filename;
    std::string installer;  // the stand-in's script
    std::string settings;   // the settings file, or empty for the defaults
    std::optional<std::string> fail_text;  // ZELVO_FAKE_INSTALLER_FAIL
    std::string error;      // empty: success
    std::optional<std::string> version;  // of a success
    bool started = true;
};

TEST_F(Install, TheInstallerRunDecidesAndIsDeletedWhateverItsOutcome) {
    const std::string oblena = read_file(std::string(zelvo_test::fake_installer::files_dir) + "/Oblena_1.3.2_Windows.exe");
    const std::string logs_args = "printf '%s\\n' \"$@\" >>\"$ZELVO_FAKE_INSTALLER_LOG\"\n";
    // The upper-case ".EXE" row is refused before running (started is false). In the last row,
    // ${6#/DIR=} is the sixth argument without its "/DIR=" prefix, so the script creates an empty
    // bundle in the target folder and the version comes back empty. When VST3 is not selected, the
    // result is the catalogue's 9.9.9.
    const std::vector<InstallerRow> rows{
        {"upper-case EXE", "Oblena_1.3.2_Windows.EXE", oblena, "", std::nullopt,
         "The verified Windows installer is not an executable.", std::nullopt, false},
        {"exit code 2, nothing on stderr", "Oblena.exe", script(logs_args + "exit 2"), "", std::nullopt,
         "Windows could not install OBLENA", std::nullopt},
        {"message on stdout only", "Oblena.exe", script(logs_args + "echo 'Setup failed.'; exit 2"), "", std::nullopt,
         "Windows could not install OBLENA", std::nullopt},
        {"message on stderr with blanks and a line break", "Oblena_1.3.2_Windows.exe", oblena, "",
         "  Setup could not finish its work.  \r\n", "Windows could not install OBLENA: Setup could not finish its work.",
         std::nullopt},
        {"no bundle after a successful run", "Oblena.exe", script(logs_args + "exit 0"), "", std::nullopt,
         "OBLENA finished installing, but a selected plug-in format was not found.", std::nullopt},
        {"VST3 not selected", "Oblena.exe", script(logs_args + "exit 0"), R"({"installVst3":false})", std::nullopt, "",
         "9.9.9"},
        {"bundle without a readable version", "Oblena.exe",
         script(logs_args + "mkdir -p \"${6#/DIR=}/Oblena.vst3\""), "", std::nullopt, "", ""},
    };
    for (const InstallerRow& row : rows) {
        SCOPED_TRACE(row.name);
        recorder_.clear();
        // Clears what the previous row left behind. use_catalog then rewrites the files and
        // restarts the service, so each row starts from the same state.
        fs::remove_all(vst3());
        fs::remove(installer_log());
        fs::remove_all(files());
        write_settings(row.settings.empty() ? "{}" : row.settings);
        use_catalog({{"zelvo.oblena", "OBLENA", row.filename, row.installer, "9.9.9"}});
        // The failure text applies only to this row; the scoped variable restores the fixture's
        // unset value at the end of each iteration.
        ScopedEnv fail{zelvo_test::fake_installer::fail_variable, row.fail_text};

        const auto outcome = install("zelvo.oblena");
        if (row.error.empty()) {
            ASSERT_TRUE(outcome.has_value()) << outcome.error();
            EXPECT_EQ(outcome->version, row.version);
            EXPECT_EQ(recorder_.phase_summary(), "queued authorising downloading+ verifying installing completed");
        } else {
            EXPECT_EQ(outcome.error(), row.error);
            EXPECT_EQ(recorder_.phase_summary(), "queued authorising downloading+ verifying installing failed");
            EXPECT_EQ(recorder_.events().back().payload.message, row.error);
        }
        // The installer log exists exactly when the installer was started.
        EXPECT_EQ(fs::exists(installer_log()), row.started);
        EXPECT_TRUE(downloads_empty());
    }
}

}  // namespace
}  // namespace install_test

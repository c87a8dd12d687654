// Uninstalling a product end to end: the elevated removal carried out by the
// stand-in PowerShell on real folders, the creative data on request, and the
// detection that ends the uninstall.

#include <unistd.h>

#include "install_support.hpp"
#include "installer/uninstall.hpp"

namespace install_test {
namespace {

// One run of the stand-in's elevated removal, as it logged it.
struct ElevatedRun {
    std::vector<std::string> args;
    std::string script;
    static constexpr std::string_view json_name = "ElevatedRun";
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("args", &ElevatedRun::args),
                          base::json::field("script", &ElevatedRun::script)};
    }
};

class Uninstall : public OperationTest {
protected:
    base::Result<installer::OperationOutcome> uninstall(std::string id, bool remove_everything) {
        return run(runtime_, installer::uninstall_product(context(), std::move(id), remove_everything));
    }

    std::string bundle(std::string_view name = "Oblena") const { return vst3() + "/" + std::string(name) + ".vst3"; }

    void install_bundle(std::string_view name = "Oblena") const {
        write_file(bundle(name) + "/Contents/x86_64-win/" + std::string(name) + ".vst3", "ProductVersion=1.3.2.0\n");
    }

    void create_creative_data(std::string_view name = "Oblena") const {
        write_file(creative_data(name) + "/Presets/Warm.preset", "preset");
    }

    // The scripts that the elevated PowerShell was given.
    std::vector<std::string> elevated_scripts() const {
        std::vector<std::string> scripts;
        for (const std::string& line : lines_of(elevation_log())) {
            auto run = base::json::read<ElevatedRun>(line);
            EXPECT_TRUE(run) << line;
            if (!run) continue;
            EXPECT_EQ(run->args, installer::elevated_removal_command(installer::encode_powershell_command(run->script)).args);
            scripts.push_back(run->script);
        }
        return scripts;
    }

    static std::string removal_of(const std::string& path) {
        return "if (Test-Path -LiteralPath '" + path + "') { Remove-Item -LiteralPath '" + path +
               "' -Recurse -Force -ErrorAction Stop }";
    }
};

TEST_F(Uninstall, RemovesTheBundleAndKeepsTheCreativeData) {
    install_bundle();
    create_creative_data();
    const auto outcome = uninstall("zelvo.oblena", false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(installer::serialize_operation_outcome(*outcome),
              R"({"productId":"zelvo.oblena","state":"available","version":null})");
    const auto events = recorder_.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].json,
              R"({"productId":"zelvo.oblena","phase":"queued","progress":0.0,"message":"Waiting in install queue"})");
    EXPECT_EQ(events[1].json,
              R"({"productId":"zelvo.oblena","phase":"uninstalling","progress":0.35,"message":"Removing plug-in formats"})");
    EXPECT_EQ(events[2].json,
              R"({"productId":"zelvo.oblena","phase":"completed","progress":1.0,"message":"OBLENA uninstalled"})");
    EXPECT_FALSE(fs::exists(bundle()));
    EXPECT_TRUE(fs::exists(creative_data("Oblena") + "/Presets/Warm.preset"));
    EXPECT_EQ(elevated_scripts(), std::vector<std::string>{removal_of(bundle())});
}

TEST_F(Uninstall, RemoveEverythingAlsoDeletesTheCreativeData) {
    install_bundle("ULMARI");
    create_creative_data("ULMARI");
    create_creative_data("Oblena");
    ASSERT_TRUE(uninstall("zelvo.ulmari", true).has_value());
    EXPECT_FALSE(fs::exists(bundle("ULMARI")));
    EXPECT_FALSE(fs::exists(creative_data("ULMARI")));
    EXPECT_TRUE(fs::exists(creative_data("Oblena")));
    EXPECT_EQ(recorder_.phase_summary(), "queued uninstalling completed");
}

TEST_F(Uninstall, CompletesWithoutCreativeDataOrBundle) {
    // Nothing of the product on disk: every statement finds nothing to do.
    ASSERT_TRUE(uninstall("zelvo.hespel", true).has_value());
    EXPECT_EQ(recorder_.phase_summary(), "queued uninstalling completed");
    EXPECT_EQ(elevated_scripts().size(), 1u);
}

TEST_F(Uninstall, WorksInAFolderWithASingleQuote) {
    const std::string folder = root_ / "O'Brien's Plug-Ins";
    write_settings(R"({"customVst3Enabled":true,"customVst3Directory":")" + folder + R"("})");
    write_file(folder + "/QUORVE.vst3/Contents/x86_64-win/QUORVE.vst3", "ProductVersion=0.3.1\n");
    ASSERT_TRUE(uninstall("zelvo.quorve", false).has_value());
    EXPECT_FALSE(fs::exists(folder + "/QUORVE.vst3"));
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_EQ(elevated_scripts(), std::vector<std::string>{removal_of(root_ / "O''Brien''s Plug-Ins/QUORVE.vst3")});
}

TEST_F(Uninstall, KeepsCreativeDataWithoutLocalAppDataUnlessAsked) {
    install_bundle();
    ScopedEnv unset{"LOCALAPPDATA", std::nullopt};
    ASSERT_TRUE(uninstall("zelvo.oblena", false).has_value());

    install_bundle();
    recorder_.clear();
    EXPECT_EQ(uninstall("zelvo.oblena", true).error(), "The local application data directory is unavailable.");
    EXPECT_EQ(recorder_.phase_summary(), "queued uninstalling failed");
    EXPECT_FALSE(fs::exists(bundle()));
}

struct FailureRow {
    std::string name;
    std::string id;
    std::optional<std::string> exit_code;  // the elevated run's, forced
    std::optional<std::string> stderr_text;
    std::string error;
    std::string phases;
    bool powershell_started;
    bool creative_data_kept;
};

TEST_F(Uninstall, FailuresEndWithOneFailedEvent) {
    use_catalog({{"zelvo.oblena", "OBLENA", "Oblena.exe", "installer", "1.3.2"},
                 {"zelvo.other", "OTHER", "Other.exe", "installer", "1.0.0"}});
    const std::vector<FailureRow> rows{
        {"upper-case identifier", "Zelvo.Oblena", {}, {}, "The product identifier is invalid.", "", false, true},
        {"not in the catalogue", "zelvo.tavrin", {}, {}, "This product is not available in the current catalogue.",
         "queued failed", false, true},
        {"no bundle name", "zelvo.other", {}, {}, "This product does not have a supported Windows bundle name.",
         "queued uninstalling failed", false, true},
        {"PowerShell ends with 1", "zelvo.oblena", "1", {}, "Windows could not remove OBLENA bundles",
         "queued uninstalling failed", true, true},
        {"PowerShell ends with 1 and a message", "zelvo.oblena", "1", "\r\n  Start-Process : The operation was canceled.  \r\n",
         "Windows could not remove OBLENA bundles: Start-Process : The operation was canceled.",
         "queued uninstalling failed", true, true},
        {"bundle present again", "zelvo.oblena", "0", {}, "OBLENA plug-in files are still present after uninstalling.",
         "queued uninstalling failed", true, false},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        recorder_.clear();
        fs::remove(elevation_log());
        install_bundle();
        create_creative_data();
        ScopedEnv exit{elevation_exit_variable, row.exit_code};
        ScopedEnv message{elevation_stderr_variable, row.stderr_text};

        EXPECT_EQ(uninstall(row.id, true).error(), row.error);
        EXPECT_EQ(recorder_.phase_summary(), row.phases);
        if (!row.phases.empty()) {
            EXPECT_EQ(recorder_.events().back().payload.message, row.error);
        }
        EXPECT_EQ(fs::exists(elevation_log()), row.powershell_started);
        EXPECT_EQ(fs::exists(creative_data("Oblena")), row.creative_data_kept);
        EXPECT_TRUE(fs::exists(bundle()));
    }
}

TEST_F(Uninstall, AFailingRemovalEndsTheScriptWithExitCode1) {
    // A bundle that is a file inside a folder without write permission
    // cannot be removed, unless the tests run with every right.
    install_bundle();
    fs::permissions(vst3(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const bool removable = ::access(vst3().c_str(), W_OK) == 0;
    const auto outcome = uninstall("zelvo.oblena", false);
    fs::permissions(vst3(), fs::perms::owner_write, fs::perm_options::add);
    if (removable) GTEST_SKIP() << "the folder stays writable for this user";
    EXPECT_EQ(outcome.error(), "Windows could not remove OBLENA bundles");
}

}  // namespace
}  // namespace install_test

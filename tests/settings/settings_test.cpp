/*
 * Tests how Dock settings are defaulted, loaded, migrated, validated, saved and imported from the
 * legacy XML file, checking both the returned records and the exact bytes left on disk. The
 * Settings fixture points LOCALAPPDATA, APPDATA and PUBLIC at folders inside a fresh temporary
 * folder, so every file the code under test touches lies under root_. The tests show the load
 * order: a usable stored JSON file wins. Otherwise the legacy file is read and imported, and any
 * record loaded that way is written back only when it passes the same checks that saving applies.
 * The storage calls and the app calls are both exercised, and the tests expect the same answers
 * from each.
 */
#include "app/settings_commands.hpp"
#include "storage/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fixtures.hpp"
#include "platform/platform.hpp"

namespace app = zelvo_dock_lib::app;
namespace storage = zelvo_dock_lib::storage;
namespace fs = std::filesystem;
using storage::DockSettings;
using storage::LegacySettings;
using testing::HasSubstr;

namespace {

// Failure texts are compared whole through base::fail, so any change of wording in the library
// must be made here too.
const std::string update_unavailable = "The Zelvo Dock update service is not available in this build.";
const std::string settings_invalid = "The Dock settings are invalid.";
const std::string custom_missing = "Choose a custom VST3 directory or disable the custom path.";

// Parent folders are created first so the helper works on a fresh tree; trunc overwrites an
// earlier case's file, and binary mode keeps NUL and byte-order-mark bytes exactly as given.
void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A missing file gives nullopt, which differs from an existing empty file read as "", as the
// "empty" case needs.
std::optional<std::string> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The defaults with one change made by `edit`.
DockSettings defaults_with(const std::function<void(DockSettings&)>& edit) {
    // default_settings reads PUBLIC, so this must run after the fixture has set the environment,
    // as it does when called inside a test body.
    DockSettings settings = storage::default_settings();
    edit(settings);
    return settings;
}

// Each test gets its own LOCALAPPDATA, APPDATA and PUBLIC.
class Settings : public testing::Test {
protected:
    // The exact bytes of the settings file now, or nullopt when nothing has been written.
    std::optional<std::string> stored() const { return read_bytes(settings_file_); }

    // Members are initialised in declaration order, so folder_ must come before root_, and root_
    // must come before the environment members and paths built from it.
    test_support::TempFolder folder_;
    fs::path root_ = folder_.path();
    test_support::ScopedEnv local_{"LOCALAPPDATA", (root_ / "local").string()};
    test_support::ScopedEnv roaming_{"APPDATA", (root_ / "roaming").string()};
    test_support::ScopedEnv public_{"PUBLIC", (root_ / "public").string()};
    // The tests read and write this path directly to see what the code under test stored and to
    // plant files for it.
    fs::path settings_file_ = root_ / "local" / "Zelvo Audio" / "Dock" / "settings.v2.json";
    fs::path legacy_file_ = root_ / "roaming" / "Zelvo Audio" / "Zelvo Dock" / "Zelvo Dock.settings";
};

// With no settings file and no legacy file present, reading the settings must answer the defaults
// without saving them.
TEST_F(Settings, DefaultsAreAnsweredAndNothingIsWrittenWithoutFiles) {
    const DockSettings loaded = app::get_settings();
    EXPECT_EQ(loaded, storage::default_settings());
    // Pins the JSON key names, their order and the default values, including the content directory
    // built from PUBLIC.
    EXPECT_EQ(base::json::write(loaded),
              R"({"schema":3,"language":"en","installVst3":true,"installAudioUnit":false,"customVst3Enabled":false,)"
              R"("customVst3Directory":"","contentDirectory":")" +
                  (root_ / "public" / "Documents" / "Zelvo Audio").string() +
                  R"(","checkDockUpdatesAutomatically":true,"downloadDockUpdatesAutomatically":false})");
    // Reading must not even create the local folder, not just the file.
    EXPECT_FALSE(fs::exists(root_ / "local"));

    // With PUBLIC gone, the content directory is built from public_folder_fallback() joined with
    // the same two folder names.
    unsetenv("PUBLIC");
    EXPECT_EQ(storage::default_settings().content_directory,
              platform::join_path(platform::join_path(platform::public_folder_fallback(), "Documents"), "Zelvo Audio"));
}

TEST_F(Settings, StoredFileIsReadMigratedOrSetAside) {
    struct Case {
        std::string name;
        std::string file;
        DockSettings expected;
        bool rewritten;  // the file then holds exactly `expected`
    };
    // Computed once, after the fixture's environment is set; unusable files are expected to load
    // as exactly this record.
    const auto defaults = storage::default_settings();
    // Array files fill fields in member order from schema onward and defaults fill the rest, so
    // [3,"de"] changes only the language, while ten elements are refused. "schema 2 refused by the
    // checks" loads the migrated record with language "xx", but it fails validation and so is not
    // written back.
    const std::vector<Case> cases = {
        {"schema 3 is taken unchecked",
         R"({"schema":3,"language":"xx","installVst3":false,"installAudioUnit":false})",
         defaults_with([](auto& s) { s.language = "xx"; s.install_vst3 = false; }), false},
        {"directories are kept untrimmed",
         R"( {"customVst3Directory":"  /vst ","contentDirectory":" ","schema":3} )" "\n",
         defaults_with([](auto& s) { s.custom_vst3_directory = "  /vst "; s.content_directory = " "; }), false},
        {"unknown keys are skipped", R"({"schema":3,"theme":{"dark":[1,{"x":null}]},"language":"es"})",
         defaults_with([](auto& s) { s.language = "es"; }), false},
        {"schema 2 is migrated and saved", R"({"schema":2,"language":"fr"})",
         defaults_with([](auto& s) { s.language = "fr"; }), true},
        {"short array", R"([3,"de"])", defaults_with([](auto& s) { s.language = "de"; }), false},
        {"full array", R"([3,"pt",false,true,true,"/v","/c",false,true])",
         DockSettings{3, "pt", false, true, true, "/v", "/c", false, true}, false},
        // Unusable files: the defaults are used and the file stays.
        {"ten elements", R"([3,"pt",false,true,true,"/v","/c",false,true,1])", defaults, false},
        {"byte-order mark", "\xEF\xBB\xBF{\"schema\":3,\"language\":\"de\"}", defaults, false},
        {"schema 4", R"({"schema":4,"language":"de"})", defaults, false},
        {"schema 2 refused by the checks", R"({"schema":2,"language":"xx"})",
         defaults_with([](auto& s) { s.language = "xx"; }), false},
        {"key twice", R"({"schema":3,"language":"de","language":"fr"})", defaults, false},
        {"flag as text", R"({"schema":3,"installVst3":"yes"})", defaults, false},
        {"null text", R"({"schema":3,"language":null})", defaults, false},
        {"schema out of range", R"({"schema":259})", defaults, false},
        {"trailing text", R"({"schema":3} x)", defaults, false},
        {"broken", R"({"schema":3,)", defaults, false},
        {"empty", "", defaults, false},
    };
    // Cases share one file and run in order; no legacy file exists, so an unusable file falls
    // straight to the defaults.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the previous case's bytes, so each case starts from its own file.
        write_bytes(settings_file_, c.file);
        EXPECT_EQ(storage::load_settings(), c.expected);
        // A file that is not rewritten must keep its original bytes, so an unusable file is left
        // in place rather than replaced by the defaults.
        EXPECT_EQ(stored(), c.rewritten ? base::json::write(c.expected) : c.file);
    }
}

// A record that fails the general checks reports settings_invalid even when its custom folder is
// also missing, so the general checks come before the custom folder check.
TEST_F(Settings, SaveRefusesInvalidRecordsAndLeavesTheFile) {
    struct Case {
        std::string name;
        DockSettings settings;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"schema 2", defaults_with([](auto& s) { s.schema = 2; }), settings_invalid},
        {"unknown language", defaults_with([](auto& s) { s.language = "xx"; }), settings_invalid},
        {"language in capitals", defaults_with([](auto& s) { s.language = "EN"; }), settings_invalid},
        {"no format", defaults_with([](auto& s) { s.install_vst3 = false; }), settings_invalid},
        {"invalid before the folder check",
         defaults_with([](auto& s) { s.language = ""; s.custom_vst3_enabled = true; }), settings_invalid},
        {"custom folder blank",
         defaults_with([](auto& s) { s.custom_vst3_enabled = true; s.custom_vst3_directory = "   "; }),
         custom_missing},
        {"custom folder empty", defaults_with([](auto& s) { s.custom_vst3_enabled = true; }), custom_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The storage call and the app command must fail alike, and neither may create the file.
        EXPECT_EQ(storage::save_settings_file(c.settings), base::Status(base::fail(c.error)));
        EXPECT_EQ(app::save_settings(c.settings), base::Status(base::fail(c.error)));
        EXPECT_FALSE(fs::exists(settings_file_));
    }

    // Even a valid record cannot be saved without LOCALAPPDATA, and that failure has its own
    // message.
    unsetenv("LOCALAPPDATA");
    EXPECT_EQ(storage::save_settings_file(storage::default_settings()),
              base::Status(base::fail("The local application data directory is unavailable.")));
}

// Saving keeps blanks around the custom folder and an empty content directory as given, and
// reading back returns the same record.
TEST_F(Settings, SaveStoresTheRecordUnchanged) {
    const auto settings = defaults_with([](auto& s) {
        s.language = "de"; s.install_vst3 = false; s.install_audio_unit = true; s.custom_vst3_enabled = true;
        s.custom_vst3_directory = "  /opt/vst3 folder "; s.content_directory = ""; s.download_dock_updates_automatically = true;
    });
    // ASSERT stops the test here so the file checks below never run after a failed save.
    ASSERT_EQ(storage::save_settings_file(settings), base::ok());
    EXPECT_EQ(stored(), base::json::write(settings));
    EXPECT_EQ(storage::load_settings(), settings);
}

// The save command reports failure with update_unavailable although it has already written the
// file, so each save here is judged by both the status and the stored bytes.
TEST_F(Settings, SaveCommandReadsItsArgumentOverTheDefaults) {
    // No update library lies beside the test executable: the file is written
    // and the update service's text is the answer.
    const auto decode = [](std::string_view json) -> base::Result<DockSettings> {
        // Parse errors are passed on unchanged as the decode failure.
        auto document = base::json::parse(json);
        if (!document) return base::fail(document.error());
        // Keys present in the argument override the defaults; absent keys keep them.
        return storage::decode_save_settings_args(*document, document->root());
    };
    // An empty object decodes to the defaults exactly.
    const auto empty = decode("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, storage::default_settings());
    EXPECT_EQ(app::save_settings(*empty), base::Status(base::fail(update_unavailable)));
    EXPECT_EQ(stored(), base::json::write(storage::default_settings()));

    // "extra" is dropped without error, and only the language differs from the defaults in the
    // file written.
    const auto unknown_dropped = decode(R"({"language":"fr","extra":true})");
    ASSERT_TRUE(unknown_dropped.has_value());
    EXPECT_EQ(app::save_settings(*unknown_dropped), base::Status(base::fail(update_unavailable)));
    EXPECT_EQ(stored(), base::json::write(defaults_with([](auto& s) { s.language = "fr"; })));

    // Each of these must be refused: a non-object root, a flag given as text, a schema written as
    // 1.0, schema 256, a key given twice, and an array of ten elements.
    for (const std::string_view refused : {"null", "\"settings\"", R"({"installVst3":"yes"})", R"({"schema":1.0})",
                                           R"({"schema":256})", R"({"language":"de","language":"fr"})",
                                           R"([3,"pt",false,true,true,"/v","/c",false,true,1])"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(decode(refused).has_value());
    }
    // The error for a null argument names the target type.
    EXPECT_THAT(decode("null").error(), HasSubstr("struct DockSettings"));
}

// ---------------------------------------------------------------- legacy file

std::string runs(std::string_view unit, std::size_t count) {
    // Repeats unit count times; runs("&#", 3) gives "&#&#&#", six characters.
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

// The legacy reader keeps every entry found before the first XML error and drops the rest; a later
// entry with the same name replaces an earlier one. In the "line ends and tabs" case,
// "x\r\ny\tz\nw&#10;" reads as "x y z w\n": the CR LF pair becomes one blank, and only the
// referenced line feed survives.
TEST(LegacySettingsDocument, EntriesAreCollectedUpToTheFirstError) {
    struct Case {
        std::string name;
        std::string xml;
        LegacySettings expected;
    };
    // In "an unresolvable reference makes the attribute absent", the second "d" element loses its
    // val and is ignored, so d keeps "1", and "&#X41;" is not read because only a lowercase x
    // starts a hex reference.
    const std::vector<Case> cases = {
        {"elements at any depth, empty or with an end tag",
         R"(<?xml version="1.0" encoding="UTF-8"?><PROPERTIES><VALUE name="a" val="1"/>)"
         R"(<group><!-- c --><VALUE name="b" val="2">text</VALUE></group></PROPERTIES>)",
         {{"a", "1"}, {"b", "2"}}},
        {"a later element replaces an earlier one",
         R"(<r><VALUE name="a" val="1"/><VALUE name="a" val="2"/></r>)", {{"a", "2"}}},
        {"the last name and val attributes count",
         R"(<r><VALUE name="x" val="1" name="a" other="z" val="2"/></r>)", {{"a", "2"}}},
        {"only elements named exactly VALUE with both attributes",
         R"(<r><value name="a" val="1"/><p:VALUE name="b" val="1"/><VALUE name="c"/><VALUE val="d"/></r>)", {}},
        {"references are resolved",
         R"(<r><VALUE name="a&amp;b" val="&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x1F600;&#9;|"/></r>)",
         {{"a&b", "<>&'\"AB\U0001F600\t|"}}},
        {"an unresolvable reference makes the attribute absent",
         R"(<r><VALUE name="a" val="&unknown;"/><VALUE name="c" val="ok" val="x &amp"/>)"
         R"(<VALUE name="d" val="1"/><VALUE name="d" val="&#xZ;"/><VALUE name="&#X41;" val="1"/></r>)",
         {{"d", "1"}}},
        // Characters that XML forbids, raw or referenced, are errors.
        {"a raw NUL in a value ends the reading",
         R"(<r><VALUE name="a" val="1"/><VALUE name="contentDirectory" val="C:\x)" + std::string(1, '\0') +
             R"(y"/><VALUE name="b" val="2"/></r>)",
         {{"a", "1"}}},
        {"a raw NUL between elements ends the reading",
         R"(<r><VALUE name="a" val="1"/>)" + std::string(1, '\0') + R"(<VALUE name="b" val="2"/></r>)",
         {{"a", "1"}}},
        {"a raw control character ends the reading",
         "<r><VALUE name=\"a\" val=\"1\"/>\x01<VALUE name=\"b\" val=\"2\"/></r>", {{"a", "1"}}},
        {"a raw U+FFFF ends the reading",
         "<r><VALUE name=\"a\" val=\"1\"/><VALUE name=\"b\" val=\"\xEF\xBF\xBF\"/><VALUE name=\"c\" val=\"3\"/></r>",
         {{"a", "1"}}},
        {"a reference to a forbidden character ends the reading",
         R"(<r><VALUE name="a" val="1"/><VALUE name="b" val="x&#1;"/><VALUE name="c" val="3"/></r>)", {{"a", "1"}}},
        {"a reference to NUL in any attribute ends the reading",
         R"(<r><VALUE name="a" val="1"/><x k="&#0;"/><VALUE name="c" val="3"/></r>)", {{"a", "1"}}},
        {"a reference to a surrogate ends the reading",
         R"(<r><VALUE name="a" val="1"/><VALUE name="b" val="&#xD800;"/><VALUE name="c" val="3"/></r>)",
         {{"a", "1"}}},
        {"a reference past the last code point ends the reading",
         R"(<r><VALUE name="a" val="1"/><VALUE name="b" val="&#99999999999;"/><VALUE name="c" val="3"/></r>)",
         {{"a", "1"}}},
        {"a forbidden reference in text ends the reading",
         R"(<r><VALUE name="a" val="1"/>text &#x1F; more<VALUE name="b" val="2"/></r>)", {{"a", "1"}}},
        // Many "&#" before one far ";" (a shape that once took the reading
        // minutes): only "&#", digits and ";" make a reference.
        {"a run of \"&#\" before a far \";\" holds no reference",
         R"(<r><VALUE name="a" val="1"/>)" + runs("&#", 4096) + R"(;<VALUE name="b" val="2"/></r>)",
         {{"a", "1"}, {"b", "2"}}},
        {"a forbidden reference after a run of \"&#\" ends the reading",
         R"(<r><VALUE name="a" val="1"/>)" + runs("&#", 4096) + R"(&#0;<VALUE name="b" val="2"/></r>)", {{"a", "1"}}},
        {"a run of \"&#\" before a far \";\" in a value makes it unreadable",
         R"(<r><VALUE name="a" val="1"/><VALUE name="b" val=")" + runs("&#", 4096) +
             R"(;"/><VALUE name="c" val="3"/></r>)",
         {{"a", "1"}, {"c", "3"}}},
        {"a forbidden reference after a run of \"&#\" in a value ends the reading",
         R"(<r><VALUE name="a" val="1"/><VALUE name="b" val=")" + runs("&#", 4096) +
             R"(&#x1;"/><VALUE name="c" val="3"/></r>)",
         {{"a", "1"}}},
        {"digits cut by another reference", R"(<r><VALUE name="a" val="1"/>&#12&#x&#0;<VALUE name="b" val="2"/></r>)",
         {{"a", "1"}}},
        {"references that cannot be read are no error",
         R"(<r>&#;&#x;&#X1;&#1x;&#x1g;&# 1;<VALUE name="a" val="1"/></r>)", {{"a", "1"}}},
        {"tabs and line ends may be referenced", R"(<r>&#9;&#xA;&#13;<VALUE name="a" val="&#13;"/></r>)",
         {{"a", "\r"}}},
        {"processing instructions and comments in a document type's subset are skipped",
         R"(<!DOCTYPE PROPERTIES [<?editor don't touch?><!-- it's "] --><?pi ]>?><!ENTITY e "]'">]>)"
         R"(<PROPERTIES><VALUE name="a" val="1"/><VALUE name="b" val="2"/></PROPERTIES>)",
         {{"a", "1"}, {"b", "2"}}},
        {"entities of a document type are never loaded",
         R"(<!DOCTYPE r SYSTEM "file:///etc/hostname" [<!ENTITY inner "x"><!ENTITY outer SYSTEM "file:///etc/hostname">]>)"
         R"(<r><VALUE name="a" val="&inner;"/><VALUE name="b" val="&outer;"/><VALUE name="c" val="3"/></r>)",
         {{"c", "3"}}},
        {"a mismatched end tag ends the reading",
         R"(<r><VALUE name="a" val="1"/><VALUE name="b" val="2"></r><VALUE name="c" val="3"/>)",
         {{"a", "1"}, {"b", "2"}}},
        {"the element whose start tag the error cut is dropped",
         R"(<r><VALUE name="a" val="x>y"/><VALUE name="b" val="2" <VALUE name="c" val="3"/></r>)", {{"a", "x>y"}}},
        {"an attribute without value", R"(<r><VALUE name="a" val="1"/><VALUE name="b" val/></r>)", {{"a", "1"}}},
        {"an attribute that cannot be parsed is skipped and the reading goes on",
         R"(<r><VALUE name="language" val="fr" autoCheckUpdates/><VALUE name=a val="1"/>)"
         R"(<VALUE name="b" name=x val="2"/><VALUE name="c"val="3"/><VALUE val="4" name="d"val="5"/>)"
         R"(<VALUE name="e" val=6 "junk" ="7" val="8"/><VALUE name="f" val="a<b"/><VALUE name="g" val='9'/></r>)",
         {{"language", "fr"}, {"b", "2"}, {"d", "4"}, {"e", "8"}, {"g", "9"}}},
        {"a document that ends after complete tags keeps them all",
         R"(<PROPERTIES><VALUE name="language" val="fr"/><VALUE name="installAudioUnit" val="1"/>)",
         {{"language", "fr"}, {"installAudioUnit", "1"}}},
        {"an open element counts once its start tag is complete",
         R"(<PROPERTIES><VALUE name="a" val="1">text)", {{"a", "1"}}},
        {"line ends and tabs in a value read as blanks, references keep theirs",
         "<r><VALUE name=\"a\" val=\"x\r\ny\tz\nw&#10;\"/></r>", {{"a", "x y z w\n"}}},
        {"a comment, a section or a declaration left open ends the reading",
         R"(<r><VALUE name="a" val="1"/><!-- <VALUE name="b" val="2"/>)", {{"a", "1"}}},
        {"an end tag without its start ends the reading",
         R"(<r><VALUE name="a" val="1"/></VALUE><VALUE name="b" val="2"/></r>)", {{"a", "1"}}},
        {"a cut-off document", R"(<r><VALUE name="a" val="1"/><VALUE name="b" va)", {{"a", "1"}}},
        {"a byte-order mark is skipped", "\xEF\xBB\xBF<r><VALUE name=\"a\" val=\"1\"/></r>", {{"a", "1"}}},
        {"an empty root", "<SETTINGS/>", {}},
        {"no document", "", {}},
    };
    // The whole document is read by one call; a case's expected map lists every entry it must
    // yield and no more.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storage::read_legacy_settings(c.xml), c.expected);
    }
    // Bytes that are not valid UTF-8 give nullopt for the whole document rather than the entries
    // read before them, unlike an XML error.
    EXPECT_EQ(storage::read_legacy_settings("<r><VALUE name=\"a\" val=\"\xC3\x28\"/></r>"), std::nullopt);
}

// Only "1" and "true" in any letter case are true, with no surrounding blanks. Each value is
// passed with the opposite of its expected result as the fallback, so a result can never match
// only because the fallback was returned.
TEST(LegacySettingsValues, FlagsAndLanguages) {
    const struct {
        std::string value;
        bool expected;
    } flags[] = {{"1", true},     {"TRUE", true},   {"true", true},   {"tRuE", true},  {"true ", false},
                 {" 1", false},   {"0", false},     {"yes", false},   {"", false},     {"11", false},
                 {"false", false}};
    for (const auto& f : flags) {
        SCOPED_TRACE(f.value);
        EXPECT_EQ(storage::legacy_setting_bool({{"k", f.value}}, "k", !f.expected), f.expected);
    }
    // A missing key answers the fallback, whatever other keys hold.
    EXPECT_TRUE(storage::legacy_setting_bool({{"other", "0"}}, "k", true));
    EXPECT_FALSE(storage::legacy_setting_bool({}, "k", false));

    // Unicode blanks such as U+00A0 and U+2003 are trimmed first. The part before "_" or "-" is
    // then taken in any case: "De-AT" gives "de", while "it", "-fr" and a non-ASCII capital all
    // give "en".
    const struct {
        std::string value;
        std::string expected;
    } languages[] = {{"PT_br", "pt"}, {"pt_BR", "pt"},  {"De-AT", "de"},          {"english", "en"},
                     {"", "en"},      {"it", "en"},     {" ES ", "es"},           {"\u00A0fr\u2003", "fr"},
                     {"-fr", "en"},   {"fr_", "fr"},    {"\xC3\x89S", "en"}};
    for (const auto& l : languages) {
        SCOPED_TRACE(l.value);
        EXPECT_EQ(storage::legacy_language(l.value), l.expected);
    }
}

// Flags follow legacy_setting_bool, so autoCheckUpdates "yes" gives false rather than the default.
// The "schema" key and unknown keys are ignored. Directories lose surrounding Unicode blanks, and
// a directory that is blank after trimming keeps its default.
TEST_F(Settings, LegacyEntriesOverTheDefaults) {
    struct Case {
        std::string name;
        LegacySettings legacy;
        DockSettings expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, storage::default_settings()},
        {"every key",
         {{"installVst3", "0"}, {"installAudioUnit", "TRUE"}, {"customVst3Enabled", "1"},
          {"customVst3Directory", " \t/vst3\n"}, {"contentDirectory", "\u3000/content "},
          {"autoCheckUpdates", "yes"}, {"autoDownloadUpdates", "1"}, {"language", "De-AT"}, {"schema", "7"}},
         DockSettings{3, "de", false, true, true, "/vst3", "/content", false, true}},
        {"blank content folder and other keys",
         {{"contentDirectory", "  "}, {"customVst3Directory", "  "}, {"theme", "dark"}, {"language", "english"}},
         storage::default_settings()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storage::import_legacy_settings(c.legacy), c.expected);
    }
}

// A schema 4 file is unusable, so the legacy file is imported and the result replaces it, with "
// /srv/content " trimmed.
TEST_F(Settings, LegacyFileIsImportedAndSavedWhenNoUsableFileExists) {
    write_bytes(legacy_file_,
                R"(<PROPERTIES><VALUE name="language" val="pt_BR"/><VALUE name="installAudioUnit" val="1"/>)"
                R"(<VALUE name="contentDirectory" val=" /srv/content "/></PROPERTIES>)");
    write_bytes(settings_file_, R"({"schema":4})");
    const auto expected = defaults_with([](auto& s) {
        s.language = "pt"; s.install_audio_unit = true; s.content_directory = "/srv/content";
    });
    EXPECT_EQ(storage::load_settings(), expected);
    EXPECT_EQ(stored(), base::json::write(expected));
}

// The defaults imported from an empty root are valid and saved, so the stored file wins on the
// next load and later legacy changes are ignored.
TEST_F(Settings, EmptyLegacyRootSavesTheDefaultsOnce) {
    write_bytes(legacy_file_, "<PROPERTIES/>");
    EXPECT_EQ(storage::load_settings(), storage::default_settings());
    EXPECT_EQ(stored(), base::json::write(storage::default_settings()));

    write_bytes(legacy_file_, R"(<PROPERTIES><VALUE name="language" val="fr"/></PROPERTIES>)");
    // The language stays "en" here because the stored file, not the rewritten legacy file, answers
    // this load.
    EXPECT_EQ(storage::load_settings().language, "en") << "the legacy file is no longer read";
}

// The custom path is enabled with no folder, so the imported record fails validation. It is
// returned but not saved, and the next load imports the legacy file again, picking up "de".
TEST_F(Settings, UnsavableLegacyImportIsUsedAndImportedAgain) {
    write_bytes(legacy_file_, R"(<r><VALUE name="customVst3Enabled" val="1"/><VALUE name="language" val="es"/></r>)");
    const auto expected = defaults_with([](auto& s) { s.custom_vst3_enabled = true; s.language = "es"; });
    EXPECT_EQ(storage::load_settings(), expected);
    EXPECT_FALSE(fs::exists(settings_file_));

    write_bytes(legacy_file_, R"(<r><VALUE name="customVst3Enabled" val="1"/><VALUE name="language" val="de"/></r>)");
    EXPECT_EQ(storage::load_settings().language, "de");
    EXPECT_FALSE(fs::exists(settings_file_));
}

// The cases run in order against the same tree, so each arrange step must undo what the previous
// one left at the legacy path.
TEST_F(Settings, UnreadableLegacyFileGivesTheDefaultsAndWritesNothing) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"not UTF-8", [&] { write_bytes(legacy_file_, "<r><VALUE name=\"language\" val=\"fr\xFF\"/></r>"); }},
        {"a folder", [&] { fs::remove_all(legacy_file_); fs::create_directories(legacy_file_); }},
        {"APPDATA unset",
         [&] {
             // Clears the folder left by the "a folder" case before a readable file is written.
             fs::remove_all(legacy_file_);
             write_bytes(legacy_file_, "<r><VALUE name=\"language\" val=\"fr\"/></r>");
             // Without APPDATA, the readable legacy file cannot be located, so the defaults are
             // answered.
             unsetenv("APPDATA");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Defaults come back, and nothing is saved, because no legacy import took place.
        EXPECT_EQ(storage::load_settings(), storage::default_settings());
        EXPECT_FALSE(fs::exists(settings_file_));
    }
}

}  // namespace

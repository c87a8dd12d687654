// The user's journeys through the real window: each starts the program on a
// world of its own and goes the way a user does, from the first list to
// installing, updating, removing, the settings and the languages.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "journeys/journey.hpp"

namespace journeys {
namespace {

// The titles in the exact order the rows are expected to show them; expect_titles compares the
// whole list, order included, so a reordering fails as surely as a missing product.
const std::vector<std::string> all_products = {"HESPEL", "OBLENA", "QUORVE", "TAVRIN", "ULMARI"};
// The text is expected both after saving settings and from the quick action, since neither can
// reach the update service in this build.
constexpr const char* update_service_missing = "The Zelvo Dock update service is not available in this build.";

// A file that cannot be opened gives an empty string: inserting the unopened buffer extracts
// nothing. The polling loops below rely on this and simply read again until the awaited text
// appears.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Any non-array value gives an empty vector; every item of an array must be a JSON string, or
// as_string throws.
std::vector<std::string> strings(const json::value& value) {
    std::vector<std::string> out;
    if (value.is_array()) {
        for (const json::value& item : value.as_array()) out.emplace_back(item.as_string());
    }
    return out;
}

// Used only in failure messages: {"a", "b"} becomes "[a, b]" and an empty vector becomes "[]".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return "[" + out + "]";
}

// A folder that does not exist counts as empty, so Downloads need never have been created for the
// check to pass.
bool folder_is_empty(const fs::path& folder) { return !fs::exists(folder) || fs::is_empty(folder); }

// These are only a name and an expression; nothing is looked up in the page until a step uses
// them, so they can be built before any launch.
const Control product_list = element("the product list", ".product-list");
const Control settings_button = element("the settings button", "button.icon-utility");
const Control toast = element("the toast", ".dock-toast");
const Control form_error = element("the settings error line", "form.settings-dialog .form-error");

// The row's action button (Install, Update, Installed) and the row's "…" menu button, each found
// within the row titled `product`.
Control action_of(std::string_view product) { return row_part(product, ".row-action", "action button"); }
Control menu_of(std::string_view product) { return row_part(product, ".row-menu", "\"…\" button"); }

// A field of a form, found by the text of its label.
Control path_input(std::string_view label) {
    // json::serialize of a json::string gives a quoted, escaped literal that can be spliced into
    // JavaScript. `?.` makes the expression undefined while the label is absent, so a wait on it
    // keeps polling instead of throwing.
    return {"the \"" + std::string(label) + "\" field",
            "byText('label.path-field > span', " + json::serialize(json::string(label)) +
                ")?.closest('label').querySelector('input')"};
}
// Like path_input, but matched on the bold title of a toggle row; the result is the checkbox
// itself, so `.checked` reads the switch's state.
Control toggle_input(std::string_view title) {
    return {"the \"" + std::string(title) + "\" switch",
            "byText('label.toggle-row strong', " + json::serialize(json::string(title)) +
                ")?.closest('label').querySelector('input')"};
}

// Assertions shared by the journeys, built only from Journey's read, wait_until and fail, so every
// failure still names its step.
class JourneySteps : public Journey {
protected:
    // The titles of the rows or cards shown, once `expected` shows.
    void expect_titles(const std::string& css, const std::vector<std::string>& expected) {
        // `css` is spliced inside single quotes unescaped, so callers must pass selectors without
        // a single quote.
        const std::string list = "[...document.querySelectorAll('" + css + " .product-title')].map((e) => e.textContent)";
        const json::value want = json::value_from(expected);
        // The expected list is serialized twice: once to JSON text, then again into a JavaScript
        // string literal. For {"A"}, the page compares JSON.stringify(list) with "[\"A\"]". An
        // empty `expected` waits for "[]".
        const std::string check = "JSON.stringify(" + list + ") === " + json::serialize(json::string(json::serialize(want)));
        // Five seconds; on failure the message shows the titles actually present rather than the
        // window text.
        wait_until(joined(expected) + " in " + css, check, 5000, "JSON.stringify(" + list + ")");
    }

    // Waits until the row shows this state label and action.
    void expect_row(std::string_view product, std::string_view label, std::string_view action, int timeout_ms = 30000) {
        // Only the first use of r needs `?.`: when the row is missing, the first comparison is
        // false and && never reaches the second.
        const std::string r = "row(" + json::serialize(json::string(product)) + ")";
        wait_until(std::string(product) + " labelled \"" + std::string(label) + "\" with the action \"" +
                       std::string(action) + "\"",
                   r + "?.querySelector('.product-state strong').textContent === " + json::serialize(json::string(label)) +
                       " && " + r + ".querySelector('.row-action').textContent === " +
                       json::serialize(json::string(action)),
                   timeout_ms);
    }

    // The toast shows now, or showed since record_rows() (a toast lasts
    // 5.2 s, less than a slow step may take).
    void expect_toast(std::string_view kind, std::string_view message) {
        // The message becomes a JavaScript literal once and is used in both alternatives of the
        // check.
        const std::string text = json::serialize(json::string(message));
        // A toast matches when its kind appears among the space-separated words of a recorded
        // entry and the entry ends in "|" plus the message. The "toasts seen" part of the message
        // is read once, when the wait begins.
        wait_until("the " + std::string(kind) + " toast \"" + std::string(message) + "\" (toasts seen: " +
                       json::serialize(read("return window.__toasts ?? [];")) + ")",
                   "document.querySelector('.dock-toast." + std::string(kind) + " span')?.textContent === " + text +
                       " || (window.__toasts ?? []).some((t) => t.split(' ').includes('" + std::string(kind) +
                       "') && t.endsWith('|' + " + text + "))");
    }

    // The statuses that the row showed, in order, each once.
    std::vector<std::string> statuses(std::string_view product) {
        // Only runs of the same status are collapsed: A, A, B, A yields A, B, A, so a status that
        // returns shows again.
        std::vector<std::string> out;
        for (const json::value& s : recorded(product)) {
            const std::string status(s.at("status").as_string());
            if (out.empty() || out.back() != status) out.push_back(status);
        }
        return out;
    }

    // Fails unless `wanted` appear in this order among `seen`.
    void expect_in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted,
                         const std::string& what) {
        // A subsequence test: seen [a, x, b, c] with wanted [a, c] advances next to 2 and passes.
        // Extra entries between the wanted ones are allowed, but the order is not.
        std::size_t next = 0;
        for (const std::string& s : seen) {
            if (next < wanted.size() && s == wanted[next]) ++next;
        }
        // next stops short of wanted.size() when an entry is absent or only appears before its
        // predecessor.
        if (next < wanted.size()) fail(what + " did not show " + joined(wanted) + " in order; it showed " + joined(seen));
    }
};

// ---------------------------------------------------------------- first start

TEST_F(JourneySteps, FirstStartListsTheCatalogue) {
    // Both the service and the program start in this journey's fresh world; the program's first
    // list comes from the service.
    start_service();
    launch();

    step("Your Products lists the catalogue");
    // All five rows, in the order the catalogue gives them.
    expect_titles("article.product-row", all_products);
    // TAVRIN is an instrument only in the service's catalogue.
    if (text_of(row_part("TAVRIN", ".product-meta span", "category")) != "Instrument") {
        fail("TAVRIN's row does not show the service's category \"Instrument\"");
    }
    screenshot(product_list);

    step("Explore shows the stable products");
    press(button("nav.primary-nav button", "Explore"));
    // Explore shows only stable releases, which here are OBLENA and QUORVE.
    expect_titles(".explore-card", {"OBLENA", "QUORVE"});
    screenshot(element("the first Explore card", ".explore-card"));

    step("the category tabs filter both views");
    struct Tab {
        std::string view;  // "" stays in the view
        std::string tab;
        std::string css;
        std::vector<std::string> titles;
    };
    // The rows run in order and build on each other. An empty view keeps both the current view and
    // its state, and an empty title list expects no cards or rows at all.
    const std::vector<Tab> tabs = {
        {"", "Instruments", ".explore-card", {}},
        {"", "Effects", ".explore-card", {"OBLENA", "QUORVE"}},
        {"Your Products", "Effects", "article.product-row", {"HESPEL", "OBLENA", "QUORVE", "ULMARI"}},
        {"", "Instruments", "article.product-row", {"TAVRIN"}},
        {"", "Standalones", "article.product-row", {}},
        {"", "All", "article.product-row", all_products},
    };
    for (const Tab& t : tabs) {
        step("the tab \"" + t.tab + "\"" + (t.view.empty() ? "" : " in " + t.view));
        // Switching view comes before choosing the tab, so the tab applies to the view just
        // opened.
        if (!t.view.empty()) press(button("nav.primary-nav button", t.view));
        press(button(".category-tabs button", t.tab));
        expect_titles(t.css, t.titles);
    }
    step("Standalones shows the empty state");
    // The loop ends on "All", so Standalones must be chosen again to reach the empty state.
    press(button(".category-tabs button", "Standalones"));
    wait_until("the empty state", "document.querySelector('.empty-state')");
    screenshot(element("the empty state's button", ".empty-state button"));
}

// ---------------------------------------------------------------- installing

TEST_F(JourneySteps, InstallFromARow) {
    // The installer arrives slowly enough for the progress line to be seen.
    start_service("download.trickle=2");
    // The program loads the service's catalogue; OBLENA is not on disk, so its row offers Install.
    launch();
    expect_row("OBLENA", "Not installed", "Install");
    // Recording starts before the press, so every status, label and progress change of the
    // operation is captured.
    record_rows();

    step("pressing Install");
    press(action_of("OBLENA"));
    // Both the downloading status and the progress element must be shown at once; the trickled
    // download keeps them on screen long enough.
    wait_until("OBLENA downloading", "row('OBLENA').querySelector('.product-state span').textContent === "
                                     "'Downloading signed installer' && row('OBLENA').querySelector('.row-progress')");
    screenshot(action_of("OBLENA"));

    step("the toast shows the core's message");
    // Sixty seconds, since the slowed download is the longest part of this step.
    wait_until("the ok toast \"OBLENA installed\"",
               "document.querySelector('.dock-toast.ok span')?.textContent === 'OBLENA installed'", 60000);
    screenshot(toast);

    step("the row follows the operation");
    expect_row("OBLENA", "Installed", "Installed");
    // Queueing, verifying and installing a small installer can each take
    // less than a frame, so the row need not render their status lines; the
    // events say that they came. (Update All shows a row queued for long.)
    expect_in_order(statuses("OBLENA"), {"Downloading signed installer", "VST3 detected"}, "OBLENA's status line");
    // The state label runs Not installed, Updating, Installed; other labels may appear in between.
    std::vector<std::string> labels;
    for (const json::value& s : recorded("OBLENA")) labels.emplace_back(s.at("label").as_string());
    expect_in_order(labels, {"Not installed", "Updating", "Installed"}, "OBLENA's state label");
    const std::vector<std::string> phases = {"queued",    "authorising", "downloading",
                                             "verifying", "installing",  "completed"};
    // The phases must match exactly and in order, with no extra phase and none missing.
    if (phases_sent("OBLENA") != phases) fail("the operation's phases were " + joined(phases_sent("OBLENA")));
    // Distinct consecutive progress texts seen while the status read "Downloading signed
    // installer"; repeated renders of the same text count once.
    std::vector<std::string> lines;
    for (const json::value& s : recorded("OBLENA")) {
        if (s.at("status").as_string() == "Downloading signed installer" && !s.at("progress").as_string().empty()) {
            const std::string line(s.at("progress").as_string());
            if (lines.empty() || lines.back() != line) lines.push_back(line);
        }
    }
    // Three distinct lines show that the progress moved at least twice during the download.
    if (lines.size() < 3) fail("the progress line did not move while downloading: " + joined(lines));

    step("the bundle on disk, nothing in Downloads");
    const std::string plugin = read_file(vst3_folder() / "Oblena.vst3/Contents/x86_64-win/Oblena.vst3");
    if (plugin != "ProductVersion=1.3.2\n") fail("the bundle on disk holds \"" + plugin + "\"");
    // The downloaded installer is removed once the install finishes.
    if (!folder_is_empty(downloads())) fail("the installer is still in " + downloads().string());
}

TEST_F(JourneySteps, UpdateAllUpdatesBothInTurn) {
    // Versions older than the catalogue's make both rows offer Update, and Update All appears.
    put_bundle("Oblena", "1.0.0");
    put_bundle("Tavrin", "0.2.0");
    start_service();
    launch();

    step("two products out of date");
    expect_row("OBLENA", "Update available", "Update");
    expect_row("TAVRIN", "Update available", "Update");
    const Control update_all = button("button.update-all", "Update All");
    screenshot(update_all);
    record_rows();

    step("pressing Update All");
    press(update_all);
    // Sixty seconds per product, because the two updates run one after the other.
    expect_row("OBLENA", "Installed", "Installed", 60000);
    expect_row("TAVRIN", "Installed", "Installed", 60000);
    // The Update All button goes away once nothing is left to update.
    wait_until("Update All to go", "!document.querySelector('button.update-all')");
    screenshot(product_list);

    step("one after the other");
    // The core's events, in the order the page received them: both products
    // queued at once, then the whole operation of one before any step of
    // the other. (A quick step need not render in its row, so the order is
    // read from the events; the rows show what a user sees.)
    const std::vector<std::string> events =
        strings(read("return (window.__events ?? []).map((e) => `${e.productId} ${e.phase}`);"));
    // The product ids in the order their first non-queued event arrived, with a new entry only
    // when the product changes.
    std::vector<std::string> working_order;
    std::size_t queued = 0;
    for (const std::string& e : events) {
        // The product id is the text before the first space of "productId phase".
        const std::string product = e.substr(0, e.find(' '));
        if (e.ends_with(" queued")) {
            // Once a second product has started working, any further "queued" event means a
            // product was queued late.
            if (working_order.size() > 1) fail("a product was queued late: " + joined(events));
            ++queued;
        } else if (working_order.empty() || working_order.back() != product) {
            working_order.push_back(product);
        }
    }
    // With events "a queued, b queued, a …, a completed, b …", queued is 2 and working_order is
    // [a, b]. Interleaving such as a, b, a gives three entries and fails.
    if (queued != 2 || working_order.size() != 2) fail("the updates did not run one after the other: " + joined(events));
    // The ids are compared with OBLENA's product id; whichever ran last is the second product.
    const std::string second = working_order.back() == "zelvo.oblena" ? "OBLENA" : "TAVRIN";
    // The second product sits queued while the first runs, long enough for its row to render
    // "Queued".
    expect_in_order(statuses(second), {"Queued", "VST3 detected"}, "the second product's status line");
    // Each bundle must now hold the catalogue's newer version.
    for (const auto& [bundle, version] : {std::pair{"Oblena", "1.3.2"}, std::pair{"Tavrin", "0.3.1"}}) {
        const std::string name = std::string(bundle) + ".vst3";
        const std::string plugin = read_file(vst3_folder() / name / "Contents/x86_64-win" / name);
        if (plugin != "ProductVersion=" + std::string(version) + "\n") fail(name + " holds \"" + plugin + "\"");
    }
}

TEST_F(JourneySteps, UninstallWithCreativeData) {
    put_bundle("Oblena", "1.3.2");
    // Creative data lives beside the Dock folder, under the product's own folder.
    const fs::path creative = world("local/Zelvo Audio/Oblena");
    fs::create_directories(creative / "Presets");
    // The temporary stream writes and closes at the end of this statement, so the preset exists
    // before the program starts.
    std::ofstream(creative / "Presets/Hall.preset") << "preset";
    start_service();
    launch();
    expect_row("OBLENA", "Installed", "Installed");
    // Recording begins once the row shows Installed, so the label sequence starts from that state.
    record_rows();

    step("the row's menu");
    press(menu_of("OBLENA"));
    const Control uninstall_entry = button(".product-menu button", "Uninstall");
    screenshot(uninstall_entry);
    press(uninstall_entry);

    step("the uninstall dialog");
    // The confirmation names the product in its heading.
    if (text_of(element("the dialog's heading", ".confirm-dialog h2")) != "Remove OBLENA?") {
        fail("the dialog does not name the product");
    }
    const Control everything = toggle_input("Remove creative data too");
    press(everything);
    // Pressing must actually switch the checkbox on; otherwise the creative data would be kept.
    wait_until("the creative-data switch to be on", "(" + everything.expression + ").checked");
    screenshot(everything);
    press(button(".confirm-dialog .danger-action", "Uninstall"));

    step("the removal");
    // The toast may already have gone by the time this runs; expect_toast also accepts one
    // recorded since record_rows().
    expect_toast("ok", "OBLENA uninstalled.");
    expect_row("OBLENA", "Not installed", "Install");
    wait_until("the dialog to close", "!document.querySelector('.confirm-dialog')");
    screenshot(action_of("OBLENA"));
    std::vector<std::string> labels;
    for (const json::value& s : recorded("OBLENA")) labels.emplace_back(s.at("label").as_string());
    // The label passes through Uninstalling between the two states.
    expect_in_order(labels, {"Installed", "Uninstalling", "Not installed"}, "OBLENA's state label");
    if (fs::exists(vst3_folder() / "Oblena.vst3")) fail("the bundle is still there");
    // The switch being on means the product's creative data folder is removed with the bundle.
    if (fs::exists(creative)) fail("the creative data is still there");
}

TEST_F(JourneySteps, FailingDownloadShowsTheFailure) {
    // The service sends an installer whose digest is not the catalogue's.
    start_service("download.corrupt");
    // Nothing is on disk, so OBLENA offers Install.
    launch();
    record_rows();

    step("pressing Install");
    press(action_of("OBLENA"));

    step("the failure");
    expect_toast("error", "The installer failed its SHA-256 integrity check.");
    expect_row("OBLENA", "Not installed", "Install");
    // After the failure the row drops its progress line and returns to Install.
    wait_until("no progress line", "!row('OBLENA').querySelector('.row-progress')");
    screenshot(toast);
    // The operation stops at verifying and ends as failed, so installing and completed never come.
    const std::vector<std::string> phases = {"queued", "authorising", "downloading", "verifying", "failed"};
    if (phases_sent("OBLENA") != phases) fail("the operation's phases were " + joined(phases_sent("OBLENA")));
    // The rejected installer must not remain in Downloads, and nothing may be installed from it.
    if (!folder_is_empty(downloads())) fail("something is left in " + downloads().string());
    if (fs::exists(vst3_folder() / "Oblena.vst3")) fail("a bundle was installed");
}

// ---------------------------------------------------------------- settings

TEST_F(JourneySteps, SettingsAreCheckedChosenAndSaved) {
    start_service();
    launch();
    // The file only exists once settings are saved, which makes it possible to prove that the
    // refused save wrote nothing.
    const fs::path settings_file = dock_folder() / "settings.v2.json";

    step("the dialog opens from the header");
    press(settings_button);
    const Control custom = toggle_input("Custom VST3 path");
    screenshot(custom);

    step("a blank custom folder is refused");
    // Turning the switch on reveals the VST3 directory field, which starts out blank.
    press(custom);
    const Control folder = path_input("VST3 directory");
    wait_until("the VST3 directory field", folder.expression);
    const Control save = button("form.settings-dialog button.primary", "Save Settings");
    press(save);
    // Saving with the switch on but no folder is refused with this line.
    if (text_of(form_error) != "Choose a custom VST3 directory or disable the custom path.") {
        fail("the error line shows \"" + text_of(form_error) + "\"");
    }
    screenshot(form_error);
    // The refusal writes nothing to disk.
    if (fs::exists(settings_file)) fail("the refused settings were written");

    step("Browse fills the folder from the chooser");
    press(button(".path-field button", "Choose VST3 directory"));
    wait_until("the chosen folder in the field",
               "(" + folder.expression + ").value === " + json::serialize(json::string(chosen_folder().string())));
    screenshot(folder);

    step("typing a content folder, Enter saves");
    const std::string content_folder = "/srv/Zelvo content";
    // replace empties the field first, so the typed text is the whole value.
    type(path_input("Default content installation path"), content_folder, true);
    // Enter pressed in a field of the form submits it, just as the Save button would.
    type(folder, enter_key);
    // Either answer ends the wait: an error line, or the dialog closing.
    wait_until("the answer", "document.querySelector('form.settings-dialog .form-error') || "
                             "!document.querySelector('form.settings-dialog')");
    const std::string stored = read_file(settings_file);
    // The checks look for compact JSON, with no space after the colon, for all three stored
    // values.
    if (stored.find("\"customVst3Enabled\":true") == std::string::npos ||
        stored.find("\"customVst3Directory\":" + json::serialize(json::string(chosen_folder().string()))) ==
            std::string::npos ||
        stored.find("\"contentDirectory\":" + json::serialize(json::string(content_folder))) == std::string::npos) {
        fail("the settings file holds " + stored);
    }
    // Without the update library the save answers its error after writing.
    if (text_of(form_error) != update_service_missing) fail("the error line shows \"" + text_of(form_error) + "\"");
    // The error line comes after the file has been written, so the saved values stay despite the
    // error.
    screenshot(form_error);

    step("the stored values show afterwards");
    // Escape closes the dialog; reopening it shows what the program reads back, not what was
    // typed.
    key(escape_key);
    wait_until("the dialog to close", "!document.querySelector('form.settings-dialog')");
    press(settings_button);
    wait_until("the stored custom folder switched on", "(" + custom.expression + ")?.checked");
    wait_until("the stored folder in the field",
               "(" + folder.expression + ")?.value === " + json::serialize(json::string(chosen_folder().string())));
    screenshot(folder);
}

TEST_F(JourneySteps, CheckForDockUpdatesWithoutTheLibrary) {
    start_service();
    launch();
    step("the quick action in the settings");
    press(settings_button);
    press(button(".settings-quick-actions button", "Check for Dock updates"));
    expect_toast("error", update_service_missing);
    // A failed check reports through a toast and leaves the settings dialog open.
    if (!read("return !!document.querySelector('form.settings-dialog');").as_bool()) fail("the dialog closed");
    screenshot(toast);
}

// ---------------------------------------------------------------- languages

TEST_F(JourneySteps, EachLanguageShowsItsTexts) {
    start_service();
    launch();
    struct Language {
        std::string code, name, your_products, explore, settings, install;
    };
    const std::vector<Language> languages = {
        {"de", "Deutsch", "Deine Produkte", "Entdecken", "Einstellungen", "Installieren"},
        {"fr", "Français", "Vos produits", "Explorer", "Réglages", "Installer"},
        {"es", "Español", "Tus productos", "Explorar", "Ajustes", "Instalar"},
        {"pt", "Português", "Os teus produtos", "Explorar", "Definições", "Instalar"},
        {"en", "English", "Your Products", "Explore", "Settings", "Install"},
    };
    // Its text shows the chosen language's code in capitals.
    const Control language_button = element("the language button", "button.language-button");
    for (const Language& l : languages) {
        step("choosing " + l.name);
        press(language_button);
        // The entry is chosen through WebDriver's element click rather than a pointer press.
        click(button(".language-menu button", l.name));
        std::string upper = l.code;
        // Maps lowercase ASCII letters only; "de" becomes "DE", which fits the codes listed here.
        for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
        wait_until("the button to show " + upper, "document.querySelector('button.language-button').textContent === '" +
                                                     upper + "'");
        // The page helper row() can be used inside read bodies as well as wait expressions.
        const json::value shown = read(R"js(return {
            nav: [...document.querySelectorAll("nav.primary-nav button")].map((e) => e.textContent),
            heading: document.querySelector(".page-head h1").textContent,
            settings: document.querySelector("button.icon-utility").getAttribute("aria-label"),
            install: row("OBLENA").querySelector(".row-action").textContent };)js");
        // Object keys may come in any order, but the nav array must match in order.
        const json::value expected = {{"nav", json::array{json::string(l.your_products), json::string(l.explore)}},
                                      {"heading", l.your_products},
                                      {"settings", l.settings},
                                      {"install", l.install}};
        if (shown != expected) fail("the window shows " + json::serialize(shown) + " instead of " + json::serialize(expected));
        screenshot(language_button);
        const fs::path file = dock_folder() / "settings.v2.json";
        const std::string stored = "\"language\":\"" + l.code + "\"";
        // Polls for up to 250 × 20 ms, which is five seconds, for the choice to reach the settings
        // file.
        for (int i = 0; i < 250 && read_file(file).find(stored) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (read_file(file).find(stored) == std::string::npos) {
            fail("the settings file holds " + read_file(file));
        }
    }
}

// ---------------------------------------------------------------- links, service

TEST_F(JourneySteps, SecondLaunchWithALinkShowsItsResult) {
    start_service();
    launch();
    step("a second launch with a link");
    // The second launch must end with exit code 0; its link is then expected to surface in the
    // window already running.
    const int code = launch_again({"zelvodock://open/product?id=zelvo.oblena"});
    if (code != 0) fail("the second launch ended with " + std::to_string(code));
    expect_toast("error", "The Zelvo Dock link action is not supported.");
    screenshot(toast);
}

TEST_F(JourneySteps, ServiceStoppedShowsCacheThenBuiltIn) {
    start_service();
    launch();
    step("the service's list");
    if (text_of(row_part("TAVRIN", ".product-meta span", "category")) != "Instrument") fail("not the service's list");
    // The session ends before the service stops, so the next launch finds no service at all.
    quit();

    stop_service();
    launch();
    step("the cached list without the service");
    expect_titles("article.product-row", all_products);
    // Without a service, the list comes from the cache written during the first launch, which
    // still says Instrument.
    if (text_of(row_part("TAVRIN", ".product-meta span", "category")) != "Instrument") fail("not the cached list");
    screenshot(product_list);
    quit();

    // Removing the cache leaves only the built-in catalogue, where TAVRIN is an Effect.
    fs::remove(dock_folder() / "catalog-cache.json");
    launch();
    step("the built-in list without service or cache");
    expect_titles("article.product-row", all_products);
    if (text_of(row_part("TAVRIN", ".product-meta span", "category")) != "Effect") fail("not the built-in list");
    screenshot(product_list);
}

// ---------------------------------------------------------------- the window

TEST_F(JourneySteps, WindowLimitsKeepEveryRowControlReachable) {
    start_service();
    launch();

    step("the window cannot be made smaller than 780 x 580");
    // Asks for a size below the limits; resize returns what the window actually became.
    const auto [width, height] = resize(600, 400);
    if (width < 780 || height < 580) {
        fail("the window became " + std::to_string(width) + " x " + std::to_string(height));
    }
    // The page inside must also keep at least the minimum size, not only the outer frame.
    const json::value inner = read("return [innerWidth, innerHeight];");
    if (inner.at(0).to_number<int>() < 780 || inner.at(1).to_number<int>() < 580) {
        fail("the page became " + json::serialize(inner));
    }

    // The minimum size first, then a larger one.
    for (const auto& [w, h] : {std::pair{780, 580}, std::pair{1100, 780}}) {
        const std::string size = std::to_string(w) + " x " + std::to_string(h);
        step("every row control at " + size);
        resize(w, h);
        for (const std::string& product : all_products) {
            // Every action and menu button of every row must be reachable at this size before any
            // menu is pressed.
            for (const Control& control : {action_of(product), menu_of(product)}) {
                if (const Reach where = reach(control); !where.ok) {
                    fail("at " + size + " a press on " + control.name + " would not reach it: " + where.detail);
                }
            }
            // The menu opens and closes under the pointer.
            press(menu_of(product));
            // A second press on the same "…" button closes the menu again.
            wait_until(product + "'s menu to open", "row('" + product + "').querySelector('.product-menu')", 3000);
            press(menu_of(product));
            wait_until(product + "'s menu to close", "!row('" + product + "').querySelector('.product-menu')", 3000);
        }
        // The last row's menu button is the one nearest the bottom edge.
        screenshot(menu_of(all_products.back()));
    }
}

// ---------------------------------------------------------------- the row's menu

// An entry of the product's open options menu, by its text.
Control menu_entry(std::string_view product, std::string_view entry) {
    // When the row or menu is missing, the expression returns null instead of throwing.
    return {std::string(product) + "'s menu entry \"" + std::string(entry) + "\"",
            "[...(row(" + json::serialize(json::string(product)) +
                ")?.querySelectorAll('.product-menu button') ?? [])].find((b) => b.textContent.trim() === " +
                json::serialize(json::string(entry)) + ") ?? null"};
}

// The visible part of the product list, for page expressions.
constexpr const char* list_view = R"js(
const list = document.querySelector(".product-list");
const box = list.getBoundingClientRect();
const view = { top: box.top + list.clientTop, bottom: box.top + list.clientTop + list.clientHeight };
)js";

// TAVRIN alone is left uninstalled, so every other menu includes Uninstall.
TEST_F(JourneySteps, EveryRowMenuOpensInSightOfTheList) {
    // Installed products offer "Uninstall" in their menus; TAVRIN, not
    // installed, offers only the other two entries.
    for (const auto& [bundle, version] : {std::pair{"Hespel", "0.1.0"}, std::pair{"Oblena", "1.3.2"},
                                          std::pair{"QUORVE", "0.3.1"}, std::pair{"ULMARI", "0.1.1"}}) {
        // The bundles are written before the service starts, so the first list already shows them
        // as installed.
        put_bundle(bundle, version);
    }
    start_service();
    launch();
    // Waiting for both rows ensures the install states are settled before any menu opens.
    expect_row("ULMARI", "Installed", "Installed");
    expect_row("TAVRIN", "Not installed", "Install");
    const fs::path tools_log = world("tools.log");

    // Opens the product's menu and checks that every entry of it lies inside
    // the list's visible part, once the menu has come to rest.
    const auto open_menu = [&](const std::string& product) {
        // The "…" button toggles the menu, so it is pressed only while the menu is closed.
        if (!read("return !!row(" + json::serialize(json::string(product)) + ").querySelector('.product-menu');").as_bool()) {
            press(menu_of(product));
        }
        wait_until(product + "'s menu to open and come to rest",
                   "row(" + json::serialize(json::string(product)) + ").querySelector('.product-menu') && still()", 3000);
        // Both rectangles are in viewport coordinates; the list's visible part excludes its
        // borders and any horizontal scrollbar.
        const json::value seen = read(std::string(list_view) + "const menu = row(" + json::serialize(json::string(product)) +
                                      R"js().querySelector(".product-menu").getBoundingClientRect();
return { inside: menu.top >= view.top && menu.bottom <= view.bottom,
         where: `the menu spans ${menu.top}-${menu.bottom} px, the list shows ${view.top}-${view.bottom} px`,
         entries: [...row()js" + json::serialize(json::string(product)) +
                                      R"js().querySelectorAll(".product-menu button")].map((b) => b.textContent.trim()) };)js");
        // Every part of the menu must lie within the list's visible part, not merely inside the
        // window.
        if (!seen.at("inside").as_bool()) fail(product + "'s menu is not wholly in sight: " + std::string(seen.at("where").as_string()));
        return strings(seen.at("entries"));
    };

    // Presses each entry where it is shown and sees its effect, closing what
    // it opened; answers whether "Uninstall" was among them.
    const auto press_each_entry = [&](const std::string& where, const std::string& product,
                                      const std::vector<std::string>& entries) {
        // A quoted JavaScript literal of the product's title, for use in the page expressions
        // below.
        const std::string name = json::serialize(json::string(product));
        std::string lower_name = product;
        // Maps only A to Z correctly, which holds for the capitalised titles used here.
        for (char& c : lower_name) c = static_cast<char>(c - 'A' + 'a');
        for (const std::string& entry : entries) {
            step(where + ": " + product + "'s \"" + entry + "\"");
            open_menu(product);
            // No scrolling happens first, so the entry must already be visible where the menu
            // placed it.
            press_where_shown(menu_entry(product, entry));
            if (entry == "Product details") {
                wait_until("the details sheet of " + product,
                           "document.querySelector('.product-sheet h2')?.textContent === " + name);
                press(button(".sheet-copy .sheet-close", "Close product details"));
                wait_until("the sheet to close", "!document.querySelector('.sheet-layer')");
            } else if (entry == "Release notes") {
                // The release-notes address is built from the lower-cased name.
                const std::string url = "https://zelvoaudio.com/products/" + lower_name + "/release-notes/";
                // Polls the log for up to five seconds, as the opener runs outside the page.
                for (int i = 0; i < 250 && read_file(tools_log).find(url) == std::string::npos; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                if (read_file(tools_log).find(url) == std::string::npos) {
                    fail("the link opener was not asked for " + url + "; it was asked for: " + read_file(tools_log));
                }
                // Removing the log means a later product's check cannot match an address left over
                // from an earlier one.
                std::filesystem::remove(tools_log);
            } else if (entry == "Uninstall") {
                wait_until("the uninstall dialog of " + product,
                           "document.querySelector('.confirm-dialog h2')?.textContent === 'Remove ' + " + name + " + '?'");
                // Cancel leaves the product installed, so later menus still offer Uninstall.
                press(button(".confirm-dialog button.secondary", "Cancel"));
                wait_until("the dialog to close", "!document.querySelector('.modal-layer')");
            } else {
                // Only the three known entries are accepted, so a new entry fails until this
                // journey learns how to handle it.
                fail(product + "'s menu holds an unknown entry \"" + entry + "\"");
            }
        }
        // The "…" button closes a menu that stayed open.
        if (read("return !!row(" + name + ").querySelector('.product-menu');").as_bool()) press(menu_of(product));
        // The menu must be closed before the next product or list position is tried.
        wait_until(product + "'s menu to close", "!row(" + name + ").querySelector('.product-menu')", 3000);
        // The answer lets the caller prove that an Uninstall entry was exercised at each position.
        return std::find(entries.begin(), entries.end(), "Uninstall") != entries.end();
    };

    // Runs the larger size first, then the minimum, where the rows have least room.
    for (const auto& [w, h] : {std::pair{1100, 780}, std::pair{780, 580}}) {
        const std::string size = std::to_string(w) + " x " + std::to_string(h);
        resize(w, h);
        // A list that does not scroll has no rows at its edge, so the positions below would test
        // nothing.
        if (!read(std::string(list_view) + "return list.scrollHeight > list.clientHeight + 1;").as_bool()) {
            fail("at " + size + " the product list does not scroll, so no row sits at its edge");
        }
        // Where the wheel leaves the list, from its start. A little way down
        // at the smaller size, the second row's menu has room on neither side
        // of its button.
        const std::vector<std::pair<std::string, int>> positions = {
            {"at its start", 0}, {"scrolled a little way", 70}, {"scrolled to its end", 20000}};
        // A distance of 0 skips the second wheel turn; 20000 is more than the content, so the list
        // stops at its end.
        for (const auto& [position, distance] : positions) {
            step("the list " + position + " at " + size);
            // Scrolling back to the start each time means each distance is measured from the top.
            wheel(product_list, -20000);
            // list_view declares constants, so it is wrapped in a function that is called at once
            // to make a single expression.
            wait_until("the list at its start", std::string("(() => {") + list_view + "return list.scrollTop === 0 && still(); })()");
            if (distance > 0) {
                wheel(product_list, distance);
                // window.__listAt keeps scrollTop between polls; `same` is true only when two
                // polls in a row see the same value, which means scrolling has stopped. `at > 0`
                // requires that the list actually moved.
                wait_until("the list to come to rest " + position,
                           std::string("(() => {") + list_view +
                               "const at = list.scrollTop; const same = window.__listAt === at; window.__listAt = at;"
                               " return at > 0 && same && still(); })()");
            }
            // The rows whose "…" button the list shows whole.
            const std::vector<std::string> shown = strings(read(std::string(list_view) + R"js(
return [...list.querySelectorAll("article.product-row")].filter((r) => {
  const b = r.querySelector(".row-menu").getBoundingClientRect();
  return b.top >= view.top && b.bottom <= view.bottom;
}).map((r) => r.querySelector(".product-title").textContent);)js"));
            // At least one row's "…" button must be wholly visible at each position.
            if (shown.empty()) fail("the list shows no row's \"…\" button whole");
            // Takes the first, middle and last visible rows. The list is ordered, so duplicates
            // sit next to each other: [A, B] gives [A, B, B] and then [A, B].
            std::vector<std::string> products = {shown.front(), shown[shown.size() / 2], shown.back()};
            products.erase(std::unique(products.begin(), products.end()), products.end());
            bool uninstall_checked = false;
            const std::string where = "the list " + position + " at " + size;
            for (const std::string& product : products) {
                step(where + ": " + product + "'s menu");
                const std::vector<std::string> entries = open_menu(product);
                // The menu of the last row in sight is the one that has least
                // room below it.
                if (product == products.back()) screenshot(menu_entry(product, entries.back()));
                // The call comes first in the || expression, so every product's entries are
                // pressed even after Uninstall has already been seen.
                uninstall_checked = press_each_entry(where, product, entries) || uninstall_checked;
            }
            // Each position must include at least one installed product's menu.
            if (!uninstall_checked) fail("no menu with \"Uninstall\" was tried with the list " + position);
        }
    }
}

}  // namespace
}  // namespace journeys

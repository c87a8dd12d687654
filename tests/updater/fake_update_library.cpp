// A stand-in for the self-update library. Every entry point appends one line
// naming itself and its arguments to the file named by
// ZELVO_FAKE_UPDATER_LOG, so that a test can read back what the bridge called
// and in which order. Build variants leave out an entry point or refuse the
// public key.

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef FAKE_KEY_RESULT
#define FAKE_KEY_RESULT 1
#endif

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void record(const std::string& line) {
    const char* path = std::getenv("ZELVO_FAKE_UPDATER_LOG");
    if (path == nullptr) return;
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fputs((line + "\n").c_str(), file);
        std::fclose(file);
    }
}

// ASCII as it is, every other UTF-16 unit as \uXXXX.
std::string show(const char16_t* text) {
    std::string out;
    for (; *text != u'\0'; ++text) {
        if (*text < 0x80) {
            out += static_cast<char>(*text);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(*text));
            out += escaped;
        }
    }
    return out;
}

}  // namespace

FAKE_EXPORT void win_sparkle_set_appcast_url(const char* url) {
    record(std::string("win_sparkle_set_appcast_url(") + url + ")");
}

FAKE_EXPORT int win_sparkle_set_eddsa_public_key(const char* key) {
    record(std::string("win_sparkle_set_eddsa_public_key(") + key + ")");
    return FAKE_KEY_RESULT;
}

FAKE_EXPORT void win_sparkle_set_app_details(const char16_t* company, const char16_t* app, const char16_t* version) {
    record("win_sparkle_set_app_details(" + show(company) + ", " + show(app) + ", " + show(version) + ")");
}

FAKE_EXPORT void win_sparkle_set_app_build_version(const char16_t* build) {
    record("win_sparkle_set_app_build_version(" + show(build) + ")");
}

FAKE_EXPORT void win_sparkle_set_update_check_interval(int seconds) {
    record("win_sparkle_set_update_check_interval(" + std::to_string(seconds) + ")");
}

FAKE_EXPORT void win_sparkle_set_automatic_check_for_updates(int state) {
    record("win_sparkle_set_automatic_check_for_updates(" + std::to_string(state) + ")");
}

#ifndef FAKE_WITHOUT_INIT
FAKE_EXPORT void win_sparkle_init() { record("win_sparkle_init()"); }
#endif

#ifndef FAKE_WITHOUT_CHECK_UI
FAKE_EXPORT void win_sparkle_check_update_with_ui() { record("win_sparkle_check_update_with_ui()"); }
#endif

FAKE_EXPORT void win_sparkle_cleanup() { record("win_sparkle_cleanup()"); }

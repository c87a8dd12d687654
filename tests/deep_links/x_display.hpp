#pragma once
// The X display as a test sees it: finds a program's window and reads and
// changes its state. Xlib's names stay in x_display.cpp (its macros clash
// with GoogleTest's).

#include <memory>
#include <string>

namespace app_test {
class ChildProcess;
}

namespace deep_links_test {

// An X server of the test's own (Xvfb), so that no window of another test
// running at the same time can take the input focus. Ended when dropped.
class OwnXServer {
public:
    // Its output goes to `log_file`.
    explicit OwnXServer(const std::string& log_file);
    ~OwnXServer();
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;
    // ":N", or empty when the server did not start.
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<app_test::ChildProcess> server_;
    std::string display_;
};

class XDisplay {
public:
    // The display named by DISPLAY, or `name`.
    explicit XDisplay(const std::string& name = "");
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    bool open() const { return display_ != nullptr; }

    // The shown top-level window titled `title` of the process whose
    // environment holds `env_entry` (GTK's hidden leader window carries the
    // title too); 0 when there is none (yet).
    unsigned long find(const std::string& title, const std::string& env_entry) const;
    bool viewable(unsigned long window) const;
    // Whether the input focus lies in `window` or a window inside it.
    bool focused(unsigned long window) const;
    // Unmaps the window and moves the input focus away from it.
    void hide_and_unfocus(unsigned long window) const;

private:
    void* display_;
};

}  // namespace deep_links_test

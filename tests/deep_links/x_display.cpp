/*
 * Starts a private Xvfb server for a test and inspects windows on an X display. OwnXServer
 * launches Xvfb and polls its log until the display number shows up, giving ":N". XDisplay opens a
 * connection and silences X errors. find matches top-level windows by title, mapped state and the
 * owner's environment, which it reads from /proc using the _NET_WM_PID property. focused climbs
 * parents from the focus window, and hide_and_unfocus unmaps a window and sends focus to
 * PointerRoot.
 */
#include "deep_links/x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "app/program_process.hpp"

namespace deep_links_test {

namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

// Reads _NET_WM_PID as a single 32-bit CARDINAL, which Xlib hands back as a long. Returns 0 when
// the property is missing or has another type or shape.
long pid_of(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    const Atom property = ::XInternAtom(display, "_NET_WM_PID", False);
    if (::XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) == Success &&
        data != nullptr) {
        if (items == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
        ::XFree(data);
    }
    return pid;
}

bool process_has(long pid, const std::string& env_entry) {
    if (pid <= 0) return false;
    const std::string environ_text = app_test::read_text("/proc/" + std::to_string(pid) + "/environ");
    const std::string nul(1, '\0');
    // Putting a NUL before the whole text and around the entry makes only a whole entry match:
    // "A=1" is found in "\0B=2\0A=1\0" but not inside "XA=12".
    return (nul + environ_text).find(nul + env_entry + nul) != std::string::npos;
}

}  // namespace

OwnXServer::OwnXServer(const std::string& log_file) {
    // The server writes its display number and a line end to standard
    // output, which goes to the log (its messages go to standard error).
    const std::vector<std::string> argv = {"Xvfb",   "-displayfd", "1",     "-screen", "0", "1280x1024x24",
                                           "-nolisten", "tcp",      "-noreset"};
    server_ = std::make_unique<app_test::ChildProcess>(argv, app_test::environment_with({}), log_file);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends early if Xvfb exits, and after 30 seconds at most; display_ then stays empty.
    while (std::chrono::steady_clock::now() < give_up && server_->running()) {
        const std::string log = app_test::read_text(log_file);
        // Only lines ended by a newline are checked, so a number still being written is picked up
        // on a later poll.
        for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = log.substr(start, end - start);
            // A line of digits alone is the display number, so "7" gives ":7".
            if (!line.empty() && std::ranges::all_of(line, [](unsigned char c) { return std::isdigit(c) != 0; })) {
                display_ = ":" + line;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

OwnXServer::~OwnXServer() = default;

// Windows of other tests' programs may come and go meanwhile: errors about
// them are ignored.
XDisplay::XDisplay(const std::string& name) : display_(::XOpenDisplay(name.empty() ? nullptr : name.c_str())) {
    ::XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XDisplay::~XDisplay() {
    if (display_ != nullptr) ::XCloseDisplay(as_display(display_));
}

unsigned long XDisplay::find(const std::string& title, const std::string& env_entry) const {
    Display* display = as_display(display_);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (::XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 0;
    // Only direct children of the root are checked, and the loop stops at the first match.
    for (unsigned i = 0; i < count && found == 0; ++i) {
        char* name = nullptr;
        if (::XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            if (name == title && viewable(children[i]) && process_has(pid_of(display, children[i]), env_entry)) {
                found = children[i];
            }
            ::XFree(name);
        }
    }
    if (children != nullptr) ::XFree(children);
    return found;
}

bool XDisplay::viewable(unsigned long window) const {
    XWindowAttributes attributes{};
    return ::XGetWindowAttributes(as_display(display_), window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

bool XDisplay::focused(unsigned long window) const {
    Display* display = as_display(display_);
    Window focus = 0;
    int revert = 0;
    ::XGetInputFocus(display, &focus, &revert);
    // None, PointerRoot and the root all mean that the focus lies in no program window, so the
    // climb stops there.
    while (focus != 0 && focus != PointerRoot && focus != DefaultRootWindow(display)) {
        if (focus == window) return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        // XQueryTree is called only to get the parent, and the child list is freed at once.
        if (::XQueryTree(display, focus, &root, &parent, &children, &count) == 0) return false;
        if (children != nullptr) ::XFree(children);
        focus = parent;
    }
    return false;
}

void XDisplay::hide_and_unfocus(unsigned long window) const {
    Display* display = as_display(display_);
    ::XUnmapWindow(display, window);
    ::XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    ::XSync(display, False);
}

}  // namespace deep_links_test

// startup_probe: starts a web-view program, measures the time from its start
// to the first frame that shows the page, waits for the page to settle, then
// measures the memory of its processes and their wake-ups while idle.
//
//   startup_probe [--trace] <most settle seconds> <idle seconds> <program> [arguments...]
//
// The page's frame is recognised on screen: the window maps at the top-left
// corner of a display without a window manager, and the page's heading
// paints light text on a dark background there, which neither the empty
// screen (black) nor an unpainted window (the theme's light grey) shows.
// Prints "first_frame_ms <n>"; then "settled_ms <n>", the time from the
// first frame until the page had settled (with " not_settled" when it had
// not within the most settle seconds; 0 of them skips the wait); then
// "rss_kib <total>" and "pss_kib <total>" with one "process <pid> <name>
// <rss kib> <pss kib>" line for each of its processes; then, over the idle
// time that follows, "wakeups <n>": the context switches of every thread of
// every process of the program (the program and all its descendants: the
// web and network processes), and "ui_wakeups <n>": those of the program's
// own process alone. --trace also prints the wake-ups of each settle window
// and of each idle second.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool page_painted(Display* display) {
    constexpr int width = 320, height = 80;
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    int light = 0, dark_not_black = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
            const unsigned level = (r + g + b) / 3;
            if (level > 200) ++light;
            else if (level >= 4 && level < 60) ++dark_not_black;
        }
    }
    XDestroyImage(image);
    return light > 50 && dark_not_black > width * height / 2;
}

struct ProcessInfo {
    int parent = 0;
    std::string name;
    long rss_kib = 0;
    long pss_kib = 0;
};

long proportional_kib(int pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        std::istringstream fields(line);
        std::string key;
        long kib = 0;
        if (fields >> key >> kib && key == "Pss:") return kib;
    }
    return 0;
}

std::map<int, ProcessInfo> all_processes(bool with_memory) {
    std::map<int, ProcessInfo> out;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        ProcessInfo info;
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            if (key == "Name:") fields >> info.name;
            else if (key == "PPid:") fields >> info.parent;
            else if (key == "VmRSS:") fields >> info.rss_kib;
        }
        if (info.name.empty()) continue;  // ended while being read
        if (with_memory) info.pss_kib = proportional_kib(std::stoi(pid_text));
        out.emplace(std::stoi(pid_text), info);
    }
    return out;
}

// The program and every process below it (web and network processes).
std::vector<std::pair<int, ProcessInfo>> process_tree(int root, bool with_memory) {
    const auto processes = all_processes(with_memory);
    std::vector<std::pair<int, ProcessInfo>> tree;
    std::vector<int> open = {root};
    while (!open.empty()) {
        const int pid = open.back();
        open.pop_back();
        if (const auto found = processes.find(pid); found != processes.end()) tree.emplace_back(pid, found->second);
        for (const auto& [child, info] : processes) {
            if (info.parent == pid) open.push_back(child);
        }
    }
    return tree;
}

// Voluntary and involuntary context switches of each thread (by thread id,
// unique across the system) of the given processes.
using Switches = std::map<int, long>;

void add_context_switches(int pid, Switches& threads) {
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream status(task.path() / "status");
        long total = 0;
        bool read = false;
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            std::string key;
            long count = 0;
            if (fields >> key >> count && key.ends_with("ctxt_switches:")) {
                total += count;
                read = true;
            }
        }
        if (read) threads[std::stoi(task.path().filename().string())] = total;
    }
}

// One reading of the switches of the program's own process and of its whole
// tree (the program, its web and network processes and anything below).
struct Reading {
    Switches own;
    Switches tree;
};

Reading read_switches(int root) {
    Reading reading;
    add_context_switches(root, reading.own);
    for (const auto& [pid, info] : process_tree(root, false)) add_context_switches(pid, reading.tree);
    return reading;
}

// The switches between two readings; a thread that ended in between is not
// counted, one that started is counted from zero.
long switches_between(const Switches& before, const Switches& after) {
    long total = 0;
    for (const auto& [thread, count] : after) {
        const auto earlier = before.find(thread);
        total += count - (earlier == before.end() ? 0 : earlier->second);
    }
    return total;
}

// A fingerprint of what the window area shows, to tell whether anything on
// screen is still moving (an overlay scrollbar fading out, a spinner).
std::uint64_t screen_fingerprint(Display* display) {
    constexpr int width = 1100, height = 780;
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    const auto* bytes = reinterpret_cast<const unsigned char*>(image->data);
    const std::size_t size = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    XDestroyImage(image);
    return hash;
}

// Settling. The page keeps working for a while after its first frame (its
// product list arrives, fonts swap in, the overlay scrollbars show and fade
// out), and all of that wakes the processes far more often than idling
// does. The probe watches the whole tree in windows of `window` length and
// takes the page as settled once
//  - the screen has not changed for `still_windows` windows in a row, so
//    nothing is drawing (a fade wakes the processes at a steady rate, which
//    a test of the rate alone would take for idling), and
//  - the wake-ups of the last window are at least those of the window
//    before it, less a tenth and 5 for noise: the rate has stopped falling.
// It gives up at `most`, and says so.
constexpr auto window = std::chrono::milliseconds(1000);
constexpr auto screen_tick = std::chrono::milliseconds(250);
constexpr int still_windows = 2;

bool stopped_falling(long before, long last) { return 10 * last >= 9 * before - 50; }

struct Settled {
    bool settled = false;
    std::chrono::milliseconds after{0};
};

Settled wait_until_settled(Display* display, int root, std::chrono::seconds most, bool trace) {
    const auto start = Clock::now();
    std::uint64_t shown = screen_fingerprint(display);
    Reading previous = read_switches(root);
    long previous_wakeups = -1;
    int still = 0;
    while (Clock::now() - start < most) {
        bool changed = false;
        for (auto tick = Clock::now() + window; Clock::now() < tick;) {
            std::this_thread::sleep_for(screen_tick);
            const std::uint64_t now_shown = screen_fingerprint(display);
            changed = changed || now_shown != shown;
            shown = now_shown;
        }
        Reading current = read_switches(root);
        const long wakeups = switches_between(previous.tree, current.tree);
        const long own = switches_between(previous.own, current.own);
        previous = std::move(current);
        still = changed ? 0 : still + 1;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (trace) {
            std::printf("settle_window %lld %ld %ld %s\n", static_cast<long long>(elapsed.count()), wakeups, own,
                        changed ? "moving" : "still");
        }
        const bool settled = still >= still_windows && previous_wakeups >= 0 && stopped_falling(previous_wakeups, wakeups);
        previous_wakeups = wakeups;
        if (settled) return {true, elapsed};
    }
    return {false, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool trace = argc > 1 && std::string_view(argv[1]) == "--trace";
    if (trace) ++first;
    if (argc - first < 3) {
        std::fprintf(stderr,
                     "usage: startup_probe [--trace] <most settle seconds> <idle seconds> <program> [arguments...]\n");
        return 2;
    }
    const int settle_seconds = std::stoi(argv[first]);
    const int idle_seconds = std::stoi(argv[first + 1]);
    char** program = argv + first + 2;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "startup_probe: no display\n");
        return 2;
    }
    if (page_painted(display)) {
        std::fprintf(stderr, "startup_probe: the screen already shows a page; is another window open?\n");
        return 2;
    }

    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execvp(program[0], program);
        std::perror("startup_probe: exec");
        _exit(127);
    }
    bool painted = false;
    while (!(painted = page_painted(display))) {
        if (waitpid(child, nullptr, WNOHANG) == child) break;
        if (Clock::now() - start > std::chrono::seconds(60)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto first_frame = Clock::now();
    if (!painted) {
        std::fprintf(stderr, "startup_probe: the page never appeared\n");
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        return 1;
    }
    std::printf("first_frame_ms %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first_frame - start).count()));
    std::fflush(stdout);

    if (settle_seconds > 0) {
        const Settled settled = wait_until_settled(display, child, std::chrono::seconds(settle_seconds), trace);
        std::printf("settled_ms %lld%s\n", static_cast<long long>(settled.after.count()),
                    settled.settled ? "" : " not_settled");
        std::fflush(stdout);
    }
    long total = 0, proportional = 0;
    for (const auto& [pid, info] : process_tree(child, true)) {
        std::printf("process %d %s %ld %ld\n", pid, info.name.c_str(), info.rss_kib, info.pss_kib);
        total += info.rss_kib;
        proportional += info.pss_kib;
    }
    std::printf("rss_kib %ld\npss_kib %ld\n", total, proportional);
    std::fflush(stdout);

    if (idle_seconds > 0) {
        const Reading before = read_switches(child);
        if (trace) {
            // Readings of /proc wake none of the measured processes, so the
            // trace does not change the totals.
            Reading last = before;
            for (int second = 1; second <= idle_seconds; ++second) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                Reading now = read_switches(child);
                std::printf("idle_second %d %ld %ld\n", second, switches_between(last.tree, now.tree),
                            switches_between(last.own, now.own));
                last = std::move(now);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        }
        const Reading after = read_switches(child);
        std::printf("wakeups %ld\nui_wakeups %ld\n", switches_between(before.tree, after.tree),
                    switches_between(before.own, after.own));
        std::fflush(stdout);
    }

    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    return 0;
}

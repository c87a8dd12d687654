// startup_probe: starts a web-view program, measures the time from its start
// to the first frame that shows the page, then the memory of its processes.
//
//   startup_probe <settle seconds> <idle seconds> <program> [arguments...]
//
// The page's frame is recognised on screen: the window maps at the top-left
// corner of a display without a window manager, and the page's heading
// paints light text on a dark background there, which neither the empty
// screen (black) nor an unpainted window (the theme's light grey) shows.
// Prints "first_frame_ms <n>", then after the settle time "rss_kib <total>"
// and "pss_kib <total>" with one "process <pid> <name> <rss kib> <pss kib>"
// line for each of its processes, then "ui_wakeups <n>": the context
// switches of the program's own process (all its threads) over the idle
// time that follows.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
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

// Voluntary and involuntary context switches of each thread of a process.
std::map<int, long> context_switches(int pid) {
    std::map<int, long> threads;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream status(task.path() / "status");
        long& total = threads[std::stoi(task.path().filename().string())];
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            std::string key;
            long count = 0;
            if (fields >> key >> count && key.ends_with("ctxt_switches:")) total += count;
        }
    }
    return threads;
}

// The switches between two readings; a thread that ended in between is not
// counted, one that started is counted from zero.
long switches_between(const std::map<int, long>& before, const std::map<int, long>& after) {
    long total = 0;
    for (const auto& [thread, count] : after) {
        const auto earlier = before.find(thread);
        total += count - (earlier == before.end() ? 0 : earlier->second);
    }
    return total;
}

std::map<int, ProcessInfo> all_processes() {
    std::map<int, ProcessInfo> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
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
        info.pss_kib = proportional_kib(std::stoi(pid_text));
        out.emplace(std::stoi(pid_text), info);
    }
    return out;
}

// The program and every process below it (web and network processes).
std::vector<std::pair<int, ProcessInfo>> process_tree(int root) {
    const auto processes = all_processes();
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: startup_probe <settle seconds> <idle seconds> <program> [arguments...]\n");
        return 2;
    }
    const int settle_seconds = std::stoi(argv[1]);
    const int idle_seconds = std::stoi(argv[2]);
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
        execvp(argv[3], argv + 3);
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

    std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
    long total = 0, proportional = 0;
    for (const auto& [pid, info] : process_tree(child)) {
        std::printf("process %d %s %ld %ld\n", pid, info.name.c_str(), info.rss_kib, info.pss_kib);
        total += info.rss_kib;
        proportional += info.pss_kib;
    }
    std::printf("rss_kib %ld\npss_kib %ld\n", total, proportional);
    std::fflush(stdout);

    if (idle_seconds > 0) {
        const auto before = context_switches(child);
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        std::printf("ui_wakeups %ld\n", switches_between(before, context_switches(child)));
        std::fflush(stdout);
    }

    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    return 0;
}

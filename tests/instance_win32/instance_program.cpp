// The single-instance facility alone, for the tests under Wine.
//
//   instance_win32_program <base> <record file> [arguments...]
//
// Started first, it holds the instance (its hidden window exists once the
// file "<record file>.ready" does) and, on its main thread, appends one line
// per hand-over it receives to the record file: the working directory and
// the arguments, each followed by the byte 0x1f. It ends after a hand-over
// whose last argument is "--end", or after two minutes. Started later, it
// hands its arguments over and ends with 0, or ends with 3 when it found no
// running instance to take them (the program would go on as an ordinary
// one).

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/hand_over.hpp"
#include "platform/win32/wide.hpp"

namespace {

std::vector<std::string> own_arguments() {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(platform::win32::narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

void append(const std::string& path, const std::string& text) {
    if (FILE* file = std::fopen(path.c_str(), "ab")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

struct Delivery {
    framework::detail::HandOver hand_over;
    std::function<void()> answer;
};

}  // namespace

int main() {
    const std::vector<std::string> args = own_arguments();
    if (args.size() < 3) return 2;
    const std::string& record = args[2];
    auto claim = framework::detail::claim_instance(framework::detail::instance_names(args[1], ""),
                                                   framework::detail::hand_over_text(
                                                       framework::detail::current_directory_text(), args));
    if (!claim) {
        std::fprintf(stderr, "%s\n", claim.error().c_str());
        return 101;
    }
    if (claim->handed_over) return 0;
    if (!claim->endpoint) return 3;

    // The receiver runs on the window's thread; the hand-overs are acted on
    // here, on the main thread, as the framework does.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Delivery> deliveries;
    claim->endpoint->start([&](framework::detail::HandOver hand_over, std::function<void()> answer) {
        std::lock_guard lock(mutex);
        deliveries.push_back({std::move(hand_over), std::move(answer)});
        arrived.notify_one();
    });
    append(record + ".ready", "");

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::unique_lock lock(mutex);
    for (;;) {
        if (!arrived.wait_until(lock, give_up, [&] { return !deliveries.empty(); })) return 4;
        Delivery delivery = std::move(deliveries.front());
        deliveries.pop_front();
        std::string line = delivery.hand_over.cwd + '\x1f';
        for (const auto& arg : delivery.hand_over.args) line += arg + '\x1f';
        append(record, line + '\n');
        delivery.answer();
        if (!delivery.hand_over.args.empty() && delivery.hand_over.args.back() == "--end") return 0;
    }
}

// The single-instance facility alone, for the tests under Wine.
//
//   instance_win32_program <base> <record file> [--gate=<event>] [arguments...]
//
// With --gate it first waits for the named event (so that launches can be
// released together). Started first, it holds the instance: it appends its
// own arguments as one line to "<record file>.ready" once its hidden window
// exists, and, on its main thread, one line per hand-over it receives to the
// record file: the working directory and the arguments, each followed by
// the byte 0x1f. After a hand-over whose last argument is "--hold" its main
// thread is busy until the file "<record file>.release" exists (at most two
// minutes). It ends after a hand-over whose last argument is "--end", or
// after two minutes. Started later, it hands its arguments over and ends
// with 0, or ends with 3 when no running instance took them (the program
// would go on as an ordinary one), after printing why when the facility
// says.

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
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

std::string joined(const std::vector<std::string>& pieces) {
    std::string line;
    for (const auto& piece : pieces) line += piece + '\x1f';
    return line + '\n';
}

bool wait_for_gate(const std::vector<std::string>& args) {
    const std::string prefix = "--gate=";
    if (args.size() < 4 || !args[3].starts_with(prefix)) return true;
    const HANDLE gate =
        ::OpenEventW(SYNCHRONIZE, FALSE, platform::win32::widen(args[3].substr(prefix.size())).value().c_str());
    if (gate == nullptr) return false;
    const bool released = ::WaitForSingleObject(gate, 120000) == WAIT_OBJECT_0;
    ::CloseHandle(gate);
    return released;
}

void hold_until_released(const std::string& record) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::GetFileAttributesW(platform::win32::widen(record + ".release").value().c_str()) ==
               INVALID_FILE_ATTRIBUTES &&
           std::chrono::steady_clock::now() < give_up) {
        ::Sleep(10);
    }
}

}  // namespace

int main() {
    const std::vector<std::string> args = own_arguments();
    if (args.size() < 3) return 2;
    const std::string& record = args[2];
    if (!wait_for_gate(args)) return 5;
    auto claim = framework::detail::claim_instance(framework::detail::instance_names(args[1], ""),
                                                   framework::detail::hand_over_text(
                                                       framework::detail::current_directory_text(), args));
    if (!claim) {
        std::fprintf(stderr, "%s\n", claim.error().c_str());
        return 101;
    }
    if (!claim->notice.empty()) std::fprintf(stderr, "%s\n", claim->notice.c_str());
    if (claim->handed_over) return 0;
    if (!claim->endpoint) return 3;

    // The receiver runs on the window's thread and only queues; the
    // hand-overs are acted on here, on the main thread, as the framework
    // does.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<framework::detail::HandOver> deliveries;
    claim->endpoint->start([&](framework::detail::HandOver hand_over) {
        std::lock_guard lock(mutex);
        deliveries.push_back(std::move(hand_over));
        arrived.notify_one();
        return true;
    });
    append(record + ".ready", joined(args));

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::unique_lock lock(mutex);
    for (;;) {
        if (!arrived.wait_until(lock, give_up, [&] { return !deliveries.empty(); })) return 4;
        framework::detail::HandOver delivery = std::move(deliveries.front());
        deliveries.pop_front();
        lock.unlock();
        std::vector<std::string> pieces = {delivery.cwd};
        pieces.insert(pieces.end(), delivery.args.begin(), delivery.args.end());
        append(record, joined(pieces));
        const std::string last = delivery.args.empty() ? "" : delivery.args.back();
        if (last == "--end") return 0;
        if (last == "--hold") hold_until_released(record);
        lock.lock();
    }
}

// The single-instance hand-over on Windows between real processes: a first
// instance (instance_program.cpp) and later launches that hand their
// arguments over and end with 0, also while its main thread is busy, when
// launched together, and while an instance is starting or ending; the
// window's answer to messages as the later process sends them; a mutex
// without a window, a name held by another kind of object; stand-in
// instances whose window hangs or answers otherwise, or whose mutex refuses
// others full access. Every test uses names of its own: named objects are
// shared by the whole Wine prefix.

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/hand_over.hpp"
#include "framework/win32/single_instance.hpp"
#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace {

using namespace std::chrono_literals;

const std::string program = ZELVO_INSTANCE_PROGRAM;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::wstring wide(const std::string& text) { return platform::win32::widen(text).value(); }

// A running instance made by hand: the mutex, whose others may only wait
// for it when `restricted` (as for an instance started elevated), and, unless
// `window` is none, the hidden window of that class and title on a thread
// of its own, which answers every WM_COPYDATA with `answer` or (hung) never
// reads its messages.
class StandInInstance {
public:
    enum class Window { none, answering, hung };

    StandInInstance(const framework::detail::InstanceNames& names, bool restricted, Window window, LRESULT answer)
        : class_name_(wide(names.endpoint)) {
        SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // Everyone: SYNCHRONIZE only.
        if (restricted && ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100000;;;WD)",
                                                                                 SDDL_REVISION_1, &descriptor, nullptr)) {
            security.lpSecurityDescriptor = descriptor;
        }
        mutex_ = ::CreateMutexW(&security, TRUE, wide(names.lock).c_str());
        if (descriptor != nullptr) ::LocalFree(descriptor);
        if (window == Window::none) return;

        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &StandInInstance::procedure;
        window_class.hInstance = ::GetModuleHandleW(nullptr);
        window_class.lpszClassName = class_name_.c_str();
        ::RegisterClassExW(&window_class);
        HANDLE created = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        owner_ = std::thread([this, names, window, answer, created] {
            window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, class_name_.c_str(), wide(names.greeting).c_str(), WS_POPUP,
                                        0, 0, 0, 0, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
            ::SetWindowLongPtrW(window_, GWLP_USERDATA, answer);
            thread_id_ = ::GetCurrentThreadId();
            ::SetEvent(created);
            if (window == Window::hung) {
                ::WaitForSingleObject(release_, INFINITE);
            } else {
                MSG message;
                while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
            }
            ::DestroyWindow(window_);
        });
        ::WaitForSingleObject(created, INFINITE);
        ::CloseHandle(created);
    }
    ~StandInInstance() {
        if (owner_.joinable()) {
            ::SetEvent(release_);
            ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
            owner_.join();
            ::UnregisterClassW(class_name_.c_str(), ::GetModuleHandleW(nullptr));
        }
        ::CloseHandle(release_);
        if (mutex_ != nullptr) ::CloseHandle(mutex_);
    }
    StandInInstance(const StandInInstance&) = delete;
    StandInInstance& operator=(const StandInInstance&) = delete;

    bool holds_mutex() const { return mutex_ != nullptr; }
    bool has_window() const { return window_ != nullptr; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_COPYDATA) return ::GetWindowLongPtrW(window, GWLP_USERDATA);
        return ::DefWindowProcW(window, message, wparam, lparam);
    }

    std::wstring class_name_;
    HANDLE mutex_ = nullptr;
    HANDLE release_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND window_ = nullptr;
    DWORD thread_id_ = 0;
    std::thread owner_;
};

class Instance : public testing::Test {
protected:
    void SetUp() override {
        folder_ = (std::filesystem::temp_directory_path() / ("instance-" + base_)).string();
        std::filesystem::create_directories(folder_);
        record_ = folder_ + "\\record.txt";
    }
    void TearDown() override {
        if (started_) (void)launch({"--end"});
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Starts the first instance and waits until its window exists.
    void start_first() {
        ASSERT_TRUE(platform::start_detached({program, {base_, record_}, folder_}));
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record_ + ".ready"); }));
        started_ = true;
    }

    // A later launch with these arguments after its own; its exit code.
    int launch(const std::vector<std::string>& args) {
        std::vector<std::string> all = {base_, record_};
        all.insert(all.end(), args.begin(), args.end());
        auto ended = platform::run_process({program, all, folder_});
        EXPECT_TRUE(ended) << (ended ? "" : ended.error().text());
        return ended ? ended->exit_code : -1;
    }

    // The hand-overs recorded so far, each as its pieces (the working
    // directory first); the launch's own three first arguments left out.
    std::vector<std::vector<std::string>> recorded() {
        std::vector<std::vector<std::string>> lines;
        std::istringstream in(read_text(record_));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> pieces;
            std::size_t begin = 0;
            for (std::size_t end; (end = line.find('\x1f', begin)) != std::string::npos; begin = end + 1) {
                pieces.push_back(line.substr(begin, end - begin));
            }
            lines.push_back(pieces);
        }
        return lines;
    }

    framework::detail::InstanceNames names() const { return framework::detail::instance_names(base_, ""); }

    // Frees the first instance's main thread after a "--hold".
    void append_release() const { std::ofstream(record_ + ".release").put('\n'); }

    const std::string base_ = "org.example.instance-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                              testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string folder_, record_;
    bool started_ = false;
};

// Each later launch ends with 0 once the first instance has acted on its
// arguments: none, one link, several, one holding "|" (split there), one
// beyond ASCII.
TEST_F(Instance, LaterLaunchesHandTheirArgumentsOverAndEnd) {
    start_first();
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{}, {}},
        {{"zelvodock://open/product?id=x"}, {"zelvodock://open/product?id=x"}},
        {{"zelvodock://a", "ZELVODOCK://b", "https://zelvoaudio.com/"},
         {"zelvodock://a", "ZELVODOCK://b", "https://zelvoaudio.com/"}},
        {{"a|b", ""}, {"a", "b", ""}},
        {{"zelvodock://\xC3\xBC ber"}, {"zelvodock://\xC3\xBC ber"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [args, arrived] = cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(launch(args), 0);
        // The launch ends once its hand-over is queued; the instance records
        // it a moment later, on its main thread.
        ASSERT_TRUE(eventually([&] { return recorded().size() >= i + 1; }));
        const auto lines = recorded();
        ASSERT_EQ(lines.size(), i + 1);
        const auto& pieces = lines.back();
        ASSERT_GE(pieces.size(), 4u);
        EXPECT_EQ(std::filesystem::path(pieces[0]), std::filesystem::path(folder_));  // the working directory
        EXPECT_TRUE(pieces[1].ends_with(".exe")) << pieces[1];                        // the executable first
        EXPECT_EQ(pieces[2], base_);
        EXPECT_EQ(std::vector<std::string>(pieces.begin() + 4, pieces.end()), arrived);
    }
}

// The window answers 1 to WM_COPYDATA of kind 1542 only, takes the text up
// to its first zero byte and replaces invalid UTF-8; other kinds and
// oversized texts are not acted on. (The window is this process's own: Wine
// cannot carry an oversized message between processes.)
TEST_F(Instance, WindowActsOnlyOnHandOverMessages) {
    auto claim = framework::detail::claim_instance(names(), "");
    ASSERT_TRUE(claim && claim->endpoint) << (claim ? "" : claim.error());
    std::mutex mutex;
    std::vector<framework::detail::HandOver> received;
    claim->endpoint->start([&](framework::detail::HandOver hand_over) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(hand_over));
        return true;
    });
    const HWND window = ::FindWindowW(wide(names().endpoint).c_str(), wide(names().greeting).c_str());
    ASSERT_NE(window, nullptr);
    auto send = [&](ULONG_PTR kind, const std::string& text) {
        COPYDATASTRUCT data{kind, static_cast<DWORD>(text.size()), const_cast<char*>(text.data())};
        return ::SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    };
    const std::string good("C:\\w|x\xff|y\0ignored", 17);
    EXPECT_EQ(send(7, good), 0);
    EXPECT_EQ(send(1542, std::string((4u << 20) + 1, 'a')), 0);
    EXPECT_EQ(send(1542, good), 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, (std::vector<framework::detail::HandOver>{{{"x\xEF\xBF\xBD", "y"}, "C:\\w"}}));
}

// A hand-over that the program no longer takes (it is ending) is answered
// 0: the later launch tries again, and does not end on it.
TEST_F(Instance, WindowAnswersZeroWhenTheProgramTakesNoMore) {
    auto claim = framework::detail::claim_instance(names(), "");
    ASSERT_TRUE(claim && claim->endpoint) << (claim ? "" : claim.error());
    claim->endpoint->start([](framework::detail::HandOver) { return false; });
    EXPECT_EQ(framework::detail::hand_over(names(), std::string("C:\\w|x\0", 6), std::chrono::steady_clock::now() + 10s),
              framework::detail::HandOverOutcome::absent);
}

// Another process holds the mutex but its window never comes: a later
// launch waits for it up to its time limit, then goes on as an ordinary
// instance.
TEST_F(Instance, LaunchWaitsForAMissingWindowOnlyUpToItsTimeLimit) {
    const HANDLE mutex = ::CreateMutexW(nullptr, TRUE, wide(names().lock).c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(launch({"zelvodock://a"}), 3);
    ::CloseHandle(mutex);
}

// A launch that finds the instance still starting (the mutex, no window
// yet) waits for the window and hands over to it; one that finds it ending
// (the window gone, the mutex still held) takes the mutex once that
// instance has ended, and becomes the running instance.
TEST_F(Instance, LaunchWaitsForAnInstanceThatIsStartingOrEnding) {
    {
        const HANDLE mutex = ::CreateMutexW(nullptr, TRUE, wide(names().lock).c_str());
        ASSERT_NE(mutex, nullptr);
        auto launched = std::async(std::launch::async, [&] { return launch({"zelvodock://starting"}); });
        std::this_thread::sleep_for(500ms);
        const StandInInstance started(names(), false, StandInInstance::Window::answering, 1);
        ASSERT_TRUE(started.has_window());
        EXPECT_EQ(launched.get(), 0);
        ::CloseHandle(mutex);
    }
    std::promise<void> end;
    std::promise<void> owned;
    // The ending instance's mutex belongs to a thread that ends, as it does
    // when its process ends.
    std::thread ending([&, end_future = end.get_future()]() mutable {
        const HANDLE mutex = ::CreateMutexW(nullptr, TRUE, wide(names().lock).c_str());
        owned.set_value();
        end_future.wait();
        ::CloseHandle(mutex);
    });
    owned.get_future().wait();
    auto launched = std::async(std::launch::async, [&] { return launch({"zelvodock://ending"}); });
    std::this_thread::sleep_for(500ms);
    end.set_value();
    ending.join();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record_ + ".ready"); }));
    EXPECT_EQ(launch({"--end"}), 0);
    EXPECT_EQ(launched.get(), 0);
    EXPECT_NE(read_text(record_ + ".ready").find("zelvodock://ending"), std::string::npos);
}

// Launches released together leave one program: exactly one becomes the
// running instance, the others hand over to it, and every link arrives
// once.
TEST_F(Instance, LaunchesReleasedTogetherLeaveOneProgram) {
    const std::string gate_name = base_ + "-gate";
    const HANDLE gate = ::CreateEventW(nullptr, TRUE, FALSE, wide(gate_name).c_str());
    ASSERT_NE(gate, nullptr);
    constexpr int launches = 8;
    std::vector<std::future<int>> ended;
    for (int i = 0; i < launches; ++i) {
        ended.push_back(std::async(std::launch::async, [&, i] {
            return launch({"--gate=" + gate_name, "zelvodock://" + std::to_string(i)});
        }));
    }
    std::this_thread::sleep_for(1s);  // all of them waiting at the gate
    ::SetEvent(gate);
    ASSERT_TRUE(eventually([&] { return recorded().size() == launches - 1; }));
    ASSERT_TRUE(std::filesystem::exists(record_ + ".ready"));
    EXPECT_EQ(launch({"--end"}), 0);
    for (auto& one : ended) EXPECT_EQ(one.get(), 0);
    ::CloseHandle(gate);

    std::map<std::string, int> links;
    const std::string ready = read_text(record_ + ".ready");
    EXPECT_EQ(std::count(ready.begin(), ready.end(), '\n'), 1) << ready;
    for (int i = 0; i < launches; ++i) {
        const std::string link = "zelvodock://" + std::to_string(i);
        if (ready.find(link + '\x1f') != std::string::npos) ++links[link];
    }
    for (const auto& line : recorded()) {
        if (line.size() == 6 && line[4].starts_with("--gate=")) ++links[line[5]];
    }
    std::map<std::string, int> expected;
    for (int i = 0; i < launches; ++i) expected["zelvodock://" + std::to_string(i)] = 1;
    EXPECT_EQ(links, expected);
}

// Launches while the program's main thread is busy (a folder dialog it waits
// for) all end with 0 while it is still busy, without a second program, and
// their links are acted on once it is free, each once.
TEST_F(Instance, LaunchesWhileTheMainThreadIsBusyEndAtOnce) {
    start_first();
    EXPECT_EQ(launch({"--hold"}), 0);  // the main thread is busy from now on
    ASSERT_TRUE(eventually([&] { return recorded().size() == 1; }));
    constexpr int launches = 6;
    std::vector<std::future<int>> ended;
    for (int i = 0; i < launches; ++i) {
        ended.push_back(std::async(std::launch::async, [&, i] { return launch({"zelvodock://" + std::to_string(i)}); }));
        std::this_thread::sleep_for(300ms);
    }
    for (auto& one : ended) EXPECT_EQ(one.get(), 0);
    EXPECT_EQ(recorded().size(), 1u) << "acted on while the main thread was busy";
    append_release();
    ASSERT_TRUE(eventually([&] { return recorded().size() == launches + 1; }));
    std::map<std::string, int> links;
    for (const auto& line : recorded()) {
        if (line.size() == 5) ++links[line[4]];
    }
    std::map<std::string, int> expected = {{"--hold", 1}};
    for (int i = 0; i < launches; ++i) expected["zelvodock://" + std::to_string(i)] = 1;
    EXPECT_EQ(links, expected);
}

// A name that an object of another kind holds: the launch runs as an
// ordinary instance and says why.
TEST_F(Instance, NameHeldByAnotherKindOfObjectLetsTheLaunchRunOnItsOwn) {
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, wide(names().lock).c_str());
    ASSERT_NE(event, nullptr);
    auto ended = platform::run_process({program, {base_, record_, "zelvodock://a"}, folder_});
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_EQ(ended->exit_code, 3) << ended->err;
    EXPECT_NE(ended->err.find("an object of another kind holds its name"), std::string::npos) << ended->err;
    ::CloseHandle(event);
}

// A running instance whose window no longer answers holds a later launch
// only up to its time limit; the launch then goes on as an ordinary instance.
TEST_F(Instance, LaterLaunchDoesNotWaitForAHungInstanceWithoutEnd) {
    const StandInInstance hung(names(), false, StandInInstance::Window::hung, 0);
    ASSERT_TRUE(hung.holds_mutex() && hung.has_window());
    EXPECT_EQ(launch({"zelvodock://a"}), 3);
}

// A later launch ends (0) only when the window took its hand-over (answered
// 1); otherwise it goes on as an ordinary instance (3), so that its
// arguments are not lost: at once for a foreign answer, after its time limit
// for the answer 0 (the instance is ending, so it is tried again). A mutex that the later launch may not open with
// full access (its instance started elevated) counts as present.
TEST_F(Instance, LaterLaunchEndsOnlyWhenTheHandOverWasTaken) {
    struct Case {
        const char* name;
        bool restricted;
        StandInInstance::Window window;
        LRESULT answer;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {"answers 1", false, StandInInstance::Window::answering, 1, 0},
        {"answers 0", false, StandInInstance::Window::answering, 0, 3},
        {"answers 2", false, StandInInstance::Window::answering, 2, 3},
        {"refused mutex, answers 1", true, StandInInstance::Window::answering, 1, 0},
        {"refused mutex, no window", true, StandInInstance::Window::none, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StandInInstance instance(names(), c.restricted, c.window, c.answer);
        ASSERT_TRUE(instance.holds_mutex());
        if (c.restricted) {
            // The system does refuse this process full access to it.
            EXPECT_EQ(::CreateMutexW(nullptr, TRUE, wide(names().lock).c_str()), nullptr);
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
        EXPECT_EQ(launch({"zelvodock://a"}), c.exit_code);
    }
}

}  // namespace

// The single-instance facility's operating-system side on Windows (see
// single_instance.hpp beside this file).

#include "framework/win32/single_instance.hpp"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace framework::detail {

namespace {

std::wstring wide_name(const std::string& name) {
    auto wide = platform::win32::widen(name);
    return wide ? std::move(*wide) : std::wstring();
}

// The hidden window of the running instance and the thread that serves it.
class WindowEndpoint final : public InstanceEndpoint {
public:
    WindowEndpoint(platform::win32::Handle mutex, const InstanceNames& names)
        : mutex_(std::move(mutex)), class_name_(wide_name(names.endpoint)), title_(wide_name(names.greeting)) {}

    ~WindowEndpoint() override {
        if (thread_.joinable()) {
            ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
            thread_.join();
        }
    }

    // Creates the window on its own thread; an error text when it cannot be.
    base::Status open() {
        auto created = std::make_shared<std::promise<base::Status>>();
        auto result = created->get_future();
        try {
            thread_ = std::thread([this, created] { run(*created); });
        } catch (const std::system_error& error) {
            return base::fail(std::string("The instance window's thread could not be started: ") + error.what());
        }
        auto status = result.get();
        if (!status) {
            thread_.join();
        }
        return status;
    }

    bool start(Receiver receiver) override {
        std::vector<HandOver> waiting;
        {
            std::lock_guard lock(mutex_guard_);
            receiver_ = std::move(receiver);
            waiting.swap(waiting_);
        }
        for (auto& hand_over : waiting) {
            receiver_(std::move(hand_over), [] {});
        }
        return true;
    }

private:
    void run(std::promise<base::Status>& created) {
        const HINSTANCE module = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &WindowEndpoint::window_procedure;
        window_class.hInstance = module;
        window_class.lpszClassName = class_name_.c_str();
        if (::RegisterClassExW(&window_class) == 0) {
            created.set_value(base::fail("The instance window's class could not be registered: " +
                                         platform::last_os_error().text()));
            return;
        }
        // Hidden and zero-sized: never shown, found by class and title.
        const HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, class_name_.c_str(), title_.c_str(), WS_POPUP, 0, 0,
                                              0, 0, nullptr, nullptr, module, this);
        if (window == nullptr) {
            created.set_value(base::fail("The instance window could not be created: " +
                                         platform::last_os_error().text()));
            ::UnregisterClassW(class_name_.c_str(), module);
            return;
        }
        // A later process may run with fewer rights than this one (this one
        // started elevated, a link clicked in the user's own session): its
        // hand-over is let through. Without this the window still serves
        // processes of its own level.
        (void)::ChangeWindowMessageFilterEx(window, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
        thread_id_ = ::GetCurrentThreadId();
        created.set_value(base::ok());
        // Only WM_QUIT ends the loop: a message the system failed to hand
        // over (an oversized WM_COPYDATA, say) must not take the window away.
        MSG message;
        for (BOOL got; (got = ::GetMessageW(&message, nullptr, 0, 0)) != 0;) {
            if (got > 0) {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
        }
        ::DestroyWindow(window);
        ::UnregisterClassW(class_name_.c_str(), module);
    }

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowEndpoint*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_COPYDATA && self != nullptr) {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            if (data != nullptr && data->dwData == hand_over_kind && data->cbData <= max_hand_over_size &&
                (data->cbData == 0 || data->lpData != nullptr)) {
                return self->take(std::string_view(static_cast<const char*>(data->lpData), data->cbData)) ? 1 : 0;
            }
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    }

    // Hands the text on and waits, within `answer_time_limit`, for the
    // receiver to act, so that the sender's SendMessage returns once it has.
    // Before `start` the hand-over waits for the receiver. False when the
    // receiver dropped it unanswered.
    bool take(std::string_view text) {
        HandOver received = read_hand_over_text(text);
        Receiver receiver;
        {
            std::lock_guard lock(mutex_guard_);
            if (!receiver_) {
                waiting_.push_back(std::move(received));
                return true;
            }
            receiver = receiver_;
        }
        auto acted = std::make_shared<std::promise<void>>();
        auto done = acted->get_future();
        // Only the answer holds the promise: dropping it unanswered breaks
        // the promise and ends the wait.
        receiver(std::move(received), [acted = std::move(acted)] { acted->set_value(); });
        if (done.wait_for(answer_time_limit) != std::future_status::ready) {
            return true;
        }
        try {
            done.get();
            return true;
        } catch (const std::future_error&) {
            return false;
        }
    }

    platform::win32::Handle mutex_;
    std::wstring class_name_, title_;
    std::mutex mutex_guard_;
    Receiver receiver_;
    std::vector<HandOver> waiting_;
    std::thread thread_;
    DWORD thread_id_ = 0;
};

}  // namespace

std::string current_directory_text() {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) {
        return {};
    }
    std::wstring wide(size, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(size, wide.data());
    if (length == 0 || length >= size) {
        return {};
    }
    // Text that is not valid UTF-16 (an unpaired surrogate) gives none.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(length),
                                            nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(length), text.data(), bytes,
                          nullptr, nullptr);
    return text;
}

bool hand_over(const InstanceNames& names, std::string_view text, std::chrono::milliseconds time_limit) {
    const HWND window = ::FindWindowW(wide_name(names.endpoint).c_str(), wide_name(names.greeting).c_str());
    if (window == nullptr) {
        return false;
    }
    // The running instance brings its window to the front; the system lets
    // it only when the process in the foreground (this one, started by the
    // user) allows it.
    DWORD instance_process = 0;
    if (::GetWindowThreadProcessId(window, &instance_process) != 0 && instance_process != 0) {
        (void)::AllowSetForegroundWindow(instance_process);
    }
    COPYDATASTRUCT data{};
    data.dwData = hand_over_kind;
    data.cbData = static_cast<DWORD>(text.size());
    data.lpData = const_cast<char*>(text.data());
    DWORD_PTR answer = 0;
    // Synchronous, as SendMessageW, but a hung instance is not waited for
    // without end. Only the answer 1 says the hand-over was taken.
    const LRESULT sent = ::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                               SMTO_BLOCK | SMTO_ABORTIFHUNG, static_cast<UINT>(time_limit.count()),
                                               &answer);
    return sent != 0 && answer == 1;
}

base::Result<InstanceClaim> claim_instance(const InstanceNames& names, std::string_view text) {
    platform::win32::Handle mutex(::CreateMutexW(nullptr, TRUE, wide_name(names.lock).c_str()));
    const DWORD error = ::GetLastError();
    // A mutex that exists but may not be opened with full access (its
    // instance runs elevated, say) is there all the same.
    if (!mutex.valid() && error != ERROR_ACCESS_DENIED) {
        return base::fail("The instance mutex " + names.lock + " could not be created: " +
                          platform::os_error_from_code(static_cast<int>(error)).text());
    }
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
        // Another instance runs. When its window is not found (it is still
        // starting or already ending) or does not take the hand-over in
        // time, this process runs on its own.
        return InstanceClaim{nullptr, hand_over(names, text)};
    }
    auto endpoint = std::make_unique<WindowEndpoint>(std::move(mutex), names);
    if (auto opened = endpoint->open(); !opened) {
        return base::fail(opened.error());
    }
    return InstanceClaim{std::move(endpoint), false};
}

}  // namespace framework::detail

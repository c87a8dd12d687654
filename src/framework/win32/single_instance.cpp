// The single-instance facility's operating-system side on Windows (see
// single_instance.hpp beside this file).

#include "framework/win32/single_instance.hpp"

#include <algorithm>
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
        // The window has gone, so a later process that waits for the mutex
        // takes it at once rather than when this process ends. Only the
        // thread that owns it can release it; the system releases it when
        // that thread ends in any case.
        (void)::ReleaseMutex(mutex_.get());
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
        std::lock_guard lock(mutex_guard_);
        for (auto& hand_over : waiting_) {
            (void)receiver(std::move(hand_over));
        }
        waiting_.clear();
        receiver_ = std::move(receiver);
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

    // Puts the hand-over into the program's queue and answers at once: the
    // window's thread never waits for the program, so a sender never waits
    // for it either. Before `start` the hand-over waits here for the
    // receiver. False when the program takes no more (it is ending).
    bool take(std::string_view text) {
        HandOver received = read_hand_over_text(text);
        std::lock_guard lock(mutex_guard_);
        if (!receiver_) {
            waiting_.push_back(std::move(received));
            return true;
        }
        return receiver_(std::move(received));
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

HandOverOutcome hand_over(const InstanceNames& names, std::string_view text,
                          std::chrono::steady_clock::time_point deadline) {
    const HWND window = ::FindWindowW(wide_name(names.endpoint).c_str(), wide_name(names.greeting).c_str());
    if (window == nullptr) {
        return HandOverOutcome::absent;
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
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    DWORD_PTR answer = 0;
    // Synchronous, as SendMessageW, but a hung instance is not waited for
    // without end. The window answers at once, never waiting for its
    // program, so only a window whose own thread stalls makes this time out.
    ::SetLastError(ERROR_SUCCESS);
    const LRESULT sent = ::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                               SMTO_BLOCK | SMTO_ABORTIFHUNG,
                                               static_cast<UINT>(std::clamp<long long>(left.count(), 1, 0x7fffffff)),
                                               &answer);
    if (sent == 0) {
        // A window that went meanwhile belongs to an instance that is
        // ending; a time-out is given up on.
        return ::GetLastError() == ERROR_INVALID_WINDOW_HANDLE ? HandOverOutcome::absent : HandOverOutcome::refused;
    }
    // 1: taken; 0: the program takes no more, it is ending.
    return answer == 1 ? HandOverOutcome::taken : answer == 0 ? HandOverOutcome::absent : HandOverOutcome::refused;
}

namespace {

base::Result<InstanceClaim> become_first(platform::win32::Handle mutex, const InstanceNames& names) {
    auto endpoint = std::make_unique<WindowEndpoint>(std::move(mutex), names);
    if (auto opened = endpoint->open(); !opened) {
        return base::fail(opened.error());
    }
    return InstanceClaim{std::move(endpoint), false, {}};
}

}  // namespace

base::Result<InstanceClaim> claim_instance(const InstanceNames& names, std::string_view text,
                                           std::chrono::milliseconds time_limit) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    const std::wstring lock_name = wide_name(names.lock);
    for (;;) {
        platform::win32::Handle mutex(::CreateMutexW(nullptr, TRUE, lock_name.c_str()));
        const DWORD error = ::GetLastError();
        if (mutex.valid() && error != ERROR_ALREADY_EXISTS) {
            return become_first(std::move(mutex), names);
        }
        if (!mutex.valid() && error == ERROR_INVALID_HANDLE) {
            // Neither this process nor any other can hold the instance
            // under that name.
            return InstanceClaim{nullptr, false,
                                 "The instance mutex " + names.lock +
                                     " cannot be created: an object of another kind holds its name. This process "
                                     "runs on its own, without handing its arguments over."};
        }
        // A mutex that exists but may not be opened with full access (its
        // instance runs elevated, say) is there all the same; it may still
        // be waited for.
        if (!mutex.valid() && error != ERROR_ACCESS_DENIED) {
            return base::fail("The instance mutex " + names.lock + " could not be created: " +
                              platform::os_error_from_code(static_cast<int>(error)).text());
        }
        if (!mutex.valid()) {
            mutex = platform::win32::Handle(::OpenMutexW(SYNCHRONIZE, FALSE, lock_name.c_str()));
        }
        // Another instance holds the mutex. Its window is not there while it
        // is still starting or already ending: this process waits for the
        // window, or takes the mutex once that instance has ended.
        for (;;) {
            const HandOverOutcome outcome = hand_over(names, text, deadline);
            if (outcome != HandOverOutcome::absent || std::chrono::steady_clock::now() >= deadline) {
                return InstanceClaim{nullptr, outcome == HandOverOutcome::taken, {}};
            }
            if (!mutex.valid()) {
                ::Sleep(static_cast<DWORD>(retry_pause.count()));
                break;  // create it again: it may be gone by now
            }
            const DWORD waited = ::WaitForSingleObject(mutex.get(), static_cast<DWORD>(retry_pause.count()));
            if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
                return become_first(std::move(mutex), names);
            }
            if (waited == WAIT_FAILED) {
                ::Sleep(static_cast<DWORD>(retry_pause.count()));
            }
        }
    }
}

}  // namespace framework::detail

// The framework's single-instance and deep-link facilities without a
// display: the hand-over text, the names and the private folder, the lock,
// the socket between two processes' sides (same user only, many peers at
// once, time limits on both sides), the facility's start in both roles, and
// the deep-link facility's current link and notice.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/async_test_support.hpp"
#include "framework/core.hpp"
#include "framework/deep_link.hpp"
#include "framework/posix/single_instance.hpp"
#include "framework/single_instance.hpp"
#include "platform/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using framework::detail::HandOver;
using framework::detail::HandOverOutcome;
using framework::detail::InstanceEndpoint;
using framework::detail::InstanceFolder;
using framework::detail::UniqueFd;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- the hand-over text

TEST(HandOverText, IsTheDirectoryAndTheArgumentsJoinedWithBarsAndAZeroByte) {
    struct Case {
        std::string cwd;
        std::vector<std::string> args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"/home/u", {"/opt/dock", "zelvodock://a"}, std::string("/home/u|/opt/dock|zelvodock://a\0", 32)},
        {"", {"/opt/dock"}, std::string("|/opt/dock\0", 11)},
        {"/", {}, std::string("/\0", 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(framework::detail::hand_over_text(c.cwd, c.args), c.text) << c.cwd;
    }
}

TEST(HandOverText, IsReadUpToTheZeroByteLossilyAndSplitAtEveryBar) {
    struct Case {
        std::string text;
        HandOver read;
    };
    const std::vector<Case> cases = {
        {std::string("/home/u|/opt/dock|zelvodock://a\0", 32), {{"/opt/dock", "zelvodock://a"}, "/home/u"}},
        // An argument holding "|" arrives as several.
        {framework::detail::hand_over_text("/w", std::vector<std::string>{"/opt/dock", "a|b", "c"}),
         {{"/opt/dock", "a", "b", "c"}, "/w"}},
        {std::string("/w|x\xff|\xc3\0", 9), {{"x\xEF\xBF\xBD", "\xEF\xBF\xBD"}, "/w"}},
        {std::string("/w|x\0|ignored", 13), {{"x"}, "/w"}},
        {"no zero byte|x", {{"x"}, "no zero byte"}},
        {std::string("\0", 1), {{}, ""}},
        {"||", {{"", ""}, ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(framework::detail::read_hand_over_text(c.text), c.read) << c.text;
    }
}

// ---------------------------------------------------------------- names and the folder

TEST(InstanceNames, ComeFromTheIdentifierAndAnOwnProfileFolder) {
    const auto names = framework::detail::instance_names("com.zelvoaudio.dock", "");
    EXPECT_EQ(names.lock, "com.zelvoaudio.dock-sim");
    EXPECT_EQ(names.endpoint, "com.zelvoaudio.dock-sic");
    EXPECT_EQ(names.greeting, "com.zelvoaudio.dock-siw");

    const auto a = framework::detail::instance_names("com.zelvoaudio.dock", "/srv/profile-a");
    const auto b = framework::detail::instance_names("com.zelvoaudio.dock", "/srv/profile-b");
    EXPECT_TRUE(a.lock.starts_with("com.zelvoaudio.dock-") && a.lock.ends_with("-sim")) << a.lock;
    EXPECT_NE(a.lock, names.lock);
    EXPECT_NE(a.endpoint, b.endpoint);
    EXPECT_EQ(framework::detail::instance_names("com.zelvoaudio.dock", "/srv/profile-b").endpoint, b.endpoint);
}

std::string host_folder_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return std::string("webframe-") + name;
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// The runtime folder only when it is this user's and private; else a private
// folder in the user's own cache folder, never a shared one such as /tmp,
// where another user could take the name first.
TEST(InstanceFolder, IsTheRuntimeFolderOnlyWhenPrivateElseAPrivateFolderInHome) {
    test_support::TempFolder temp;
    const std::string home = temp / "home";
    const std::string fallback = home + "/.cache/" + host_folder_name();
    const std::string private_dir = temp / "private";
    const std::string open_dir = temp / "open";
    fs::create_directory(private_dir);
    fs::create_directory(open_dir);
    ::chmod(private_dir.c_str(), 0700);
    ::chmod(open_dir.c_str(), 0755);
    fs::create_directory_symlink(private_dir, temp / "link");

    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {private_dir, private_dir},
        {open_dir, fallback},
        {temp / "link", fallback},
        {temp / "missing", fallback},
        {"relative", fallback},
        {std::nullopt, fallback},
    };
    for (const auto& [runtime, expected] : cases) {
        auto folder = framework::detail::open_instance_folder(runtime, home);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(folder->path, expected) << runtime.value_or("(unset)");
        EXPECT_TRUE(folder->fd);
    }
    EXPECT_EQ(mode_of(fallback), 0700u);

    // The user's own folder that others could reach into is made private.
    ::chmod(fallback.c_str(), 0755);
    ASSERT_TRUE(framework::detail::open_instance_folder(std::nullopt, home));
    EXPECT_EQ(mode_of(fallback), 0700u);

    const auto no_home = framework::detail::open_instance_folder(std::nullopt, std::nullopt);
    ASSERT_FALSE(no_home);
    EXPECT_TRUE(no_home.error().starts_with("No private folder for the instance lock")) << no_home.error();

    // A folder of another user there (only root can make one) is refused.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
        const auto refused = framework::detail::open_instance_folder(std::nullopt, home);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "The folder " + fallback + " belongs to another user.");
    }
}

InstanceFolder open_folder(const std::string& path) {
    ::chmod(path.c_str(), 0700);
    auto folder = framework::detail::open_instance_folder(path, std::nullopt);
    EXPECT_TRUE(folder && folder->path == path);
    return folder ? std::move(*folder) : InstanceFolder{};
}

TEST(InstanceLock, IsHeldByOneTakerAtATime) {
    test_support::TempFolder temp;
    const InstanceFolder folder = open_folder(temp.path());
    auto first = framework::detail::take_instance_lock(folder, "x-sim");
    ASSERT_TRUE(first && *first);
    auto second = framework::detail::take_instance_lock(folder, "x-sim");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    first->reset();
    auto third = framework::detail::take_instance_lock(folder, "x-sim");
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
}

// ---------------------------------------------------------------- the socket

std::string message(std::uint32_t kind, std::uint32_t length, std::string_view text = "") {
    std::string bytes;
    for (std::uint32_t value : {kind, length}) {
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xff);
    }
    return bytes + std::string(text);
}

void send_bytes(int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Whether the connection is still open with nothing to read.
bool still_waiting(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// A running instance's endpoint whose receiver records each hand-over and
// answers it at once.
class Endpoint : public testing::Test {
protected:
    std::unique_ptr<InstanceEndpoint> open(uid_t peer_uid) {
        auto endpoint = framework::detail::open_instance_endpoint(open_folder(temp_.path()), UniqueFd(), "app-sic",
                                                                  "app-siw", peer_uid);
        EXPECT_TRUE(endpoint) << endpoint.error();
        if (!endpoint) return nullptr;
        EXPECT_TRUE((*endpoint)->start([this](HandOver received) {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(received));
            return true;
        }));
        return std::move(*endpoint);
    }

    // One try of a later process, within `limit`.
    HandOverOutcome try_hand_over(const std::string& path, std::string_view greeting, uid_t uid,
                                  std::chrono::milliseconds limit = 10s) const {
        return framework::detail::hand_over(path, greeting, text_, uid, std::chrono::steady_clock::now() + limit);
    }

    std::vector<HandOver> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // The hand-overs received once there are `count`: a sender is done once
    // it has confirmed, a moment before the endpoint acts.
    std::vector<HandOver> received_when(std::size_t count) {
        async_test::wait_until([&] { return received().size() >= count; });
        return received();
    }

    // Connects as a raw peer; with `greeted`, reads the greeting first.
    int connect_raw(bool greeted = false) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (greeted) {
            char greeting[7];
            EXPECT_EQ(::recv(fd, greeting, sizeof greeting, MSG_WAITALL), 7);
        }
        return fd;
    }

    // Everything the endpoint sends until it closes the connection.
    static std::string read_to_end(int fd) {
        std::string all;
        char buffer[256];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        return all;
    }

    test_support::TempFolder temp_;
    const std::string path_ = temp_ / "app-sic";
    const std::string text_ = framework::detail::hand_over_text("/w", std::vector<std::string>{"/opt/app", "x://y"});
    std::mutex mutex_;
    std::vector<HandOver> received_;
};

TEST_F(Endpoint, HandsOverToTheRunningInstanceOfTheSameUser) {
    auto endpoint = open(::geteuid());
    EXPECT_EQ(try_hand_over(path_, "app-siw", ::geteuid()), HandOverOutcome::taken);
    EXPECT_EQ(try_hand_over(path_, "app-siw", ::geteuid()), HandOverOutcome::taken);
    EXPECT_EQ(received_when(2), (std::vector<HandOver>(2, HandOver{{"/opt/app", "x://y"}, "/w"})));
}

TEST_F(Endpoint, FindsNoEndpointWhereNoneAnswersAsExpected) {
    // Nothing there: worth another try, as for an instance still starting.
    EXPECT_EQ(try_hand_over(path_, "app-siw", ::geteuid()), HandOverOutcome::absent);
    auto endpoint = open(::geteuid());
    EXPECT_EQ(try_hand_over(path_, "xyz-siw", ::geteuid()), HandOverOutcome::refused);      // another greeting
    EXPECT_EQ(try_hand_over(path_, "app-siw", ::geteuid() + 1), HandOverOutcome::refused);  // another user's
    EXPECT_EQ(try_hand_over(temp_ / std::string(120, 'p'), "app-siw", ::geteuid()), HandOverOutcome::refused);
    endpoint.reset();
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(try_hand_over(path_, "app-siw", ::geteuid()), HandOverOutcome::absent);
    EXPECT_TRUE(received().empty());
}

// The running instance refuses a peer of another user: it says nothing and
// acts on nothing.
TEST_F(Endpoint, RefusesAPeerOfAnotherUser) {
    auto endpoint = open(::geteuid() + 1);
    EXPECT_NE(try_hand_over(path_, "app-siw", ::geteuid(), 300ms), HandOverOutcome::taken);
    EXPECT_EQ(read_to_end(connect_raw()), "");
    EXPECT_TRUE(received().empty());
}

TEST_F(Endpoint, ActsOnlyOnAWellFormedMessage) {
    auto endpoint = open(::geteuid());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"another kind", message(7, 2, std::string("a\0", 2))},
        {"too long", message(1542, (4u << 20) + 1)},
        {"cut short", message(1542, 20, "abc")},
        {"half a header", "\x06\x06"},
    };
    for (const auto& [name, bytes] : cases) {
        const int fd = connect_raw();
        send_bytes(fd, bytes);
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_to_end(fd), "app-siw") << name;  // no answer
    }
    const int fd = connect_raw(true);
    send_bytes(fd, message(1542, 4, std::string("d|a\0", 4)));
    char answer = 0;
    ASSERT_EQ(::recv(fd, &answer, 1, MSG_WAITALL), 1);
    EXPECT_EQ(answer, 1);
    send_bytes(fd, "\x01");  // the sender heard the answer
    EXPECT_EQ(read_to_end(fd), "");
    EXPECT_EQ(received(), (std::vector<HandOver>{{{"a"}, "d"}}));
}

// A hand-over counts only once its sender has confirmed that it heard the
// answer in time. One whose sender gave up (closed, or said something else)
// is never acted on, however long after the message it comes; a
// confirmation that comes after the instance gave up waiting fails on the
// sender's side, so the two agree.
TEST_F(Endpoint, ActsOnlyOnAHandOverItsSenderConfirmed) {
    auto endpoint = open(::geteuid());
    const auto answered = [&](const std::string& args) {
        const int fd = connect_raw(true);
        const std::string text = framework::detail::hand_over_text("/w", std::vector<std::string>{args});
        send_bytes(fd, framework::detail::hand_over_message(text));
        char answer = 0;
        EXPECT_EQ(::recv(fd, &answer, 1, MSG_WAITALL), 1) << args;
        EXPECT_EQ(answer, 1) << args;
        return fd;
    };
    ::close(answered("closed unconfirmed"));
    const int other = answered("confirmed otherwise");
    send_bytes(other, std::string(1, '\0'));
    EXPECT_EQ(read_to_end(other), "");

    // Confirmed after the instance's time for it: the two agree whether it
    // went through (then it is acted on) or failed here (then it is not).
    const int late = answered("confirmed late");
    std::this_thread::sleep_for(framework::detail::peer_time_limit + 2s);
    const char confirmation = 1;
    const bool confirmed = ::send(late, &confirmation, 1, MSG_NOSIGNAL) == 1;
    ::close(late);

    // A hand-over confirmed after them arrives, and the unconfirmed ones
    // never do.
    EXPECT_EQ(try_hand_over(path_, "app-siw", ::geteuid()), HandOverOutcome::taken);
    std::vector<HandOver> expected;
    if (confirmed) expected.push_back({{"confirmed late"}, "/w"});
    expected.push_back({{"/opt/app", "x://y"}, "/w"});
    // The endpoint acts a moment after the sender is done; ended then, it
    // can act on nothing more.
    received_when(expected.size());
    endpoint.reset();
    EXPECT_EQ(received(), expected);
}

// Peers that connect and say nothing do not hold up a real hand-over: it is
// served while they are all still waiting for their time limit.
TEST_F(Endpoint, SilentPeersDoNotHoldUpAHandOver) {
    auto endpoint = open(::geteuid());
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 20; ++i) silent.emplace_back(connect_raw(true));
    EXPECT_EQ(try_hand_over(path_, "app-siw", ::geteuid()), HandOverOutcome::taken);
    EXPECT_EQ(received_when(1).size(), 1u);
    for (const auto& fd : silent) EXPECT_TRUE(still_waiting(fd.get()));
}

// A peer whose message is still coming does not hold up one that arrives
// whole after it: hand-overs reach the receiver in the order they are
// confirmed.
TEST_F(Endpoint, HandOversArriveInTheOrderTheyComeWhole) {
    auto endpoint = open(::geteuid());
    const std::string slow_text = framework::detail::hand_over_text("/slow", std::vector<std::string>{"a"});
    const UniqueFd slow(connect_raw(true));
    send_bytes(slow.get(), message(1542, static_cast<std::uint32_t>(slow_text.size()), slow_text.substr(0, 3)));
    EXPECT_EQ(try_hand_over(path_, "app-siw", ::geteuid()), HandOverOutcome::taken);
    send_bytes(slow.get(), slow_text.substr(3));
    char answer = 0;
    EXPECT_EQ(::recv(slow.get(), &answer, 1, MSG_WAITALL), 1);
    send_bytes(slow.get(), "\x01");
    EXPECT_EQ(::recv(slow.get(), &answer, 1, MSG_WAITALL), 0);  // closed once confirmed
    EXPECT_EQ(received(), (std::vector<HandOver>{{{"/opt/app", "x://y"}, "/w"}, {{"a"}, "/slow"}}));
}

// A peer that never completes its message is dropped at the time limit.
TEST_F(Endpoint, DropsAPeerThatStallsPastItsTimeLimit) {
    auto endpoint = open(::geteuid());
    const int fd = connect_raw(true);
    send_bytes(fd, message(1542, 10, "ab"));
    EXPECT_EQ(read_to_end(fd), "");  // closed by the endpoint, unanswered
    EXPECT_TRUE(received().empty());
}

// A later process whose hand-over is not taken gives up: behind a hung
// instance at its time limit, whether or not it was greeted, and at once
// when the instance answers otherwise; one whose instance hangs up before
// answering may try again (that instance is ending). Whatever it gave up
// on, it never confirms, so the instance never acts on it: not even on an
// answer that comes after the time limit.
TEST_F(Endpoint, LaterProcessConfirmsOnlyAnAnswerItHeardInTime) {
    const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    const auto try_async = [&] {
        return std::async(std::launch::async, [&] { return try_hand_over(path_, "app-siw", ::geteuid(), 300ms); });
    };

    // Never accepts: the connection waits in the backlog.
    auto ungreeted = try_async();
    ASSERT_EQ(ungreeted.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(ungreeted.get(), HandOverOutcome::refused);
    const UniqueFd given_up(::accept(listener.get(), nullptr, nullptr));

    // Greets and reads the whole message, then does what the case says.
    struct Case {
        std::string name;
        std::function<void(int)> then;
        HandOverOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"never answers", [](int) {}, HandOverOutcome::refused},
        {"answers 0", [](int fd) { send_bytes(fd, std::string(1, '\0')); }, HandOverOutcome::refused},
        {"hangs up", [](int fd) { ::shutdown(fd, SHUT_RDWR); }, HandOverOutcome::absent},
    };
    const std::string expected = framework::detail::hand_over_message(text_);
    for (const auto& c : cases) {
        auto handing = try_async();
        const UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
        send_bytes(accepted.get(), "app-siw");
        std::string message(expected.size(), '\0');
        EXPECT_EQ(::recv(accepted.get(), message.data(), message.size(), MSG_WAITALL),
                  static_cast<ssize_t>(message.size())) << c.name;
        EXPECT_EQ(message, expected) << c.name;
        c.then(accepted.get());
        ASSERT_EQ(handing.wait_for(20s), std::future_status::ready) << c.name;
        EXPECT_EQ(handing.get(), c.outcome) << c.name;
        if (c.name == "never answers") {
            // The answer comes only now: the sender has gone without a word.
            (void)::send(accepted.get(), "\x01", 1, MSG_NOSIGNAL);
            EXPECT_EQ(read_to_end(::dup(accepted.get())), "") << c.name;
        }
    }
}

// ---------------------------------------------------------------- the facility's start

// A loop whose posted work the test runs on its own thread, the main thread.
class RecordingLoop final : public framework::detail::Loop {
public:
    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    void quit(int) override {}
    void deliver_event(const std::string&, const std::string&) override {}
    std::shared_ptr<framework::detail::WindowHost> find_window(std::string_view) override { return nullptr; }

    // Runs the first posted work, waiting for it to be posted.
    void run_one() {
        std::function<void()> fn;
        async_test::wait_until([&] {
            std::lock_guard lock(mutex_);
            if (posted_.empty()) return false;
            fn = std::move(posted_.front());
            posted_.pop_front();
            return true;
        });
        fn();
    }

    std::size_t posted() {
        std::lock_guard lock(mutex_);
        return posted_.size();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
};

class Facility : public testing::Test {
protected:
    Facility() : runtime_env_("XDG_RUNTIME_DIR", temp_.path()) {
        ::chmod(temp_.path().c_str(), 0700);
        core_->context.identifier = "org.example.instance-test";
        core_->main_thread = std::this_thread::get_id();
        core_->attach(&loop_);
    }
    ~Facility() override { core_->detach(); }

    framework::AppHandle app() const { return framework::AppHandle(core_); }

    // A first process and a later one: the later one's arguments reach the
    // first one's callback on the main thread, and the later one ends.
    void expect_hand_over() {
        struct Call {
            std::vector<std::string> args;
            std::string cwd;
            bool on_main_thread = false;
        };
        std::vector<Call> calls;
        framework::detail::SingleInstanceFacility first({[&](framework::AppHandle app, std::vector<std::string> args,
                                                             std::string cwd) {
            calls.push_back({std::move(args), std::move(cwd), app.on_main_thread()});
        }});
        ASSERT_EQ(first.start(app(), {"/opt/app"}), framework::PluginStart::proceed);
        first.loop_starting(app());

        framework::detail::SingleInstanceFacility later({});
        auto ended = std::async(std::launch::async, [&] { return later.start(app(), {"/opt/app", "x://y", "a|b"}); });
        loop_.run_one();
        EXPECT_EQ(ended.get(), framework::PluginStart::end_process);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/opt/app", "x://y", "a", "b"}));
        EXPECT_EQ(calls[0].cwd, fs::current_path().string());
        EXPECT_TRUE(calls[0].on_main_thread);
    }

    test_support::TempFolder temp_;
    test_support::ScopedEnv runtime_env_;
    RecordingLoop loop_;
    std::shared_ptr<framework::detail::AppCore> core_ = std::make_shared<framework::detail::AppCore>();
};

TEST_F(Facility, LaterStartHandsOverToTheFirstAndEnds) { expect_hand_over(); }

// However long the runtime folder's path, the socket's path stays short.
TEST_F(Facility, HandsOverInARuntimeFolderWithALongPath) {
    const std::string long_dir = temp_ / std::string(120, 'r');
    fs::create_directory(long_dir);
    ::chmod(long_dir.c_str(), 0700);
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", long_dir);
    expect_hand_over();
    EXPECT_TRUE(fs::exists(long_dir + "/org.example.instance-test-sim"));
}

// Without a runtime folder the lock lies in the user's own cache folder.
TEST_F(Facility, HandsOverWithoutARuntimeFolder) {
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    test_support::ScopedEnv home("HOME", temp_ / "home");
    expect_hand_over();
    EXPECT_TRUE(fs::exists(temp_ / ("home/.cache/" + host_folder_name() + "/org.example.instance-test-sim")));
}

// Another instance holds the lock but has no endpoint: it is still starting
// (its endpoint opens a little later: the later process hands over to it),
// or already ending (it lets the lock go: the later process becomes the
// running instance). One that never gets there is given up on at the time
// limit, and the later process runs as an ordinary instance.
TEST_F(Facility, WaitsForAnInstanceThatIsStillStartingOrEnding) {
    const auto names = framework::detail::instance_names("org.example.instance-test", "");
    const std::string text = framework::detail::hand_over_text("/w", std::vector<std::string>{"/opt/app", "x://a"});
    {
        auto held = framework::detail::take_instance_lock(open_folder(temp_.path()), names.lock);
        ASSERT_TRUE(held && *held);
        framework::detail::SingleInstanceFacility later({});
        auto ended = std::async(std::launch::async, [&] { return later.start(app(), {"/opt/app", "x://a"}); });
        std::this_thread::sleep_for(300ms);
        auto endpoint = framework::detail::open_instance_endpoint(open_folder(temp_.path()), std::move(**held),
                                                                  names.endpoint, names.greeting, ::geteuid());
        ASSERT_TRUE(endpoint) << endpoint.error();
        std::promise<HandOver> arrived;
        (*endpoint)->start([&](HandOver received) {
            arrived.set_value(std::move(received));
            return true;
        });
        EXPECT_EQ(ended.get(), framework::PluginStart::end_process);
        EXPECT_EQ(arrived.get_future().get().args, (std::vector<std::string>{"/opt/app", "x://a"}));
    }
    {
        auto held = framework::detail::take_instance_lock(open_folder(temp_.path()), names.lock);
        ASSERT_TRUE(held && *held);
        framework::detail::SingleInstanceFacility later({});
        auto ended = std::async(std::launch::async, [&] { return later.start(app(), {"/opt/app", "x://b"}); });
        std::this_thread::sleep_for(300ms);
        held->reset();
        EXPECT_EQ(ended.get(), framework::PluginStart::proceed);
        auto lock = framework::detail::take_instance_lock(open_folder(temp_.path()), names.lock);
        ASSERT_TRUE(lock);
        EXPECT_FALSE(*lock) << "the later process holds the instance now";
    }
    auto held = framework::detail::take_instance_lock(open_folder(temp_.path()), names.lock);
    ASSERT_TRUE(held && *held);
    auto claim = framework::detail::claim_instance_in(open_folder(temp_.path()), names, text, 300ms);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_FALSE(claim->endpoint);
    EXPECT_FALSE(claim->handed_over);
}

// Launches while the program's main thread is busy (it waits for a folder
// dialog) end at once, without a second instance: each hand-over is taken
// into the main thread's queue and acted on, once, when the thread is free.
TEST_F(Facility, ManyLaunchesWhileTheMainThreadIsBusyAreEachHandledOnce) {
    std::map<std::string, int> handled;
    framework::detail::SingleInstanceFacility first({[&](framework::AppHandle, std::vector<std::string> args,
                                                         std::string) {
        for (std::size_t i = 1; i < args.size(); ++i) ++handled[args[i]];
    }});
    ASSERT_EQ(first.start(app(), {"/opt/app"}), framework::PluginStart::proceed);
    first.loop_starting(app());

    // The main thread (this one) runs nothing while they launch.
    constexpr int launches = 200;
    std::vector<std::future<base::Result<framework::PluginStart>>> ended;
    for (int i = 0; i < launches; ++i) {
        ended.push_back(std::async(std::launch::async, [this, i] {
            framework::detail::SingleInstanceFacility later({});
            return later.start(app(), {"/opt/app", "x://" + std::to_string(i)});
        }));
    }
    for (auto& one : ended) {
        const auto started = one.get();
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(*started, framework::PluginStart::end_process);
    }
    EXPECT_TRUE(handled.empty());
    for (int i = 0; i < launches; ++i) loop_.run_one();
    EXPECT_EQ(loop_.posted(), 0u);
    std::map<std::string, int> expected;
    for (int i = 0; i < launches; ++i) expected["x://" + std::to_string(i)] = 1;
    EXPECT_EQ(handled, expected);
}

TEST_F(Facility, DoesNotStartWithAnUnusableLock) {
    fs::create_directory(temp_ / "org.example.instance-test-sim");
    framework::detail::SingleInstanceFacility facility({});
    const auto started = facility.start(app(), {"/opt/app"});
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("The instance lock " + temp_ / "org.example.instance-test-sim" +
                                            " could not be "))
        << started.error();
}

// ---------------------------------------------------------------- the deep-link facility

class DeepLinkFacility : public testing::Test {
protected:
    DeepLinkFacility() { core_->context.deep_link_schemes = {"ZelvoDock"}; }

    void start(const std::vector<std::string>& args) { ASSERT_TRUE(facility_.start(framework::AppHandle(core_), args)); }
    void subscribe() {
        facility_.subscribe([this](std::vector<std::string> urls) { notices_.push_back(std::move(urls)); });
    }

    std::shared_ptr<framework::detail::AppCore> core_ = std::make_shared<framework::detail::AppCore>();
    framework::detail::DeepLinkFacility facility_;
    std::vector<std::vector<std::string>> notices_;
};

TEST_F(DeepLinkFacility, OnlyOneLinkArgumentAfterThePathBecomesCurrent) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"/opt/dock"}, {}},
        {{"/opt/dock", "zelvodock://a"}, {"zelvodock://a"}},
        {{"/opt/dock", " ZELVODOCK://Open/x?y=1 "}, {"zelvodock://Open/x?y=1"}},
        {{"/opt/dock", "zelvodock://a", "zelvodock://b"}, {}},
        {{"/opt/dock", "https://zelvoaudio.com/"}, {}},
        {{"/opt/dock", "zelvodock"}, {}},
        {{}, {}},
    };
    for (const auto& [args, current] : cases) {
        framework::detail::DeepLinkFacility facility;
        ASSERT_TRUE(facility.start(framework::AppHandle(core_), args));
        EXPECT_EQ(facility.current(), current) << testing::PrintToString(args);
    }
}

TEST_F(DeepLinkFacility, LaterArgumentsReplaceTheLinkAndRaiseTheNoticeForSubscribersOnly) {
    start({"/opt/dock", "zelvodock://start"});
    facility_.take_arguments({"/opt/dock", "zelvodock://unheard"});  // nobody subscribed yet: lost
    subscribe();
    facility_.take_arguments({"/opt/dock"});
    facility_.take_arguments({"/opt/dock", "zelvodock://a", "zelvodock://b"});
    facility_.take_arguments({"/opt/dock", "mailto:x@example.com"});
    EXPECT_EQ(facility_.current(), std::vector<std::string>{"zelvodock://unheard"});
    facility_.take_arguments({"/opt/dock", "zelvodock://later"});
    EXPECT_EQ(notices_, (std::vector<std::vector<std::string>>{{"zelvodock://later"}}));
    EXPECT_EQ(facility_.current(), std::vector<std::string>{"zelvodock://later"});
}

TEST_F(DeepLinkFacility, NoticeWhosePayloadIsNotAListOfUrlsReachesNobody) {
    start({"/opt/dock"});
    subscribe();
    for (const std::string payload : {"", "{}", R"("zelvodock://a")", R"([1])", R"(["no url"])",
                                      R"(["zelvodock://a", null])", "[\"zelvodock://a\""}) {
        facility_.raise_notice(payload);
    }
    EXPECT_TRUE(notices_.empty());
    facility_.raise_notice(R"([])");
    facility_.raise_notice(R"(["zelvodock://a","HTTPS://Example.com"])");
    EXPECT_EQ(notices_, (std::vector<std::vector<std::string>>{{}, {"zelvodock://a", "https://example.com/"}}));
}

}  // namespace

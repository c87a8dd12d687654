// The framework's single-instance and deep-link facilities without a
// display: the hand-over text, the names and the private folder, the lock,
// the socket between two processes' sides (same user only), the facility's
// start in both roles, and the deep-link facility's current link and notice.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/async_test_support.hpp"
#include "framework/core.hpp"
#include "framework/deep_link.hpp"
#include "framework/single_instance.hpp"
#include "platform/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using framework::detail::HandOver;
using framework::detail::InstanceEndpoint;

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
    framework::Context context;
    context.identifier = "com.zelvoaudio.dock";
    const auto names = framework::detail::instance_names(context);
    EXPECT_EQ(names.lock, "com.zelvoaudio.dock-sim");
    EXPECT_EQ(names.endpoint, "com.zelvoaudio.dock-sic");
    EXPECT_EQ(names.greeting, "com.zelvoaudio.dock-siw");

    context.data_directory = "/srv/profile-a";
    const auto a = framework::detail::instance_names(context);
    context.data_directory = "/srv/profile-b";
    const auto b = framework::detail::instance_names(context);
    EXPECT_TRUE(a.lock.starts_with("com.zelvoaudio.dock-") && a.lock.ends_with("-sim")) << a.lock;
    EXPECT_NE(a.lock, names.lock);
    EXPECT_NE(a.endpoint, b.endpoint);
    EXPECT_EQ(framework::detail::instance_names(context).endpoint, b.endpoint);
}

TEST(InstanceFolder, IsTheRuntimeFolderOnlyWhenPrivateToTheUser) {
    test_support::TempFolder temp;
    const std::string fallback = temp / ("webframe-" + std::to_string(::geteuid()));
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
        EXPECT_EQ(framework::detail::instance_folder(runtime, temp.path()), expected) << runtime.value_or("(unset)");
    }
    struct stat info {};
    ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A fallback that others could reach into is refused, not used.
    ::chmod(fallback.c_str(), 0733);
    const auto refused = framework::detail::instance_folder(std::nullopt, temp.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The folder " + fallback + " is not private to this user.");
}

TEST(InstanceLock, IsHeldByOneTakerAtATime) {
    test_support::TempFolder temp;
    const std::string path = temp / "x-sim";
    auto first = framework::detail::take_instance_lock(path);
    ASSERT_TRUE(first && *first);
    auto second = framework::detail::take_instance_lock(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    first->reset();
    auto third = framework::detail::take_instance_lock(path);
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
}

// ---------------------------------------------------------------- the socket

// A running instance's endpoint whose receiver records each hand-over and
// answers it at once.
class Endpoint : public testing::Test {
protected:
    std::unique_ptr<InstanceEndpoint> open(uid_t peer_uid) {
        auto endpoint = InstanceEndpoint::bind(path_, "app-siw", peer_uid);
        EXPECT_TRUE(endpoint) << endpoint.error();
        if (!endpoint) return nullptr;
        EXPECT_TRUE((*endpoint)->start([this](HandOver received, std::function<void()> answer) {
            {
                std::lock_guard lock(mutex_);
                received_.push_back(std::move(received));
            }
            answer();
        }));
        return std::move(*endpoint);
    }

    std::vector<HandOver> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Connects as a raw peer; its first bytes are the greeting.
    int connect_raw() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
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
    EXPECT_TRUE(framework::detail::hand_over(path_, "app-siw", text_, ::geteuid()));
    EXPECT_TRUE(framework::detail::hand_over(path_, "app-siw", text_, ::geteuid()));
    EXPECT_EQ(received(), (std::vector<HandOver>(2, HandOver{{"/opt/app", "x://y"}, "/w"})));
}

TEST_F(Endpoint, FindsNoEndpointWhereNoneAnswersAsExpected) {
    EXPECT_FALSE(framework::detail::hand_over(path_, "app-siw", text_, ::geteuid()));  // nothing there
    auto endpoint = open(::geteuid());
    EXPECT_FALSE(framework::detail::hand_over(path_, "xyz-siw", text_, ::geteuid()));        // another greeting
    EXPECT_FALSE(framework::detail::hand_over(path_, "app-siw", text_, ::geteuid() + 1));    // another user's
    EXPECT_FALSE(framework::detail::hand_over(temp_ / std::string(120, 'p'), "app-siw", text_, ::geteuid()));
    endpoint.reset();
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_TRUE(received().empty());
}

// The running instance refuses a peer of another user: it says nothing and
// acts on nothing.
TEST_F(Endpoint, RefusesAPeerOfAnotherUser) {
    auto endpoint = open(::geteuid() + 1);
    EXPECT_FALSE(framework::detail::hand_over(path_, "app-siw", text_, ::geteuid()));
    EXPECT_EQ(read_to_end(connect_raw()), "");
    EXPECT_TRUE(received().empty());
}

TEST_F(Endpoint, ActsOnlyOnAWellFormedMessage) {
    auto endpoint = open(::geteuid());
    auto header = [](std::uint32_t kind, std::uint32_t length) {
        std::string bytes;
        for (std::uint32_t value : {kind, length}) {
            for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xff);
        }
        return bytes;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"another kind", header(7, 2) + std::string("a\0", 2)},
        {"too long", header(1542, (4u << 20) + 1)},
        {"cut short", header(1542, 20) + "abc"},
        {"half a header", "\x06\x06"},
    };
    for (const auto& [name, bytes] : cases) {
        const int fd = connect_raw();
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_to_end(fd), "app-siw") << name;  // no answer
    }
    const int fd = connect_raw();
    const std::string good = header(1542, 4) + std::string("d|a\0", 4);
    ASSERT_EQ(::send(fd, good.data(), good.size(), MSG_NOSIGNAL), static_cast<ssize_t>(good.size()));
    EXPECT_EQ(read_to_end(fd), "app-siw\x01");
    EXPECT_EQ(received(), (std::vector<HandOver>{{{"a"}, "d"}}));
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

    test_support::TempFolder temp_;
    test_support::ScopedEnv runtime_env_;
    RecordingLoop loop_;
    std::shared_ptr<framework::detail::AppCore> core_ = std::make_shared<framework::detail::AppCore>();
};

TEST_F(Facility, LaterStartHandsOverToTheFirstAndEnds) {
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

// Another instance holds the lock but has no endpoint (it is still starting
// or already ending): the later process runs as an ordinary instance.
TEST_F(Facility, GoesOnWhenTheRunningInstancesEndpointIsNotFound) {
    auto held = framework::detail::take_instance_lock(temp_ / "org.example.instance-test-sim");
    ASSERT_TRUE(held && *held);
    framework::detail::SingleInstanceFacility later({});
    EXPECT_EQ(later.start(app(), {"/opt/app"}), framework::PluginStart::proceed);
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

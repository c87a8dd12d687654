// The framework's real window, driven through WebKitWebDriver: commands,
// tasks, events, the content security policy, foreign documents and window
// dragging. Each case runs in its own process with a fresh driver and
// profile; scripts/test runs them under xvfb-run and dbus-run-session.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <memory>

#include "framework/webdriver.hpp"
#include "platform/platform.hpp"

namespace {

namespace json = boost::json;
using framework_test::Session;
using framework_test::WebDriver;

std::string text_of(const json::value& value) { return json::serialize(value); }

// Objects that come back through the driver do not keep their key order.
void expect_json(const json::value& got, const std::string& expected) {
    EXPECT_EQ(got, json::parse(expected)) << "got " << text_of(got);
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs a display: scripts/test runs this under xvfb-run";
        }
        if (!std::filesystem::exists("/usr/bin/WebKitWebDriver")) {
            GTEST_SKIP() << "needs WebKitWebDriver (package webkit2gtk-driver)";
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "framework-profile-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        profile_ = pattern;
    }

    void TearDown() override {
        session_.reset();
        driver_.reset();
        if (!profile_.empty()) {
            std::filesystem::remove_all(profile_);
        }
    }

    // Starts the test program under the driver and loads its page.
    void open() {
        driver_ = std::make_unique<WebDriver>();
        ASSERT_TRUE(driver_->ready()) << "the driver did not start; see " << driver_->log_path();
        session_ = std::make_unique<Session>(*driver_, FRAMEWORK_TEST_APP,
                                             std::vector<std::string>{"--automation", "--data-dir=" + profile_});
        ASSERT_TRUE(session_->ok()) << session_->error() << "; see " << driver_->log_path();
        auto loaded = session_->navigate("app://localhost/index.html");
        ASSERT_TRUE(loaded.is_null()) << text_of(loaded);
    }

    // Runs the body of an async function; `done(value)` ends it.
    json::value run(const std::string& body) const {
        return session_->run_async("(async () => {\n" + body + "\n})().catch((e) => done({ thrown: String(e) }));");
    }

    std::string profile_;
    std::unique_ptr<WebDriver> driver_;
    std::unique_ptr<Session> session_;
};

TEST_F(WindowTest, CommandsAnswerWithRepliesOrTheirErrorTexts) {
    open();
    auto results = run(R"(
        const cases = [
          ['echo', { b: 1, a: [2, 'x'], c: { z: null, y: true } }],
          ['Echo', {}],
          ['nothing_here', {}],
          ['fail', { message: 'It went wrong.' }],
          ['unanswered', {}],
          ['on_main_thread', {}],
          ['plugin:app|version', {}],
          ['plugin:deep-link|get_current', {}],
          ['plugin:deep-link|register', {}],
          ['plugin:window|close', {}],
        ];
        const out = {};
        for (const [name, args] of cases) {
          try {
            out[name] = 'resolved ' + JSON.stringify(await window.__webframe.invoke(name, args));
          } catch (error) {
            out[name] = 'rejected ' + typeof error + ' ' + error;
          }
        }
        done(out);)");
    ASSERT_TRUE(results.is_object()) << text_of(results);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"echo", R"(resolved {"b":1,"a":[2,"x"],"c":{"z":null,"y":true}})"},
        {"Echo", "rejected string Command Echo not found"},
        {"nothing_here", "rejected string Command nothing_here not found"},
        {"fail", "rejected string It went wrong."},
        {"unanswered", "rejected string The command unanswered ended without an answer."},
        {"on_main_thread", "resolved true"},
        {"plugin:app|version", R"(resolved "2.3.4")"},
        {"plugin:deep-link|get_current", "rejected string The operation plugin:deep-link|get_current is not allowed."},
        {"plugin:deep-link|register", "rejected string The operation plugin:deep-link|register is not allowed."},
        {"plugin:window|close", "rejected string The operation plugin:window|close is not allowed."},
    };
    for (const auto& [name, outcome] : expected) {
        const auto* got = results.as_object().if_contains(name);
        ASSERT_NE(got, nullptr) << name << " in " << text_of(results);
        EXPECT_EQ(got->as_string(), outcome) << name;
    }
}

TEST_F(WindowTest, TaskCommandAnswersFromTheRuntimeWhileTheMainThreadStaysFree) {
    open();
    auto result = run(R"(
        const task = window.__webframe.invoke('task_wait');
        const pong = await window.__webframe.invoke('ping');
        await window.__webframe.invoke('task_release');
        done({ pong, task: await task });)");
    expect_json(result, R"({"pong":"pong","task":{"main":false}})");
}

TEST_F(WindowTest, EventsFromAWorkerThreadReachListenersInOrder) {
    open();
    auto result = run(R"(
        const ticks = [], tocks = [];
        const stop = await window.__webframe.listen('tick', (event) => ticks.push(event.payload.n));
        await window.__webframe.listen('tock', (event) => tocks.push(event.event + event.payload.n));
        const sent = await window.__webframe.invoke('emit_burst', { event: 'tick', count: 500 });
        const inOrder = ticks.length === 500 && ticks.every((n, i) => n === i);
        await stop();
        await window.__webframe.invoke('emit_burst', { event: 'tick', count: 3 });
        await window.__webframe.invoke('emit_burst', { event: 'tock', count: 2 });
        let refused = '';
        try { await window.__webframe.listen('bad name', () => {}); } catch (error) { refused = error; }
        done({ sent, inOrder, ticks: ticks.length, tocks, refused });)");
    expect_json(result,
              R"({"sent":true,"inOrder":true,"ticks":500,"tocks":["tock0","tock1"],)"
              R"("refused":"The event name \"bad name\" is not valid."})");
}

TEST_F(WindowTest, PolicyBlocksForeignImagesAndKeepsOwnContent) {
    open();
    auto result = run(R"(
        const own = document.getElementById('own');
        if (!own.complete) {
          await new Promise((resolve) => { own.onload = resolve; own.onerror = resolve; });
        }
        const blocked = new Promise((resolve) => document.addEventListener('securitypolicyviolation', (event) => {
          if (event.blockedURI.startsWith('http://127.0.0.1:9')) resolve(event.violatedDirective);
        }));
        const foreign = document.createElement('img');
        foreign.src = 'http://127.0.0.1:9/foreign.png';
        document.body.appendChild(foreign);
        const directive = await blocked;
        const response = await fetch('/');
        done({
          ownWidth: own.naturalWidth,
          directive,
          moduleRan: window.mainLoaded === true,
          hashedInlineRan: window.inlineHashed === true,
          unhashedInlineRan: window.inlineUnhashed === true,
          type: response.headers.get('content-type'),
          policy: response.headers.get('content-security-policy'),
        });)");
    ASSERT_TRUE(result.is_object()) << text_of(result);
    auto& got = result.as_object();
    EXPECT_EQ(text_of(got["ownWidth"]), "4");
    EXPECT_EQ(text_of(got["directive"]), R"("img-src")");
    EXPECT_EQ(text_of(got["moduleRan"]), "true");
    EXPECT_EQ(text_of(got["hashedInlineRan"]), "true");
    EXPECT_EQ(text_of(got["unhashedInlineRan"]), "false");
    EXPECT_EQ(text_of(got["type"]), R"("text/html")");
    EXPECT_TRUE(got["policy"].as_string().starts_with(
        "default-src 'self'; img-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; script-src 'self' "
        "'sha256-"))
        << text_of(got["policy"]);
}

TEST_F(WindowTest, DocumentsOfOtherOriginsCannotReachTheProgram) {
    open();
    auto result = run(R"(
        const reports = {};
        const framesDone = new Promise((resolve) => window.addEventListener('message', (event) => {
          const report = JSON.parse(event.data);
          reports[report.tag] = report;
          if (reports.plain && reports.sandboxed) resolve();
        }));
        for (const [tag, sandbox] of [['plain', null], ['sandboxed', 'allow-scripts']]) {
          const frame = document.createElement('iframe');
          if (sandbox) frame.setAttribute('sandbox', sandbox);
          frame.src = '/frame.html?' + tag;
          document.body.appendChild(frame);
        }
        await framesDone;

        // A frame of another origin never gets a document of its own.
        const foreignFrame = document.createElement('iframe');
        foreignFrame.src = 'http://127.0.0.1:9/frame';
        document.body.appendChild(foreignFrame);
        await window.__webframe.invoke('ping');

        const opened = window.open('http://127.0.0.1:9/popup', '_blank');
        done({
          plain: [reports.plain.outcome, reports.plain.origin, reports.plain.handlerVisible],
          sandboxed: [reports.sandboxed.outcome, reports.sandboxed.origin, reports.sandboxed.handlerVisible],
          handlerVisibleHere: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.webframe),
          opened: opened !== null,
          foreignFrameWindow: foreignFrame.contentWindow !== null,
          recorded: await window.__webframe.invoke('recorded'),
        });)");
    expect_json(result, R"({"plain":["resolved","app://localhost",false],)"
                               R"("sandboxed":["rejected: The page may not call record.","null",false],)"
                               R"("handlerVisibleHere":false,"opened":false,"foreignFrameWindow":false,"recorded":["plain"]})");

    // A navigation elsewhere is refused: the page stays and still answers.
    auto stayed = run(R"(
        location.href = 'http://127.0.0.1:9/away';
        await window.__webframe.invoke('ping');
        const frame = document.createElement('iframe');
        await new Promise((resolve) => { frame.onload = resolve; frame.src = '/pixel.png'; document.body.appendChild(frame); });
        done(location.href);)");
    EXPECT_EQ(text_of(stayed), R"("app://localhost/index.html")");
}

TEST_F(WindowTest, PressOnADragRegionMovesTheWindow) {
    open();
    auto strip = session_->find("#strip");
    auto control = session_->find("#control");
    ASSERT_FALSE(strip.empty());
    ASSERT_FALSE(control.empty());
    EXPECT_TRUE(session_->click(control).is_null());
    auto after_control = run("done(await window.__webframe.invoke('drag_count'));");
    EXPECT_TRUE(session_->click(strip).is_null());
    auto after_strip = run("done(await window.__webframe.invoke('drag_count'));");
    auto after_call = run("await window.__webframe.startDragging(); done(await window.__webframe.invoke('drag_count'));");
    EXPECT_EQ(text_of(after_control), "0");
    EXPECT_EQ(text_of(after_strip), "1");
    EXPECT_EQ(text_of(after_call), "2");
}

TEST_F(WindowTest, SetupStateAndWindowFollowTheConfiguration) {
    open();
    auto result = run(R"(
        done({
          setup: await window.__webframe.invoke('setup_info'),
          counts: [await window.__webframe.invoke('count'), await window.__webframe.invoke('count')],
          window: await window.__webframe.invoke('window_ops'),
          name: await window.__webframe.invoke('plugin:app|name'),
          size: [window.innerWidth, window.innerHeight],
        });)");
    expect_json(result, R"({"setup":{"calls":1,"window":true,"plugins":["first","second"]},"counts":[1,2],)"
                               R"("window":{"found":true,"other":false,"label":"main","unminimize":true,"show":true,"focus":true},)"
                               R"("name":"Framework Test","size":[640,480]})");

    // The content cannot be made smaller than the configured minimum.
    session_->set_window_size(100, 100);
    expect_json(run("done([window.innerWidth, window.innerHeight]);"), "[320,240]");
}

TEST_F(WindowTest, ProfileIsKeptBetweenRuns) {
    open();
    auto first = run(R"(
        const before = localStorage.getItem('kept');
        localStorage.setItem('kept', 'from the first run');
        done({ before, pid: await window.__webframe.invoke('process_id') });)");
    ASSERT_TRUE(first.is_object()) << text_of(first);
    EXPECT_TRUE(first.as_object()["before"].is_null());
    const auto pid = static_cast<pid_t>(first.as_object()["pid"].to_number<std::int64_t>());

    // Closing the session closes the window, which ends the program; the
    // second run starts once the first has written its profile and gone.
    session_.reset();
    while (::kill(pid, 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    session_ = std::make_unique<Session>(*driver_, FRAMEWORK_TEST_APP,
                                         std::vector<std::string>{"--automation", "--data-dir=" + profile_});
    ASSERT_TRUE(session_->ok()) << session_->error();
    ASSERT_TRUE(session_->navigate("app://localhost/index.html").is_null());
    expect_json(run("done(localStorage.getItem('kept'));"), R"("from the first run")");
}

// Not through the driver: the program's own exit code.
TEST_F(WindowTest, ExitFromAnotherThreadEndsTheLoopWithItsCode) {
    auto ended = platform::run_process({FRAMEWORK_TEST_APP, {"--exit-in-setup=7", "--data-dir=" + profile_}, {}});
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 7) << ended->err;
}

}  // namespace

#pragma once
// A tiny W3C WebDriver client for WebKitWebDriver on 127.0.0.1, enough to
// start the framework's test program as the browser and run scripts in it.

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace framework_test {

class WebDriver {
public:
    // Starts WebKitWebDriver on a free loopback port; `ready()` tells whether
    // it answers.
    WebDriver();
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    bool ready() const { return ready_; }
    const std::string& log_path() const { return log_path_; }

    // One HTTP exchange; the reply's "value", or a JSON object with "error"
    // when the exchange failed.
    boost::json::value request(const std::string& method, const std::string& path,
                               const boost::json::value& body = nullptr) const;

private:
    int port_ = 0;
    int pid_ = -1;
    bool ready_ = false;
    std::string log_path_;
};

class Session {
public:
    // A session whose browser is `program` started with `args`.
    Session(const WebDriver& driver, const std::string& program, std::vector<std::string> args);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return !id_.empty(); }
    const std::string& error() const { return error_; }

    boost::json::value navigate(const std::string& url) const;
    // Any command of the session: `path` follows "/session/<id>".
    boost::json::value command(const std::string& method, const std::string& path,
                               const boost::json::value& body = nullptr) const;
    // Runs an async script: `done` (the last argument) finishes it.
    boost::json::value run_async(const std::string& body, boost::json::array args = {}) const;
    std::string find(const std::string& css) const;  // element id, empty when absent
    boost::json::value click(const std::string& element) const;
    // Asks for an outer window size; the reply is the rectangle it got.
    boost::json::value set_window_size(int width, int height) const;

private:
    const WebDriver& driver_;
    std::string id_;
    std::string error_;
};

}  // namespace framework_test

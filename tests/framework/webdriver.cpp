#include "framework/webdriver.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace framework_test {

namespace json = boost::json;

namespace {

constexpr const char* driver_program = "/usr/bin/WebKitWebDriver";

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

WebDriver::WebDriver() {
    if (!std::filesystem::exists(driver_program)) {
        return;
    }
    port_ = free_port();
    log_path_ = std::filesystem::temp_directory_path() / ("webdriver-" + std::to_string(::getpid()) + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string port_arg = "--port=" + std::to_string(port_);
    std::string host_arg = "--host=127.0.0.1";
    char* argv[] = {const_cast<char*>(driver_program), port_arg.data(), host_arg.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, driver_program, &actions, nullptr, argv, environ) == 0) {
        pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) {
        return;
    }
    // Wait until the driver listens; a driver that never does fails the
    // test through its time-out.
    for (int attempt = 0; attempt < 400 && !ready_; ++attempt) {
        auto status = request("GET", "/status");
        ready_ = status.is_object() && status.as_object().contains("ready");
        if (!ready_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
}

WebDriver::~WebDriver() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

json::value WebDriver::request(const std::string& method, const std::string& path, const json::value& body) const {
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    std::string reply;
    std::string payload = body.is_null() ? std::string() : json::serialize(body);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    }
    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        return json::object{{"error", curl_easy_strerror(code)}};
    }
    boost::system::error_code error;
    auto value = json::parse(reply, error);
    if (error || !value.is_object() || !value.as_object().contains("value")) {
        return json::object{{"error", "unreadable reply: " + reply}};
    }
    return value.as_object()["value"];
}

Session::Session(const WebDriver& driver, const std::string& program, std::vector<std::string> args)
    : driver_(driver) {
    json::object options{{"binary", program}, {"args", json::value_from(args)}};
    json::object capabilities{{"alwaysMatch", json::object{{"webkitgtk:browserOptions", options}}}};
    auto value = driver.request("POST", "/session", json::object{{"capabilities", capabilities}});
    if (value.is_object() && value.as_object().contains("sessionId")) {
        id_ = json::value_to<std::string>(value.as_object()["sessionId"]);
        // Scripts wait as long as the test's own time-out allows.
        driver.request("POST", "/session/" + id_ + "/timeouts", json::object{{"script", 60000}});
    } else {
        error_ = json::serialize(value);
    }
}

Session::~Session() {
    if (ok()) {
        driver_.request("DELETE", "/session/" + id_);
    }
}

json::value Session::navigate(const std::string& url) const {
    return driver_.request("POST", "/session/" + id_ + "/url", json::object{{"url", url}});
}

json::value Session::command(const std::string& method, const std::string& path, const json::value& body) const {
    return driver_.request(method, "/session/" + id_ + path, body);
}

json::value Session::run_async(const std::string& body, json::array args) const {
    std::string script = "const done = arguments[arguments.length - 1];\n" + body;
    return driver_.request("POST", "/session/" + id_ + "/execute/async",
                           json::object{{"script", script}, {"args", std::move(args)}});
}

std::string Session::find(const std::string& css) const {
    auto value = driver_.request("POST", "/session/" + id_ + "/element",
                                 json::object{{"using", "css selector"}, {"value", css}});
    if (!value.is_object()) {
        return {};
    }
    for (const auto& [key, element] : value.as_object()) {
        if (key.starts_with("element-") && element.is_string()) {
            return std::string(element.as_string());
        }
    }
    return {};
}

json::value Session::click(const std::string& element) const {
    return driver_.request("POST", "/session/" + id_ + "/element/" + element + "/click", json::object{});
}

json::value Session::set_window_size(int width, int height) const {
    return driver_.request("POST", "/session/" + id_ + "/window/rect",
                           json::object{{"width", width}, {"height", height}});
}

}  // namespace framework_test

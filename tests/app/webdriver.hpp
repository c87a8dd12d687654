#pragma once
// A small WebDriver client for the tests that drive the program's real
// window: the driver runs on the loopback interface and starts the program
// as its browser.

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

namespace app_test {

using nlohmann::json;

// A port on the loopback interface that nothing listens on right now.
inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class WebDriver {
public:
    explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

    // Waits until the driver answers its status as ready.
    void wait_until_ready() const {
        for (;;) {
            try {
                if (request("GET", "/status").value("value", json::object()).value("ready", false)) return;
            } catch (const std::exception&) {
                // Not listening yet.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Starts the program as the session's browser.
    void start_session(const std::string& binary, const json& args) {
        const json capabilities = {
            {"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
        const json reply = request("POST", "/session", capabilities.dump());
        session_ = reply.at("value").at("sessionId").get<std::string>();
    }

    void end_session() {
        if (session_.empty()) return;
        request("DELETE", "/session/" + session_);
        session_.clear();
    }

    // The value of a command of the session.
    json command(const std::string& method, const std::string& path, const json& body = json::object()) const {
        return request(method, "/session/" + session_ + path, method == "GET" ? "" : body.dump()).at("value");
    }

    // Runs a script in the page with `args` as its arguments. While the page
    // is still being loaded into a busy web process, the driver can answer a
    // bare "unknown error" without having run the script; such an answer is
    // tried again for a while.
    json execute(const std::string& script, bool async = false, const json& args = json::array()) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            try {
                return command("POST", async ? "/execute/async" : "/execute/sync",
                               {{"script", script}, {"args", args}});
            } catch (const std::runtime_error& error) {
                const std::string text = error.what();
                const bool bare_unknown = text.find(R"("error":"unknown error","message":"")") != std::string::npos;
                if (!bare_unknown || std::chrono::steady_clock::now() > give_up) throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

private:
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }

    json request(const std::string& method, const std::string& path, const std::string& body = "") const {
        CURL* curl = curl_easy_init();
        std::string reply;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        const std::string url = base_ + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (method != "GET") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (code != CURLE_OK) throw std::runtime_error(method + " " + path + ": " + curl_easy_strerror(code));
        if (status != 200) throw std::runtime_error(method + " " + path + ": " + std::to_string(status) + " " + reply);
        return json::parse(reply);
    }

    std::string base_;
    std::string session_;
};

}  // namespace app_test

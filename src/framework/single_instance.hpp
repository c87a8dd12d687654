#pragma once
// The single-instance facility. The first process of a program holds a lock
// in a folder private to the user and listens on a local socket beside it; a
// later process finds the lock taken, hands its working directory and
// arguments over through the socket and ends before any window exists.
//
// Names are formed from the program's identifier: the lock "<base>-sim", the
// socket "<base>-sic", and "<base>-siw", the greeting with which the running
// instance's socket answers first, so that a later process knows it reached
// the right endpoint. <base> is the identifier, followed by a hash of the
// web-view profile folder when the program names one of its own: processes
// with different profiles are different instances.
//
// On the socket the later process sends one message: the kind 1542 and the
// byte length of the hand-over text (each 4 bytes, little-endian), then the
// text. The running instance acts only on a message of that kind and of a
// sensible length, from a process of the same user, and answers one byte 1
// once its callback has run on the main thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/framework.hpp"

namespace framework::detail {

inline constexpr std::uint32_t hand_over_kind = 1542;
// Longer texts are refused; no real command line comes near this.
inline constexpr std::size_t max_hand_over_size = std::size_t{4} << 20;

struct InstanceNames {
    std::string lock, endpoint, greeting;
};
InstanceNames instance_names(const Context& context);

// The folder for the lock and the socket: `runtime_dir` (XDG_RUNTIME_DIR)
// when it is an absolute path to a folder of this user that nobody else may
// enter, else the folder "webframe-<uid>" under `temp_dir`, created private
// when missing and refused when someone else could reach into it.
base::Result<std::string> instance_folder(std::optional<std::string> runtime_dir, const std::string& temp_dir = "/tmp");

// The hand-over text: the working directory, "|", the arguments (the
// executable path first) joined with "|", and one zero byte.
std::string hand_over_text(std::string_view cwd, std::span<const std::string> args);

// The text as the running instance reads it: up to the first zero byte,
// decoded as UTF-8 with invalid sequences replaced, split at every "|"; the
// first piece is the working directory. An argument that held "|" arrives
// as several arguments.
struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
    friend bool operator==(const HandOver&, const HandOver&) = default;
};
HandOver read_hand_over_text(std::string_view text);

// This process's working directory as UTF-8; empty when it cannot be read or
// is not valid UTF-8.
std::string current_directory_text();

// A file descriptor closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Takes the instance lock at `path` without waiting. The held lock; nothing
// when another process holds it; an error text when the file cannot be used.
base::Result<std::optional<UniqueFd>> take_instance_lock(const std::string& path);

// The later process's side: connects to the socket at `path`, checks that
// the peer runs as `peer_uid` and greets with `greeting`, sends the message
// and waits for the answer. False when no such endpoint answered (the caller
// then goes on as an ordinary instance); true once the message went out.
bool hand_over(const std::string& path, std::string_view greeting, std::string_view text, uid_t peer_uid);

// The running instance's side: a socket that accepts hand-overs from
// processes of `peer_uid` on a thread of its own and passes each well-formed
// one to the receiver with the function that answers it (to be called once
// the hand-over was acted upon; dropping it unanswered closes the
// connection).
class InstanceEndpoint {
public:
    using Receiver = std::function<void(HandOver, std::function<void()> answer)>;

    // Binds and listens at `path`, replacing what is there: the caller holds
    // the instance lock, so nothing there can still be in use.
    static base::Result<std::unique_ptr<InstanceEndpoint>> bind(std::string path, std::string greeting, uid_t peer_uid);
    ~InstanceEndpoint();
    InstanceEndpoint(const InstanceEndpoint&) = delete;
    InstanceEndpoint& operator=(const InstanceEndpoint&) = delete;

    // Starts accepting; until then a later process waits in the backlog.
    // False when the thread cannot be started.
    bool start(Receiver receiver);

private:
    InstanceEndpoint(std::string path, std::string greeting, uid_t peer_uid, UniqueFd listener, UniqueFd wake_read,
                     UniqueFd wake_write);
    void serve(const Receiver& receiver);
    void serve_connection(UniqueFd connection, const Receiver& receiver);

    std::string path_, greeting_;
    uid_t peer_uid_;
    UniqueFd listener_, wake_read_, wake_write_;
    std::thread thread_;
};

class SingleInstanceFacility final : public Plugin {
public:
    explicit SingleInstanceFacility(SingleInstancePlugin settings) : settings_(std::move(settings)) {}
    std::string_view name() const override { return "single-instance"; }
    base::Result<PluginStart> start(AppHandle app, const std::vector<std::string>& args) override;
    void loop_starting(AppHandle app) override;

private:
    SingleInstancePlugin settings_;
    UniqueFd lock_;
    std::unique_ptr<InstanceEndpoint> endpoint_;
};

}  // namespace framework::detail

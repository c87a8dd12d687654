#pragma once
// The single-instance facility's POSIX side, exposed for its tests.
//
// The lock is a file held with flock (released by the system however the
// process ends); the endpoint a Unix-domain socket beside it, whose peers are
// checked with SO_PEERCRED on both ends. Both lie in a folder that only this
// user can enter: XDG_RUNTIME_DIR when it is such a folder, else
// "webframe-<host name>" in the user's cache folder, created private. The
// folder is held open and reached through /proc/self/fd, so that a socket
// path stays short however long the folder's own path is.
//
// On the socket the running instance first sends the greeting; the later
// process then sends one message: the kind 1542 and the byte length of the
// hand-over text (each 4 bytes, little-endian), then the text. The running
// instance acts only on a message of that kind and of a sensible length,
// from a process of the same user. It answers one byte 1 at once, never
// waiting for its program; the later process confirms with one byte 1 that
// it heard the answer in time, and only then is the hand-over put into the
// program's queue. A later process that gave up sends no confirmation, so
// its hand-over is never acted on. The running instance serves many
// connections at once; one that has not delivered its message whole, or its
// confirmation, within `peer_time_limit` is dropped, and a confirmation that
// comes after that fails on the sender's side.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/hand_over.hpp"

namespace framework::detail {

// How long the running instance waits for one peer's whole message, and
// then for its confirmation.
inline constexpr std::chrono::milliseconds peer_time_limit{5000};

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

// The folder of the lock and the socket, held open.
struct InstanceFolder {
    std::string path;
    UniqueFd fd;
};

// `runtime_dir` (XDG_RUNTIME_DIR) when it is an absolute path to a folder of
// this user that nobody else may enter; else "<home>/.cache/webframe-<host>",
// created when missing and made private when it is this user's. An error
// when neither can be had.
base::Result<InstanceFolder> open_instance_folder(const std::optional<std::string>& runtime_dir,
                                                  const std::optional<std::string>& home);

// A path by which bind and connect reach `name` inside the folder.
std::string socket_path(const InstanceFolder& folder, std::string_view name);

// Takes the lock `name` in the folder without waiting. The held lock;
// nothing when another process holds it; an error text when the file cannot
// be used.
base::Result<std::optional<UniqueFd>> take_instance_lock(const InstanceFolder& folder, std::string_view name);

// The later process's side, one try: connects to the socket at `path`,
// checks that the peer runs as `peer_uid` and greets with `greeting`, sends
// the message, waits for the answer and confirms it, all before `deadline`.
// `absent` when nothing listens there or the endpoint closed before it
// answered (the instance is starting or ending).
HandOverOutcome hand_over(const std::string& path, std::string_view greeting, std::string_view text, uid_t peer_uid,
                          std::chrono::steady_clock::time_point deadline);

// The running instance's side: the socket, served on a thread of its own.
// Binds and listens at `name` in the folder, replacing what is there: the
// caller passes the instance lock it holds, so nothing there can still be in
// use. Peers of other users than `peer_uid` are refused.
base::Result<std::unique_ptr<InstanceEndpoint>> open_instance_endpoint(InstanceFolder folder, UniqueFd lock,
                                                                       std::string name, std::string greeting,
                                                                       uid_t peer_uid);

// `claim_instance` in a given folder.
base::Result<InstanceClaim> claim_instance_in(InstanceFolder folder, const InstanceNames& names, std::string_view text,
                                              std::chrono::milliseconds time_limit = hand_over_time_limit);

}  // namespace framework::detail

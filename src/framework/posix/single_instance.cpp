// The single-instance facility's operating-system side on POSIX (see
// single_instance.hpp beside this file).

#include "framework/posix/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace framework::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Peers served at once; further ones wait in the socket's backlog.
constexpr std::size_t max_peers = 64;

// The running instance's answer (the hand-over will be taken) and the
// sender's confirmation that it heard the answer.
constexpr char taken_byte = 1;
constexpr char confirmation_byte = 1;

std::string os_error_text() { return platform::last_os_error().text(); }

std::optional<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::optional<uid_t> peer_uid_of(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return std::nullopt;
    }
    return peer.uid;
}

// Milliseconds from now until `deadline` for poll: 0 once it has passed.
int millis_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Whether `fd` became ready for `events` (or failed) before the deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd waited{fd, events, 0};
        const int ready = ::poll(&waited, 1, millis_until(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

// How moving bytes over a socket ended.
enum class Transfer { done, closed, timed_out };

// On a non-blocking socket: repeats `step` (one ::send or ::recv of the
// bytes from `done` on) until `size` bytes are through, waiting for `events`
// while the socket is not ready, until the deadline. `closed` when the peer
// has closed (or the socket failed).
template <class Step>
Transfer transfer_all(int fd, std::size_t size, short events, Clock::time_point deadline, Step step) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t moved = step(done);
        if (moved > 0) {
            done += static_cast<std::size_t>(moved);
        } else if (moved < 0 && errno == EINTR) {
        } else if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, events, deadline)) {
                return Transfer::timed_out;
            }
        } else {
            return Transfer::closed;
        }
    }
    return Transfer::done;
}

// On a non-blocking socket: sends everything before the deadline.
Transfer send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    return transfer_all(fd, bytes.size(), POLLOUT, deadline, [&](std::size_t done) {
        return ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

// On a non-blocking socket: reads exactly `size` bytes before the deadline.
Transfer receive_exactly(int fd, std::size_t size, std::string& out, Clock::time_point deadline) {
    out.resize(size);
    return transfer_all(fd, size, POLLIN, deadline,
                        [&](std::size_t done) { return ::recv(fd, out.data() + done, size - done, MSG_DONTWAIT); });
}

// A failed transfer as a hand-over's outcome: a closed connection means the
// endpoint went away without acting (worth another try), a time-out that
// this process gives up.
HandOverOutcome outcome_of(Transfer failed) {
    return failed == Transfer::closed ? HandOverOutcome::absent : HandOverOutcome::refused;
}

// On a non-blocking socket: connects, waiting while the listener's backlog
// is full, until the deadline. `absent` when nothing listens there.
std::optional<HandOverOutcome> connect_before(int fd, const sockaddr_un& address, Clock::time_point deadline) {
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return std::nullopt;
        }
        if (errno == EINPROGRESS) {
            int error = 0;
            socklen_t size = sizeof error;
            if (wait_ready(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                error == 0) {
                return std::nullopt;
            }
            return HandOverOutcome::refused;
        }
        if (errno == ENOENT || errno == ECONNREFUSED) {
            return HandOverOutcome::absent;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return HandOverOutcome::refused;
        }
        if (errno == EAGAIN) {
            const int left = millis_until(deadline);
            if (left == 0) {
                return HandOverOutcome::refused;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
        }
    }
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    std::string text(name);
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// The home folder: HOME when it is an absolute path, else the user database's.
std::optional<std::string> home_folder() {
    if (auto home = platform::get_env("HOME"); home && home->starts_with('/')) {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

// One connection to the running instance: its message read as the bytes
// arrive, then, once answered, the sender's confirmation awaited.
struct Peer {
    UniqueFd fd;
    Clock::time_point deadline;
    HandOverMessageReader reader;
    bool answered = false;
};

// Reads what the peer has sent so far: false when it is to be dropped
// (closed, failed, or its message refused).
bool read_from(Peer& peer) {
    while (peer.reader.state() == HandOverMessageReader::State::reading) {
        char buffer[65536];
        const ssize_t got =
            ::recv(peer.fd.get(), buffer, std::min(peer.reader.missing(), sizeof buffer), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (got <= 0) {
            return false;
        }
        peer.reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    return peer.reader.state() == HandOverMessageReader::State::complete;
}

// The sender's confirmation that it read the answer, once it is there: true
// for the byte 1, false for anything else, the end of the connection
// included; nothing while it has not come.
std::optional<bool> read_confirmation(int fd) {
    for (;;) {
        char byte = 0;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return std::nullopt;
        }
        return got == 1 && byte == confirmation_byte;
    }
}

class SocketEndpoint final : public InstanceEndpoint {
public:
    SocketEndpoint(InstanceFolder folder, UniqueFd lock, std::string name, std::string greeting, uid_t peer_uid,
                   UniqueFd listener, UniqueFd wake_read, UniqueFd wake_write)
        : folder_(std::move(folder)),
          lock_(std::move(lock)),
          name_(std::move(name)),
          greeting_(std::move(greeting)),
          peer_uid_(peer_uid),
          listener_(std::move(listener)),
          wake_read_(std::move(wake_read)),
          wake_write_(std::move(wake_write)) {}

    ~SocketEndpoint() override {
        if (thread_.joinable()) {
            const char stop = 1;
            while (::write(wake_write_.get(), &stop, 1) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        // The socket goes before the lock is released.
        listener_ = UniqueFd();
        ::unlinkat(folder_.fd.get(), name_.c_str(), 0);
    }

    bool start(Receiver receiver) override {
        if (thread_.joinable()) {
            return true;
        }
        try {
            thread_ = std::thread([this, receiver = std::move(receiver)] { serve(receiver); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

private:
    // One thread serves every peer and never waits for the program: none
    // waits for another's bytes, and hand-overs reach the receiver in the
    // order in which their senders confirmed them.
    void serve(const Receiver& receiver) {
        std::vector<Peer> peers;
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({wake_read_.get(), POLLIN, 0});
            // A negative descriptor is skipped: at the limit, later peers
            // wait in the backlog.
            fds.push_back({peers.size() < max_peers ? listener_.get() : -1, POLLIN, 0});
            int timeout = -1;
            for (const auto& peer : peers) {
                fds.push_back({peer.fd.get(), POLLIN, 0});
                const int left = millis_until(peer.deadline);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[0].revents != 0 || (fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
                return;
            }
            std::vector<Peer> waiting;
            for (std::size_t i = 0; i < peers.size(); ++i) {
                if (serve_peer(peers[i], fds[i + 2].revents != 0, receiver)) {
                    waiting.push_back(std::move(peers[i]));
                }
            }
            peers = std::move(waiting);
            if ((fds[1].revents & POLLIN) != 0) {
                accept_peer(peers);
            }
        }
    }

    // Moves one peer on; false once it is done with.
    static bool serve_peer(Peer& peer, bool ready, const Receiver& receiver) {
        if (!peer.answered) {
            if (ready && !read_from(peer)) {
                return false;
            }
            if (peer.reader.state() != HandOverMessageReader::State::complete) {
                return Clock::now() < peer.deadline;
            }
            // The answer fits an empty socket buffer whole. It only says
            // that the hand-over will be taken: the sender confirms that it
            // heard it, and one that gave up meanwhile sends nothing.
            if (::send(peer.fd.get(), &taken_byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                return false;
            }
            peer.answered = true;
            peer.deadline = Clock::now() + peer_time_limit;
            return true;
        }
        std::optional<bool> confirmed = read_confirmation(peer.fd.get());
        if (!confirmed) {
            if (Clock::now() < peer.deadline) {
                return true;
            }
            // Given up on: from now on the sender's confirmation fails on
            // its side, so one that was sent before is still read here, and
            // sender and instance agree either way.
            ::shutdown(peer.fd.get(), SHUT_RD);
            confirmed = read_confirmation(peer.fd.get()).value_or(false);
        }
        if (*confirmed) {
            (void)receiver(read_hand_over_text(peer.reader.text()));
        }
        return false;
    }

    void accept_peer(std::vector<Peer>& peers) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        // Only a process of the same user may hand over: it is told nothing
        // and its connection is closed. The greeting fits an empty socket
        // buffer whole.
        if (!connection || peer_uid_of(connection.get()) != peer_uid_ ||
            ::send(connection.get(), greeting_.data(), greeting_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(greeting_.size())) {
            return;
        }
        peers.push_back({std::move(connection), Clock::now() + peer_time_limit, {}});
    }

    InstanceFolder folder_;
    UniqueFd lock_;
    std::string name_, greeting_;
    uid_t peer_uid_;
    UniqueFd listener_, wake_read_, wake_write_;
    std::thread thread_;
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

base::Result<InstanceFolder> open_instance_folder(const std::optional<std::string>& runtime_dir,
                                                  const std::optional<std::string>& home) {
    struct stat info {};
    if (runtime_dir && runtime_dir->starts_with('/')) {
        UniqueFd fd(::open(runtime_dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd && ::fstat(fd.get(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
            return InstanceFolder{*runtime_dir, std::move(fd)};
        }
    }
    // Never a shared folder such as /tmp: there another user could take the
    // name first. Nobody else can create anything in this user's home.
    if (!home || !home->starts_with('/')) {
        return base::fail("No private folder for the instance lock: XDG_RUNTIME_DIR is no private folder of this "
                          "user and the home folder is unknown.");
    }
    const std::string cache = platform::join_path(*home, ".cache");
    if (auto made = platform::create_directories(cache); !made) {
        return base::fail("The folder " + cache + " could not be created: " + made.error().text());
    }
    const std::string path = platform::join_path(cache, "webframe-" + host_name());
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::fail("The folder " + path + " could not be created: " + os_error_text());
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        return base::fail("The folder " + path + " could not be opened: " + os_error_text());
    }
    if (info.st_uid != ::geteuid()) {
        return base::fail("The folder " + path + " belongs to another user.");
    }
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
        return base::fail("The folder " + path + " could not be made private: " + os_error_text());
    }
    return InstanceFolder{path, std::move(fd)};
}

std::string socket_path(const InstanceFolder& folder, std::string_view name) {
    // The held folder by a path of fixed, short length, where /proc is there.
    const std::string held = "/proc/self/fd/" + std::to_string(folder.fd.get());
    if (platform::file_type(held) == platform::FileType::directory) {
        return held + "/" + std::string(name);
    }
    return platform::join_path(folder.path, name);
}

std::string current_directory_text() {
    std::string buffer(256, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return base::text::is_valid_utf8(buffer) ? buffer : std::string();
}

base::Result<std::optional<UniqueFd>> take_instance_lock(const InstanceFolder& folder, std::string_view name) {
    const std::string path = platform::join_path(folder.path, name);
    UniqueFd fd(::openat(folder.fd.get(), std::string(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return base::fail("The instance lock " + path + " could not be opened: " + os_error_text());
    }
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            return std::optional<UniqueFd>(std::move(fd));
        }
        if (errno == EWOULDBLOCK) {
            return std::optional<UniqueFd>();
        }
        if (errno != EINTR) {
            return base::fail("The instance lock " + path + " could not be taken: " + os_error_text());
        }
    }
}

HandOverOutcome hand_over(const std::string& path, std::string_view greeting, std::string_view text, uid_t peer_uid,
                          Clock::time_point deadline) {
    const auto address = socket_address(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!address || !fd) {
        return HandOverOutcome::refused;
    }
    if (auto failed = connect_before(fd.get(), *address, deadline)) {
        return *failed;
    }
    // A peer of another user is not the program's running instance, and
    // must not learn this process's arguments.
    if (peer_uid_of(fd.get()) != peer_uid) {
        return HandOverOutcome::refused;
    }
    std::string heard;
    if (auto got = receive_exactly(fd.get(), greeting.size(), heard, deadline); got != Transfer::done) {
        return outcome_of(got);
    }
    if (heard != greeting) {
        return HandOverOutcome::refused;
    }
    // The answer says that the running instance will take the hand-over,
    // without waiting for its program; a hung instance is not waited for
    // beyond the deadline. It is taken only once this process has confirmed
    // that it heard the answer: a sender that gave up never confirms, so
    // the instance never acts on what this process then does itself.
    std::string answer;
    if (auto sent = send_all(fd.get(), hand_over_message(text), deadline); sent != Transfer::done) {
        return outcome_of(sent);
    }
    if (auto got = receive_exactly(fd.get(), 1, answer, deadline); got != Transfer::done) {
        return outcome_of(got);
    }
    if (answer[0] != taken_byte) {
        return HandOverOutcome::refused;
    }
    // Once the instance has given up waiting for it, the confirmation fails
    // here; one that went through is acted on.
    return ::send(fd.get(), &confirmation_byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 ? HandOverOutcome::taken
                                                                                      : HandOverOutcome::absent;
}

base::Result<std::unique_ptr<InstanceEndpoint>> open_instance_endpoint(InstanceFolder folder, UniqueFd lock,
                                                                       std::string name, std::string greeting,
                                                                       uid_t peer_uid) {
    const std::string shown = platform::join_path(folder.path, name);
    const auto address = socket_address(socket_path(folder, name));
    if (!address) {
        return base::fail("The instance endpoint " + shown + " has too long a path.");
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        return base::fail("The instance endpoint could not be created: " + os_error_text());
    }
    if (::unlinkat(folder.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return base::fail("The old instance endpoint " + shown + " could not be removed: " + os_error_text());
    }
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener.get(), static_cast<int>(max_peers)) != 0) {
        return base::fail("The instance endpoint " + shown + " could not be opened: " + os_error_text());
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        const std::string error = os_error_text();
        ::unlinkat(folder.fd.get(), name.c_str(), 0);
        return base::fail("The instance endpoint could not be created: " + error);
    }
    return std::unique_ptr<InstanceEndpoint>(std::make_unique<SocketEndpoint>(
        std::move(folder), std::move(lock), std::move(name), std::move(greeting), peer_uid, std::move(listener),
        UniqueFd(wake[0]), UniqueFd(wake[1])));
}

base::Result<InstanceClaim> claim_instance_in(InstanceFolder folder, const InstanceNames& names,
                                              std::string_view text, std::chrono::milliseconds time_limit) {
    const auto deadline = Clock::now() + time_limit;
    const std::string path = socket_path(folder, names.endpoint);
    for (;;) {
        auto lock = take_instance_lock(folder, names.lock);
        if (!lock) {
            return base::fail(lock.error());
        }
        if (*lock) {
            auto endpoint = open_instance_endpoint(std::move(folder), std::move(**lock), names.endpoint,
                                                   names.greeting, ::geteuid());
            if (!endpoint) {
                return base::fail(endpoint.error());
            }
            return InstanceClaim{std::move(*endpoint), false, {}};
        }
        // Another instance holds the lock. Without its endpoint (it is still
        // starting or already ending) this process tries again until the
        // instance answers or ends; a hung one it gives up on at the
        // deadline and runs on its own.
        const HandOverOutcome outcome = hand_over(path, names.greeting, text, ::geteuid(), deadline);
        if (outcome != HandOverOutcome::absent || Clock::now() >= deadline) {
            return InstanceClaim{nullptr, outcome == HandOverOutcome::taken, {}};
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(retry_pause, deadline - Clock::now()));
    }
}

base::Result<InstanceClaim> claim_instance(const InstanceNames& names, std::string_view text,
                                           std::chrono::milliseconds time_limit) {
    auto folder = open_instance_folder(platform::get_env("XDG_RUNTIME_DIR"), home_folder());
    if (!folder) {
        return base::fail(folder.error());
    }
    return claim_instance_in(std::move(*folder), names, text, time_limit);
}

}  // namespace framework::detail

// The single-instance facility's operating-system side on POSIX: a private
// folder, a lock file held with flock (released by the system however the
// process ends) and a Unix-domain socket whose peers are checked with
// SO_PEERCRED.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/text.hpp"
#include "framework/single_instance.hpp"
#include "platform/platform.hpp"

namespace framework::detail {

namespace {

// A hand-over that has not arrived whole by then is dropped, so that a
// stalled peer cannot hold up later ones.
constexpr auto connection_deadline = std::chrono::seconds(5);

std::string os_error_text() { return platform::last_os_error().text(); }

bool is_private_folder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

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

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads exactly `size` bytes. With a wake descriptor and a deadline, gives
// up when the descriptor becomes readable or the deadline passes.
bool receive_exactly(int fd, std::size_t size, std::string& out, int wake_fd = -1,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0 || (wake_fd >= 0 && fds[1].revents != 0)) {
                return false;
            }
        }
        const ssize_t got = ::recv(fd, out.data() + done, size - done, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

std::uint32_t get_u32(std::string_view in) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    }
    return value;
}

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

base::Result<std::string> instance_folder(std::optional<std::string> runtime_dir, const std::string& temp_dir) {
    if (runtime_dir && runtime_dir->starts_with('/') && is_private_folder(*runtime_dir)) {
        return std::move(*runtime_dir);
    }
    const std::string folder = platform::join_path(temp_dir, "webframe-" + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::fail("The folder " + folder + " could not be created: " + os_error_text());
    }
    if (!is_private_folder(folder)) {
        return base::fail("The folder " + folder + " is not private to this user.");
    }
    return folder;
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

base::Result<std::optional<UniqueFd>> take_instance_lock(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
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

bool hand_over(const std::string& path, std::string_view greeting, std::string_view text, uid_t peer_uid) {
    const auto address = socket_address(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || !fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return false;
    }
    // A peer of another user is not the program's running instance, and
    // must not learn this process's arguments.
    std::string heard;
    if (peer_uid_of(fd.get()) != peer_uid || !receive_exactly(fd.get(), greeting.size(), heard) || heard != greeting) {
        return false;
    }
    std::string message;
    put_u32(message, hand_over_kind);
    put_u32(message, static_cast<std::uint32_t>(text.size()));
    message += text;
    // Whatever happens from here on, the running instance was reached. Its
    // answer comes once it has acted on the hand-over.
    if (send_all(fd.get(), message)) {
        std::string answer;
        (void)receive_exactly(fd.get(), 1, answer);
    }
    return true;
}

InstanceEndpoint::InstanceEndpoint(std::string path, std::string greeting, uid_t peer_uid, UniqueFd listener,
                                   UniqueFd wake_read, UniqueFd wake_write)
    : path_(std::move(path)),
      greeting_(std::move(greeting)),
      peer_uid_(peer_uid),
      listener_(std::move(listener)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)) {}

base::Result<std::unique_ptr<InstanceEndpoint>> InstanceEndpoint::bind(std::string path, std::string greeting,
                                                                       uid_t peer_uid) {
    const auto address = socket_address(path);
    if (!address) {
        return base::fail("The instance endpoint " + path + " has too long a path.");
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        return base::fail("The instance endpoint could not be created: " + os_error_text());
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::fail("The old instance endpoint " + path + " could not be removed: " + os_error_text());
    }
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        return base::fail("The instance endpoint " + path + " could not be opened: " + os_error_text());
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        const std::string error = os_error_text();
        ::unlink(path.c_str());
        return base::fail("The instance endpoint could not be created: " + error);
    }
    return std::unique_ptr<InstanceEndpoint>(new InstanceEndpoint(std::move(path), std::move(greeting), peer_uid,
                                                                  std::move(listener), UniqueFd(wake[0]),
                                                                  UniqueFd(wake[1])));
}

InstanceEndpoint::~InstanceEndpoint() {
    if (thread_.joinable()) {
        const char stop = 1;
        while (::write(wake_write_.get(), &stop, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    ::unlink(path_.c_str());
}

bool InstanceEndpoint::start(Receiver receiver) {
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

void InstanceEndpoint::serve(const Receiver& receiver) {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection) {
                serve_connection(std::move(connection), receiver);
            }
        }
    }
}

void InstanceEndpoint::serve_connection(UniqueFd connection, const Receiver& receiver) {
    // Only a process of the same user may hand over: it is told nothing and
    // its connection is closed.
    if (peer_uid_of(connection.get()) != peer_uid_ || !send_all(connection.get(), greeting_)) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + connection_deadline;
    std::string header;
    if (!receive_exactly(connection.get(), 8, header, wake_read_.get(), deadline)) {
        return;
    }
    const std::uint32_t kind = get_u32(header);
    const std::uint32_t length = get_u32(std::string_view(header).substr(4));
    std::string text;
    if (kind != hand_over_kind || length > max_hand_over_size ||
        !receive_exactly(connection.get(), length, text, wake_read_.get(), deadline)) {
        return;
    }
    auto shared = std::make_shared<UniqueFd>(std::move(connection));
    receiver(read_hand_over_text(text), [shared] {
        const char answer = 1;
        (void)::send(shared->get(), &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

}  // namespace framework::detail

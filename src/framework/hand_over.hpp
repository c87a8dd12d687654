#pragma once
// The single-instance hand-over between two processes of one program: the
// names of the objects through which they meet, the hand-over text, and what
// each operating-system side offers the portable facility. Portable: the
// backend folders (posix/, win32/) implement `claim_instance` and
// `current_directory_text`.
//
// Names are formed from a base: the program's identifier, followed by a hash
// of the web-view profile folder when the program names one of its own
// (processes with different profiles are different instances). The base
// followed by "-sim" names the lock (a named mutex on Windows), "-sic" the
// running instance's endpoint (its hidden window's class on Windows) and
// "-siw" what tells a later process it reached the right endpoint (that
// window's title on Windows).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace framework::detail {

// The kind of message that carries a hand-over (WM_COPYDATA's dwData).
inline constexpr std::uint32_t hand_over_kind = 1542;
// Longer texts are refused; no real command line comes near this.
inline constexpr std::size_t max_hand_over_size = std::size_t{4} << 20;

// How long a later process waits for the running instance's answer. Without
// the answer 1 by then it runs on its own, so that its arguments are not
// lost.
inline constexpr std::chrono::milliseconds hand_over_time_limit{10000};
// How long the running instance waits for its program to act on a
// hand-over before it answers 1 all the same: the hand-over is in its hands
// and is acted on once the program's main thread is free again (a folder
// dialog it waits for, say), so the later process must not run as a second
// instance. A hand-over that the program drops unanswered (it is ending) is
// answered as not taken.
inline constexpr std::chrono::milliseconds answer_time_limit{5000};

struct InstanceNames {
    std::string lock, endpoint, greeting;
};
InstanceNames instance_names(std::string_view identifier, std::string_view data_directory);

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

// The hand-over message on a byte stream: the kind and the text's byte
// length (4 bytes each, little-endian), then the text.
std::string hand_over_message(std::string_view text);

// Reads one hand-over message as its bytes arrive. It refuses another kind,
// or a text longer than `max_hand_over_size`, as soon as the header shows it.
class HandOverMessageReader {
public:
    enum class State { reading, complete, refused };

    // Takes bytes from the front of `bytes`, never past the message's end,
    // and answers how many it took (none unless reading).
    std::size_t feed(std::string_view bytes);
    // How many bytes are still to come before the header or the text is
    // whole (0 unless reading).
    std::size_t missing() const;
    State state() const { return state_; }
    const std::string& text() const { return text_; }

private:
    static constexpr std::size_t header_size = 8;
    std::string header_, text_;
    std::uint32_t length_ = 0;
    State state_ = State::reading;
};

// This process's working directory as UTF-8; empty when it cannot be read or
// is not valid Unicode. (Backend.)
std::string current_directory_text();

// The running instance's end of the hand-over. It holds the instance lock
// for as long as it lives.
class InstanceEndpoint {
public:
    // Gets each well-formed hand-over, in the order in which they arrived
    // whole, with the function that answers it (to be called once the
    // hand-over was acted upon; dropping it unanswered is allowed).
    using Receiver = std::function<void(HandOver, std::function<void()> answer)>;

    InstanceEndpoint() = default;
    virtual ~InstanceEndpoint() = default;
    InstanceEndpoint(const InstanceEndpoint&) = delete;
    InstanceEndpoint& operator=(const InstanceEndpoint&) = delete;

    // Starts taking hand-overs; until then a later process waits for the
    // answer (within its time limit). False when that cannot start.
    virtual bool start(Receiver receiver) = 0;
};

// What claiming the instance found.
struct InstanceClaim {
    // This process is the first: its endpoint, which holds the lock.
    std::unique_ptr<InstanceEndpoint> endpoint;
    // Another instance runs and took this process's hand-over text.
    bool handed_over = false;
    // Neither: another instance holds the lock but could not be reached (it
    // is still starting, already ending or not answering); this process goes
    // on as an ordinary one.
};

// Takes the lock named by `names`, or hands `text` over to the instance that
// holds it. An error text when the operating system offers no place for the
// lock. (Backend.)
base::Result<InstanceClaim> claim_instance(const InstanceNames& names, std::string_view text);

}  // namespace framework::detail

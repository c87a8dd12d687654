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

// How long a later process tries to hand over: it waits for a running
// instance that is still starting or already ending, and for the answer.
// Without the hand-over taken by then it runs on its own, so that its
// arguments are not lost; the running instance never acts on a hand-over
// that its sender gave up on.
inline constexpr std::chrono::milliseconds hand_over_time_limit{10000};
// How long a later process waits between tries to reach an instance that is
// still starting or already ending.
inline constexpr std::chrono::milliseconds retry_pause{20};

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
    // Puts one well-formed hand-over into the program's queue, without
    // waiting for the program: true once it is there (the program acts on it
    // when its main thread is free), false when the program takes no more
    // (it is ending). Called on the endpoint's own thread, in the order in
    // which the hand-overs were taken.
    using Receiver = std::function<bool(HandOver)>;

    InstanceEndpoint() = default;
    virtual ~InstanceEndpoint() = default;
    InstanceEndpoint(const InstanceEndpoint&) = delete;
    InstanceEndpoint& operator=(const InstanceEndpoint&) = delete;

    // Starts handing hand-overs to the receiver; until then they wait (a
    // later process waits within its time limit). False when that cannot
    // start.
    virtual bool start(Receiver receiver) = 0;
};

// What one try of a later process to hand over found.
enum class HandOverOutcome {
    taken,    // the running instance took the hand-over
    absent,   // no endpoint took part (not there yet, or gone before it answered): worth another try
    refused,  // not taken: the time limit passed, or what answered is no instance of this program
};

// What claiming the instance found.
struct InstanceClaim {
    // This process is the first: its endpoint, which holds the lock.
    std::unique_ptr<InstanceEndpoint> endpoint;
    // Another instance runs and took this process's hand-over text.
    bool handed_over = false;
    // Neither: the running instance could not be reached within the time
    // limit (it is hung), or the lock cannot be had; this process goes on as
    // an ordinary one. When the reason is one the user should know, it is
    // told here.
    std::string notice;
};

// Takes the lock named by `names`, or hands `text` over to the instance that
// holds it, within `time_limit`; a running instance that is still starting
// or already ending is waited for, and when it ends meanwhile this process
// takes the lock. An error text when the operating system offers no place
// for the lock. (Backend.)
base::Result<InstanceClaim> claim_instance(const InstanceNames& names, std::string_view text,
                                           std::chrono::milliseconds time_limit = hand_over_time_limit);

}  // namespace framework::detail

#pragma once
// Waiting for what a child process leaves behind.

#include <chrono>
#include <thread>

namespace zelvo_test {

// Waits until `done` holds; false when it never does within two minutes,
// which only a hung child explains.
template <class Predicate>
bool eventually(Predicate done) {
    for (int i = 0; i < 2400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace zelvo_test

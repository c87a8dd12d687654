// Installs and uninstalls started together: each reports "queued" at once,
// then they run one at a time in the order in which they asked, and the
// events of one never come between those of another.

#include <thread>

#include "install_support.hpp"
#include "installer/install.hpp"
#include "installer/uninstall.hpp"

namespace install_test {
namespace {

class Queue : public OperationTest {};

TEST_F(Queue, OperationsRunOneAtATimeInTheOrderTheyAsked) {
    const std::vector<std::string> ids{"zelvo.oblena", "zelvo.tavrin", "zelvo.quorve", "zelvo.hespel", "zelvo.ulmari"};
    app::AppState& shared = state();
    base::FairMutex::Guard held = run(runtime_, shared.install_queue.lock());

    // Ten operations: each product installed, then each removed again. Each
    // starts only once the one before it waits, so the order in which they
    // asked for the queue is known.
    std::vector<std::future<base::Result<installer::OperationOutcome>>> operations;
    for (std::size_t i = 0; i < 10; ++i) {
        const std::string& id = ids[i % ids.size()];
        operations.push_back(i < ids.size() ? start(runtime_, installer::install_product(context(), id))
                                            : start(runtime_, installer::uninstall_product(context(), id, true)));
        recorder_.wait_for_count(i + 1);
        while (shared.install_queue.waiters() < i + 1) std::this_thread::yield();
    }
    const auto queued = recorder_.events();
    ASSERT_EQ(queued.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(queued[i].payload.phase, "queued");
        EXPECT_EQ(queued[i].payload.product_id, ids[i % ids.size()]);
    }

    held.unlock();
    for (std::size_t i = 0; i < 10; ++i) {
        const auto outcome = operations[i].get();
        ASSERT_TRUE(outcome.has_value()) << i << ": " << outcome.error();
        EXPECT_EQ(outcome->state, i < ids.size() ? "installed" : "available");
    }

    // After the "queued" events, each operation's events form one run that
    // ends with its final event, in the order in which they asked.
    const auto events = recorder_.events();
    std::size_t next = 10;
    for (std::size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const std::string& id = ids[i % ids.size()];
        std::vector<std::string> phases;
        while (next < events.size()) {
            ASSERT_EQ(events[next].payload.product_id, id);
            phases.push_back(events[next].payload.phase);
            ++next;
            if (phases.back() == "completed" || phases.back() == "failed") break;
        }
        ASSERT_FALSE(phases.empty());
        EXPECT_EQ(phases.back(), "completed");
        EXPECT_EQ(phases.front(), i < ids.size() ? "authorising" : "uninstalling");
    }
    EXPECT_EQ(next, events.size());
    EXPECT_TRUE(fs::is_empty(vst3()));
}

}  // namespace
}  // namespace install_test

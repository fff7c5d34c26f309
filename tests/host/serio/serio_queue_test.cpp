// The serial I/O bus's event queue: repeats merge, distinct events keep
// their order, and what the work item removes after an event stops at the
// first event of another type.
#include <gtest/gtest.h>

#include <tovix/serio.h>

#include <utility>
#include <vector>

#include "../../../drivers/input/serio/serio_internal.h"
#include "serio_host_fakes.h"

namespace {

using ev = std::pair<void *, serio_event_type>;

struct SerioQueue : ::testing::Test {
    struct serio a{}, b{}, child{};

    void SetUp() override
    {
        drain();
        serio_fakes::event_work_kicks = 0;
    }
    void TearDown() override { drain(); }

    static std::vector<ev> drain()
    {
        std::vector<ev> out;
        while (struct serio_event *e = serio_get_event()) {
            out.emplace_back(e->object, e->type);
            serio_free_event(e);
        }
        return out;
    }
};

TEST_F(SerioQueue, RepeatsMergeWhileDistinctEventsKeepTheirOrder)
{
    struct Case {
        const char *what;
        std::vector<ev> queued;
        std::vector<ev> kept;
    } cases[] = {
        {"two rescans back to back keep one",
         {{&a, SERIO_RESCAN_PORT}, {&a, SERIO_RESCAN_PORT}},
         {{&a, SERIO_RESCAN_PORT}}},
        {"rescan, reconnect, rescan keeps all three in order",
         {{&a, SERIO_RESCAN_PORT}, {&a, SERIO_RECONNECT_PORT}, {&a, SERIO_RESCAN_PORT}},
         {{&a, SERIO_RESCAN_PORT}, {&a, SERIO_RECONNECT_PORT}, {&a, SERIO_RESCAN_PORT}}},
        {"another port's event between two rescans does not stop the merge",
         {{&a, SERIO_RESCAN_PORT}, {&b, SERIO_RESCAN_PORT}, {&a, SERIO_RESCAN_PORT}},
         {{&a, SERIO_RESCAN_PORT}, {&b, SERIO_RESCAN_PORT}}},
        {"only the newest event of the port decides",
         {{&a, SERIO_RECONNECT_SUBTREE}, {&a, SERIO_RESCAN_PORT}, {&a, SERIO_RECONNECT_SUBTREE},
          {&a, SERIO_RECONNECT_SUBTREE}},
         {{&a, SERIO_RECONNECT_SUBTREE}, {&a, SERIO_RESCAN_PORT}, {&a, SERIO_RECONNECT_SUBTREE}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const ev &e : c.queued)
            EXPECT_EQ(serio_queue_event(e.first, nullptr, e.second), 0);
        EXPECT_EQ(drain(), c.kept);
    }
}

TEST_F(SerioQueue, EveryQueuedEventKicksTheWorkItemAndMergedOnesDoNot)
{
    serio_queue_event(&a, nullptr, SERIO_RESCAN_PORT);
    serio_queue_event(&a, nullptr, SERIO_RESCAN_PORT);
    serio_queue_event(&b, nullptr, SERIO_REGISTER_PORT);
    EXPECT_EQ(serio_fakes::event_work_kicks, 2);
}

TEST_F(SerioQueue, DuplicatesBehindAProcessedEventGoUpToTheFirstOfAnotherType)
{
    // The work item took a rescan of `a` off the queue; behind it wait two
    // more rescans, a reconnect and a rescan after that.  Only the first
    // two go: the last must still run after the reconnect.
    serio_queue_event(&a, nullptr, SERIO_RESCAN_PORT);
    serio_queue_event(&b, nullptr, SERIO_RESCAN_PORT);
    serio_queue_event(&a, nullptr, SERIO_RECONNECT_PORT);
    serio_queue_event(&a, nullptr, SERIO_RESCAN_PORT);
    struct serio_event *first = serio_get_event();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->type, SERIO_RESCAN_PORT);
    serio_remove_duplicate_events(first->object, first->type);
    serio_free_event(first);
    EXPECT_EQ(drain(), (std::vector<ev>{{&b, SERIO_RESCAN_PORT}, {&a, SERIO_RECONNECT_PORT},
                                         {&a, SERIO_RESCAN_PORT}}));

    // Rescans right behind a processed one, with no other type between.
    serio_queue_event(&a, nullptr, SERIO_RESCAN_PORT);
    first = serio_get_event();
    serio_queue_event(&a, nullptr, SERIO_RESCAN_PORT);  // queued while the first ran
    serio_queue_event(&b, nullptr, SERIO_RECONNECT_PORT);
    serio_remove_duplicate_events(first->object, first->type);
    serio_free_event(first);
    EXPECT_EQ(drain(), (std::vector<ev>{{&b, SERIO_RECONNECT_PORT}}));
}

TEST_F(SerioQueue, PendingEventsOfADestroyedPortAndItsUnregisteredChild)
{
    child.parent = &a;
    serio_queue_event(&a, nullptr, SERIO_RESCAN_PORT);
    serio_queue_event(&child, nullptr, SERIO_REGISTER_PORT);
    serio_queue_event(&b, nullptr, SERIO_REGISTER_PORT);
    serio_queue_event(&a, nullptr, SERIO_RECONNECT_PORT);

    EXPECT_EQ(serio_get_pending_child(&a), &child);
    EXPECT_EQ(serio_get_pending_child(&b), nullptr);
    serio_remove_pending_events(&child);
    EXPECT_EQ(serio_get_pending_child(&a), nullptr);
    serio_remove_pending_events(&a);
    EXPECT_EQ(drain(), (std::vector<ev>{{&b, SERIO_REGISTER_PORT}}));
}

} // namespace

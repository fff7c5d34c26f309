// Callbacks run on this CPU right before it next returns to user space.
// Register and unregister with preemption disabled; a callback may
// unregister itself.
#pragma once

#include <tovix/list.h>

struct user_return_notifier {
    void (*on_user_return)(struct user_return_notifier *urn);
    struct hlist_node link;
};

extern "C" {
void user_return_notifier_register(struct user_return_notifier *urn);
void user_return_notifier_unregister(struct user_return_notifier *urn);
void fire_user_return_notifiers(void);
}

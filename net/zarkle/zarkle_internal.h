// Shared between the framework's own files only.
#pragma once

#include <tovix/zarkle.h>

// Continues after *elemp along head, skipping hooks below hook_thresh;
// repeats a hook that answers ZK_REPEAT.  Any verdict but accept returns
// at once with *elemp on the hook that gave it; the end gives ZK_ACCEPT.
unsigned int zk_iterate(struct list_head *head, struct sk_buff *skb, unsigned int hook,
                        struct net_device *indev, struct net_device *outdev,
                        struct list_head **elemp, int (*okfn)(struct sk_buff *), int hook_thresh);
// Acts on a verdict as the traversal does (drop, queue with its resume
// rules, stolen); 1 for accept or stop.
int zk_finish_verdict(unsigned int verdict, struct list_head **elemp, struct sk_buff *skb, u8 pf,
                      unsigned int hook, struct net_device *indev, struct net_device *outdev,
                      int (*okfn)(struct sk_buff *), int hook_thresh);
// Hands the packet to the queue handler; under the RCU read lock.
int zk_queue(struct sk_buff *skb, struct list_head *elem, u8 pf, unsigned int hook,
             struct net_device *indev, struct net_device *outdev, int (*okfn)(struct sk_buff *),
             unsigned int queuenum);
void zk_hooks_init(void);
int zarkle_log_init(void);

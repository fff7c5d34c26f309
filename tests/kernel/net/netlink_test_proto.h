// The netlink test protocol: a kernel socket linked into test images
// only, on netlink protocol 31, which nothing in the system serves.  User
// tests drive the request loop, acknowledgements, dumps and notifications
// through it.  Plain C layout: user tests include this header too.
#pragma once

#define NETLINK_KTEST 31

// 8 groups asked for; every protocol keeps at least 32.
#define NLKT_GROUPS 8

// Message types (all requests take their arguments as u32 words).
enum {
    // Unicasts the request back (type, flags 0, seq, payload); answers 0.
    NLKT_ECHO = 16,
    // Answers -word[0].
    NLKT_FAIL = 17,
    // A dump of word[0] messages of type NLKT_DUMP with word[1] payload
    // bytes each (the first word of each payload is its index), then
    // NLMSG_DONE.  word[2] bits: NLKT_DUMP_CHANGE bumps the consistency
    // token at every part; NLKT_DUMP_ERROR ends with -ENOENT instead of 0.
    NLKT_DUMP = 18,
    // Builds a message of type NLKT_NOTIFY (payload: word[1]) and hands it
    // to nlmsg_notify for group word[0], echoing to the sender when the
    // request has NLM_F_ECHO; unicasts back a NLKT_RESULT of the answer.
    NLKT_NOTIFY = 19,
    // Unicasts back a NLKT_RESULT: netlink_has_listeners(word[0]).
    NLKT_LISTENERS = 20,
    // netlink_set_err on group word[0] with code word[1]; unicasts back a
    // NLKT_RESULT with the count of sockets passed over.
    NLKT_SET_ERR = 21,
    // A reply: one signed 32-bit word.
    NLKT_RESULT = 22,
};

#define NLKT_DUMP_CHANGE 1
#define NLKT_DUMP_ERROR 2

// The packet-hook test module's interface for the kernel suite; user
// space drives the same commands through /sys/kernel/debug/zk_test/rules.
//
// Commands (one per call or line):
//   add FAMILY HOOK PRIO ACTION [ARG] [bypass] [proto P] [dport D] [icmp T]
//       FAMILY ipv4|ipv6|<number>; ACTION accept, drop ERR, steal, repeat N,
//       queue NUM, stop, mark M; the rule number is the order of adding
//   clear                      unregister every rule, reset counters
//   handler on|off             install or remove the queue handler
//   reinject VERDICT [mark M]  reinject every held packet (accept, drop,
//                              repeat, stop, stolen or a number)
#pragma once

#include <tovix/types.h>

extern "C" {
int zk_test_command(const char *cmd);
// Times rule n's hook matched a packet (repeats counted); 0 for no rule.
unsigned int zk_test_hits(int n);
// Rule numbers in the order their hooks matched, comma separated.
void zk_test_trace(char *buf, size_t len);
unsigned int zk_test_held(void);
unsigned int zk_test_log_calls(void);
void zk_test_log_prefix(char *buf, size_t len);
}

// The test socket-option range of both families: [ZK_TEST_OPT_MIN, ZK_TEST_OPT_MAX).
constexpr int ZK_TEST_OPT_MIN = 160;
constexpr int ZK_TEST_OPT_MAX = 164;
// The test logger's name.
#define ZK_TEST_LOGGER "zk_test_log"

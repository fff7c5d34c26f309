// What the System V test files share: the raw ipc() entry every System V
// call goes through on i386, and the case tables each file contributes to
// t_sysv.
#pragma once

#include "../runtime/ulib.h"

#include <uapi/tovix/ipc.h>

// ipc(call, first, second, third, ptr, fifth): the raw multiplexer.
inline long ipc(long call, long first, long second, long third, const void *ptr, long fifth = 0)
{
    return sys(__NR_ipc, call, first, second, third, L(ptr), fifth);
}

// Each test file's cases: a table and its length.
struct sysv_case_table {
    const user_case *cases;
    int count;
};

extern const sysv_case_table sysv_ids_cases; // identifiers, permissions, ipc(), /proc/sysvipc
extern const sysv_case_table sysv_msg_cases;
extern const sysv_case_table sysv_sem_cases;
extern const sysv_case_table sysv_shm_cases;
extern const sysv_case_table sysv_limits_cases; // the calls under absurd kernel.sem and shmmax

#define SYSV_CASE_TABLE(name, ...)                                                                           \
    namespace {                                                                                              \
    const user_case name##_table[] = {__VA_ARGS__};                                                          \
    }                                                                                                        \
    const sysv_case_table name = {name##_table, sizeof(name##_table) / sizeof(name##_table[0])};

// SETovix and System V IPC and keys: semaphore sets, message queues and
// shared-memory segments made by stxp_ipc_t, then used from stxp_ipc_ro_t
// (may find, read and inspect them, not write, lock or remove them, nor
// make its own) and stxp_ipc_none_t (may not even find them); messages
// labelled by their first sender, so that a reader takes its owner's
// messages and passes over the kernel domain's; keys labelled through
// "keycreate", viewed but not read by another domain, with their context
// text.  Every refusal is checked with its "avc:" record; permissive mode
// answers 0 and records once.  Policy: policy/setovix/test/proc.tp.
#include "../runtime/ulib.h"
#include "stxp.h"

#include <uapi/tovix/ipc.h>
#include <uapi/tovix/keyctl.h>
#include <uapi/tovix/msg.h>
#include <uapi/tovix/sem.h>
#include <uapi/tovix/shm.h>

namespace {

long ipc(long call, long first, long second, long third, const void *ptr, long fifth = 0)
{
    return sys(__NR_ipc, call, first, second, third, L(ptr), fifth);
}

// The keys the case's objects go by (the domains find them by key).
constexpr long kSemKey = 0x57c0001, kMsgKey = 0x57c0002, kShmKey = 0x57c0003;

struct message {
    long mtype;
    char text[16];
};

// Success as 0, an error as itself (each call is made once: a refused
// call leaves a record each time).
long zero_or_error(long r) { return r < 0 ? r : 0; }

// What the three kinds share: finding or making one by key, and the
// control commands.
struct ipc_kind {
    const char *prefix;
    long key;
    long (*get)(long key, int flags);
    long (*ctl)(long id, int cmd, void *buf);
    int info_cmd;
};
const ipc_kind kinds[] = {
    {"sem.", kSemKey, [](long key, int flags) { return ipc(SEMGET, key, 1, flags, nullptr); },
     [](long id, int cmd, void *buf) {
         // semctl's argument is a word holding the buffer's address.
         long word = L(buf);
         return ipc(SEMCTL, id, 0, cmd, &word);
     },
     SEM_INFO},
    {"msg.", kMsgKey, [](long key, int flags) { return ipc(MSGGET, key, flags, 0, nullptr); },
     [](long id, int cmd, void *buf) { return ipc(MSGCTL, id, cmd, 0, buf); }, MSG_INFO},
    {"shm.", kShmKey, [](long key, int flags) { return ipc(SHMGET, key, 4096, flags, nullptr); },
     [](long id, int cmd, void *buf) { return ipc(SHMCTL, id, cmd, 0, buf); }, SHM_INFO},
};

// One operation of the table by name ("kind.op"): 0 or the error.  The
// object is looked up by key from the calling domain.
long ipc_op(const char *name)
{
    const ipc_kind *k = nullptr;
    for (const ipc_kind &kind : kinds)
        if (starts_with(name, kind.prefix))
            k = &kind;
    if (!k)
        return -9999;
    const char *op = name + 4;
    static char buf[256];
    if (streq(op, "create")) {
        long id = k->get(IPC_PRIVATE, 0600);
        if (id >= 0)
            k->ctl(id, IPC_RMID, nullptr);
        return zero_or_error(id);
    }
    if (streq(op, "info"))
        return zero_or_error(k->ctl(0, k->info_cmd, buf));
    long id = k->get(k->key, 0);
    if (id < 0 || streq(op, "get"))
        return zero_or_error(id);
    if (streq(op, "stat"))
        return zero_or_error(k->ctl(id, IPC_STAT | IPC_64, buf));
    if (streq(op, "rmid"))
        return k->ctl(id, IPC_RMID, nullptr);
    if (streq(op, "read") || streq(op, "alter")) {
        // Wait for zero (the value is 0: at once), or add one.
        sembuf sb = {0, (short)(streq(op, "alter") ? 1 : 0), IPC_NOWAIT};
        return ipc(SEMOP, id, 1, 0, &sb);
    }
    if (streq(op, "getval"))
        return zero_or_error(k->ctl(id, GETVAL, nullptr));
    if (streq(op, "setval"))
        return k->ctl(id, SETVAL, nullptr); // the value 0
    if (streq(op, "send")) {
        message m = {3, "ro"};
        return ipc(MSGSND, id, sizeof(m.text), IPC_NOWAIT, &m);
    }
    if (streq(op, "recv_own") || streq(op, "recv_kernel")) {
        message m = {};
        return zero_or_error(
            ipc(IPCCALL(1, MSGRCV), id, sizeof(m.text), IPC_NOWAIT, &m, streq(op, "recv_own") ? 1 : 2));
    }
    if (streq(op, "at_ro") || streq(op, "at_rw")) {
        unsigned long addr = 0;
        long r = ipc(SHMAT, id, streq(op, "at_ro") ? SHM_RDONLY : 0, L(&addr), nullptr);
        if (r == 0)
            ipc(SHMDT, 0, 0, 0, (const void *)addr);
        return r;
    }
    if (streq(op, "lock"))
        return k->ctl(id, SHM_LOCK, nullptr);
    return -9999;
}

const stxp::op_row ipc_rows[] = {
    // Semaphore sets.
    {"sem.get", "stxp_ipc_ro_t", 1, 0, nullptr, nullptr},
    {"sem.get", "stxp_ipc_none_t", 1, -EACCES, "associate", "sem"},
    {"sem.read", "stxp_ipc_ro_t", 1, 0, nullptr, nullptr},
    {"sem.alter", "stxp_ipc_ro_t", 1, -EACCES, "write", "sem"},
    {"sem.getval", "stxp_ipc_ro_t", 1, 0, nullptr, nullptr},
    {"sem.setval", "stxp_ipc_ro_t", 1, -EACCES, "write", "sem"},
    {"sem.stat", "stxp_ipc_ro_t", 1, 0, nullptr, nullptr},
    {"sem.rmid", "stxp_ipc_ro_t", 1, -EACCES, "destroy", "sem"},
    {"sem.info", "stxp_ipc_ro_t", 1, -EACCES, "ipc_info", "system"},
    {"sem.info", "stxp_ipc_t", 1, 0, nullptr, nullptr},
    {"sem.create", "stxp_ipc_ro_t", 1, -EACCES, "create", "sem"},
    {"sem.alter", "stxp_ipc_ro_t", 0, 0, "write", "sem"},
    // Message queues and messages: stxp_ipc_t's message (type 1) is
    // labelled stxp_msg_t, which the reader may take; the kernel domain's
    // (type 2) keeps the queue's type, which it may not, so the receive
    // passes over it.
    {"msg.get", "stxp_ipc_ro_t", 1, 0, nullptr, nullptr},
    {"msg.get", "stxp_ipc_none_t", 1, -EACCES, "associate", "msgq"},
    {"msg.send", "stxp_ipc_ro_t", 1, -EACCES, "write", "msgq"},
    {"msg.recv_own", "stxp_ipc_ro_t", 1, 0, nullptr, nullptr},
    {"msg.recv_kernel", "stxp_ipc_ro_t", 1, -ENOMSG, "receive", "msg"},
    {"msg.stat", "stxp_ipc_ro_t", 1, 0, nullptr, nullptr},
    {"msg.rmid", "stxp_ipc_ro_t", 1, -EACCES, "destroy", "msgq"},
    {"msg.info", "stxp_ipc_ro_t", 1, -EACCES, "ipc_info", "system"},
    {"msg.create", "stxp_ipc_ro_t", 1, -EACCES, "create", "msgq"},
    {"msg.send", "stxp_ipc_ro_t", 0, 0, "write", "msgq"},
    // Shared memory.
    {"shm.get", "stxp_ipc_ro_t", 1, 0, nullptr, nullptr},
    {"shm.get", "stxp_ipc_none_t", 1, -EACCES, "associate", "shm"},
    {"shm.at_ro", "stxp_ipc_ro_t", 1, 0, nullptr, nullptr},
    {"shm.at_rw", "stxp_ipc_ro_t", 1, -EACCES, "write", "shm"},
    {"shm.lock", "stxp_ipc_ro_t", 1, -EACCES, "lock", "shm"},
    {"shm.stat", "stxp_ipc_ro_t", 1, 0, nullptr, nullptr},
    {"shm.rmid", "stxp_ipc_ro_t", 1, -EACCES, "destroy", "shm"},
    {"shm.create", "stxp_ipc_ro_t", 1, -EACCES, "create", "shm"},
    {"shm.at_rw", "stxp_ipc_ro_t", 0, 0, "write", "shm"},
};

// The owner makes the three objects (mode 0600: the domains all run as
// root, so only the policy tells them apart) and sends message type 1.
int make_objects(void *)
{
    for (const ipc_kind &k : kinds)
        if (k.get(k.key, IPC_CREAT | IPC_EXCL | 0600) < 0)
            return 1;
    message m = {1, "own"};
    return ipc(MSGSND, kinds[1].get(kMsgKey, 0), sizeof(m.text), IPC_NOWAIT, &m) == 0 ? 0 : 2;
}

void remove_objects()
{
    for (const ipc_kind &k : kinds) {
        long id = k.get(k.key, 0);
        if (id >= 0)
            k.ctl(id, IPC_RMID, nullptr);
    }
}

int sysv_objects()
{
    CHECK(stxp::set_enforcing(1) == 0);
    remove_objects();
    CHECK(exited_with(stxp::in_domain("stxp_ipc_t", make_objects, nullptr), 0));
    // The kernel domain's message, labelled with the queue's type.
    long msq = ipc(MSGGET, kMsgKey, 0, 0, nullptr);
    CHECK(msq >= 0);
    message m = {2, "kernel"};
    CHECK(ipc(MSGSND, msq, sizeof(m.text), IPC_NOWAIT, &m) == 0);
    int failed = stxp::run_op_rows(ipc_rows, sizeof(ipc_rows) / sizeof(ipc_rows[0]),
                                   [](const char *op, long) { return ipc_op(op); }, 0);
    remove_objects();
    CHECK(failed == 0);
    return 0;
}

// ---- keys

long add_key(const char *desc, long ring)
{
    return sys(__NR_add_key, L("user"), L(desc), L("payload"), 7, ring);
}
long keyctl(long op, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) { return sys(__NR_keyctl, op, a2, a3, a4, a5); }

// In stxp_key_t: a process keyring of its own, key A with the domain's own
// label, key B made under "keycreate" = stxp_key_ok_t; then the uses (in
// permissive mode only B's update, twice).  (Reading is no test of the
// label: a possessed key is read without the read permission.)
struct key_step {
    stxp::results *out;
    bool permissive;
};

int keys_in_domain(void *p)
{
    auto *s = (key_step *)p;
    stxp::results *out = s->out;
    static char buf[256];
    if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 1) < 0)
        return 1;
    long a = add_key("stxp-own", KEY_SPEC_PROCESS_KEYRING);
    const char ok_ctx[] = "system_u:object_r:stxp_key_ok_t\n";
    if (stxp::write_exact("/proc/self/attr/keycreate", ok_ctx, sizeof(ok_ctx) - 1) != (long)sizeof(ok_ctx) - 1)
        return 2;
    long b = add_key("stxp-labelled", KEY_SPEC_PROCESS_KEYRING);
    if (stxp::write_exact("/proc/self/attr/keycreate", "\n", 1) != 1)
        return 3;
    if (a < 0 || b < 0)
        return 4;
    if (s->permissive) {
        out->rc[0] = keyctl(KEYCTL_UPDATE, b, L("again"), 5);
        out->rc[1] = keyctl(KEYCTL_UPDATE, b, L("again"), 5);
        return 0;
    }
    out->rc[0] = keyctl(KEYCTL_READ, a, L(buf), sizeof(buf));
    out->rc[1] = keyctl(KEYCTL_DESCRIBE, b, L(buf), sizeof(buf));
    out->rc[2] = keyctl(KEYCTL_GET_SECURITY, b, L(out->text), sizeof(out->text));
    out->rc[3] = keyctl(KEYCTL_UPDATE, b, L("again"), 5);
    out->rc[4] = keyctl(KEYCTL_UPDATE, a, L("again"), 5);
    return 0;
}

int keys()
{
    stxp::results *out = stxp::shared_results();
    CHECK(out != nullptr);
    CHECK(stxp::set_enforcing(1) == 0);
    stxp::mark();
    key_step enforcing = {out, false};
    CHECK(exited_with(stxp::in_domain("stxp_key_t", keys_in_domain, &enforcing), 0));
    CHECK(out->rc[0] == 7);  // its own key: read
    CHECK(out->rc[1] > 0);   // the other label: view
    CHECK(out->rc[2] == 32); // the context text with its NUL
    CHECK(streq(out->text, "system_u:object_r:stxp_key_ok_t"));
    CHECK(out->rc[3] == -EACCES); // the other label: no write
    CHECK(out->rc[4] == 0);       // its own key: write
    CHECK(stxp::denials("stxp_key_t", "write", "key") == 1);

    stxp::shared_results();
    CHECK(stxp::set_enforcing(0) == 0);
    stxp::mark();
    key_step permissive = {out, true};
    int st = stxp::in_domain("stxp_key_t", keys_in_domain, &permissive);
    CHECK(stxp::set_enforcing(1) == 0);
    CHECK(exited_with(st, 0));
    CHECK(out->rc[0] == 0 && out->rc[1] == 0);
    const char *recorded[] = {"avc:  denied  { write }", "tclass=key", "permissive=1", nullptr};
    CHECK(stxp::count(recorded) == 1);
    return 0;
}

} // namespace

CASES({"sysv_objects", sysv_objects}, {"keys", keys});

// Watch rules as the system calls meet them, read back as the registered
// audit daemon: the call that deletes a watched file is still recorded
// (it is judged by the binding it removed), re-creating the file binds
// the rule again for the creating call, and other files of the
// directory are not recorded.
#include "audit_daemon.h"
#include "runtime/ulib.h"

#include <uapi/tovix/unistd.h>

namespace {

using namespace audit_daemon;

// An exit-list rule on every call: a watch on `path` with `key`.
long watch_rule(audit_sock &s, u16 type, const char *path, const char *key)
{
    static char buf[sizeof(audit_rule_data) + 128];
    memset(buf, 0, sizeof(buf));
    auto *d = reinterpret_cast<audit_rule_data *>(buf);
    size_t plen = strlen(path), klen = strlen(key);
    d->flags = AUDIT_LIST_EXIT;
    d->action = AUDIT_ACTION_ALWAYS;
    d->field_count = 2;
    for (u32 &w : d->mask)
        w = ~0u;
    d->fields[0] = AUDIT_F_WATCH;
    d->values[0] = (u32)plen;
    d->fieldflags[0] = AUDIT_OP_EQUAL;
    d->fields[1] = AUDIT_F_FILTER_KEY;
    d->values[1] = (u32)klen;
    d->fieldflags[1] = AUDIT_OP_EQUAL;
    memcpy(d->buf, path, plen);
    memcpy(d->buf + plen, key, klen);
    d->buflen = (u32)(plen + klen);
    return audit_request(s, type, buf, sizeof(audit_rule_data) + plen + klen);
}

long make_file(const char *path)
{
    long fd = sys_open(path, O_CREAT | O_WRONLY, 0644);
    if (fd < 0)
        return fd;
    return sys_close((int)fd);
}

// Only a task made after audit was switched on has a context for its
// calls: each step runs in a fresh child.  0 when it succeeded.
long in_audited_child(long (*step)(const char *), const char *path)
{
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(step(path) == 0 ? 0 : 1);
    return pid > 0 && exited_with(reap(pid), 0) ? 0 : -1;
}

long unlink_file(const char *path) { return sys_unlink(path); }

// The next call record of the watch's key names system call `nr`.
bool next_call_is(audit_sock &s, long nr)
{
    char v[32], want[16];
    for (;;) {
        const char *rec = next_record(s, AUDIT_REC_SYSCALL);
        if (!rec)
            return false;
        if (!streq(field(rec, "key", v, sizeof(v)), "\"kw\""))
            continue;
        return streq(field(rec, "syscall", v, sizeof(v)), utoa(nr, want));
    }
}

int deletion_judged_by_the_old_binding()
{
    audit_sock s;
    CHECK(become_daemon(s, 0, false));
    sys_mkdir("/tmp/w", 0755);
    CHECK(make_file("/tmp/w/f") == 0);
    CHECK(watch_rule(s, AUDIT_MSG_ADD_RULE, "/tmp/w/f", "kw") == 0);

    // Every step runs before the records are read, so a missing record
    // shows as the next one in its place, not as a wait.
    CHECK(in_audited_child(unlink_file, "/tmp/w/f") == 0);
    // Created again: the creating call is recorded under the new binding.
    CHECK(in_audited_child(make_file, "/tmp/w/f") == 0);
    // Another name in the directory is not watched.
    CHECK(in_audited_child(make_file, "/tmp/w/other") == 0);
    CHECK(in_audited_child(unlink_file, "/tmp/w/f") == 0);
    CHECK(next_call_is(s, __NR_unlink));
    CHECK(next_call_is(s, __NR_open));
    CHECK(next_call_is(s, __NR_unlink));

    CHECK(watch_rule(s, AUDIT_MSG_DELETE_RULE, "/tmp/w/f", "kw") == 0);
    sys_unlink("/tmp/w/other");
    return 0;
}

const user_case cases[] = {
    {"deletion_judged_by_the_old_binding", deletion_judged_by_the_old_binding},
};

} // namespace

int main(int argc, char **argv, char **)
{
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}

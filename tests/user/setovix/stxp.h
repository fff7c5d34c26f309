// What the SETovix process and IPC/key programs share: entering a test
// domain through /proc/self/attr/current, switching the module between
// enforcing and permissive, running a step in a child confined to a
// domain, and counting the "avc:" records the kernel log took since a
// mark.  The domains and their rules are policy/setovix/test/proc.tp's.
#pragma once

#include "../runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>

namespace stxp {

// The context of a test domain or object type.
inline char *context_of(const char *type, bool domain, char *out, size_t size)
{
    return join_into(out, size, domain ? "system_u:system_r:" : "system_u:object_r:", type);
}

// Writes text (its length as given) to a file in one write: the write's
// result, or the open's error.
inline long write_exact(const char *path, const char *text, size_t len)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long rc = sys_write((int)fd, text, len);
    sys_close((int)fd);
    return rc;
}

// The caller moves into a test domain: 0 or the write's error.
inline long enter(const char *type)
{
    char ctx[128];
    context_of(type, true, ctx, sizeof(ctx));
    long rc = write_exact("/proc/self/attr/current", ctx, strlen(ctx));
    return rc < 0 ? rc : 0;
}

// 1 enforcing, 0 permissive: 0 or the write's error.
inline long set_enforcing(int on) { return write_exact("/sys/fs/setovix/enforce", on ? "1" : "0", 1) == 1 ? 0 : -1; }

// A page the confined child fills with its results for the case.
struct results {
    long rc[16];
    char text[512];
};
inline results *shared_results()
{
    static results *page = nullptr;
    if (!page) {
        void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
        page = (long)p < 0 && (long)p > -4096 ? nullptr : (results *)p;
    }
    if (page)
        memset(page, 0, sizeof(*page));
    return page;
}

// Runs fn(arg) in a child that first enters `domain`; the child's exit
// status (code 250 when it could not enter the domain).
struct confined_call {
    const char *domain;
    int (*fn)(void *);
    void *arg;
};
inline int confined_trampoline(void *p)
{
    auto *c = (confined_call *)p;
    if (enter(c->domain) != 0)
        return 250;
    return c->fn(c->arg);
}
inline int in_domain(const char *domain, int (*fn)(void *), void *arg)
{
    confined_call c = {domain, fn, arg};
    return in_child(confined_trampoline, &c);
}

// One row of a case's table: the module in the row's mode, the log
// marked, fn(arg) in a child confined to `domain`, then enforcing again
// (which drops what permissive mode let the cache learn).  The child's
// status, or -1 when the mode could not be switched.
inline void mark();
inline int run_row(const char *domain, int enforcing, int (*fn)(void *), void *arg)
{
    if (set_enforcing(enforcing) != 0)
        return -1;
    mark();
    int st = in_domain(domain, fn, arg);
    return set_enforcing(1) == 0 ? st : -1;
}

// ---- the kernel log

struct log_state {
    long fd = -1;
    bool collected = false;
    long len = 0;
    char text[32768]; // the records since the mark, each ended by '\n'
};
inline log_state &log()
{
    static log_state state;
    return state;
}

// Forgets what the log held so far.  Records reach the log through the
// printk rate limit, which would drop some of a burst: the first mark
// lifts it.
inline void mark()
{
    log_state &l = log();
    if (l.fd < 0) {
        write_exact("/proc/sys/kernel/printk_ratelimit", "0", 1);
        l.fd = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    }
    sys(__NR_lseek, l.fd, 0, 2 /* SEEK_END */);
    l.collected = false;
    l.len = 0;
}

// The records since the mark (read once; later questions search the copy).
inline const char *collected()
{
    log_state &l = log();
    if (!l.collected) {
        l.collected = true;
        char rec[1024];
        long n;
        while ((n = sys_read((int)l.fd, rec, sizeof(rec) - 1)) > 0 || n == -EPIPE) {
            if (n < 0)
                continue;
            while (n > 0 && rec[n - 1] == '\n')
                n--;
            if (l.len + n + 2 > (long)sizeof(l.text))
                break;
            memcpy(l.text + l.len, rec, (size_t)n);
            l.len += n;
            l.text[l.len++] = '\n';
        }
        l.text[l.len] = '\0';
    }
    return l.text;
}

// The records since the mark that hold every one of the texts (a null
// pointer ends the list).
inline int count(const char *const *needles)
{
    static char rec[1024];
    int found = 0;
    for (const char *p = collected(); *p;) {
        const char *end = p;
        while (*end && *end != '\n')
            end++;
        size_t n = (size_t)(end - p) < sizeof(rec) - 1 ? (size_t)(end - p) : sizeof(rec) - 1;
        memcpy(rec, p, n);
        rec[n] = '\0';
        bool all = true;
        for (const char *const *q = needles; *q && all; q++)
            all = contains(rec, *q);
        found += all;
        p = *end ? end + 1 : end;
    }
    return found;
}

// The "avc:  denied" records since the mark for permission `perm` of
// class `tclass` asked by the domain `stype`.
inline int denials(const char *stype, const char *perm, const char *tclass)
{
    char scontext[160], perms[64], cls[64];
    join_into(scontext, sizeof(scontext), "scontext=system_u:system_r:", stype, " ");
    join_into(perms, sizeof(perms), "{ ", perm, " }");
    join_into(cls, sizeof(cls), "tclass=", tclass, " ");
    const char *needles[] = {"avc:  denied  ", perms, scontext, cls, nullptr};
    return count(needles);
}

// One operation of a table: run by name in a domain and mode, with the
// answer it must give and the record a refusal leaves.
struct op_row {
    const char *op;
    const char *domain;
    int enforcing;
    long rc;            // the answer (0 for any success the operation reports as 0)
    const char *denied; // the permission the record names, or null: none
    const char *tclass;
};

struct op_call {
    const op_row *row;
    long (*fn)(const char *op, long ctx);
    long ctx;
};
inline int op_trampoline(void *p)
{
    auto *c = (const op_call *)p;
    long rc = c->fn(c->row->op, c->ctx);
    // Permissive mode asks twice: answered alike, recorded once.
    long rc2 = c->row->enforcing ? rc : c->fn(c->row->op, c->ctx);
    return rc == c->row->rc && rc2 == rc ? 0 : 1 + (int)((rc < 0 ? -rc : 0) & 0x7f);
}

// Runs every row (fn(op, ctx) in the row's domain and mode) and checks its
// answer and its record; the number of rows that failed, each named.
inline int run_op_rows(const op_row *rows, size_t count, long (*fn)(const char *op, long ctx), long ctx)
{
    int failed = 0;
    for (size_t i = 0; i < count; i++) {
        const op_row &row = rows[i];
        op_call call = {&row, fn, ctx};
        int st = run_row(row.domain, row.enforcing, op_trampoline, &call);
        bool recorded = !row.denied || denials(row.domain, row.denied, row.tclass) == 1;
        if (!exited_with(st, 0) || !recorded) {
            print(row.op);
            print(" in ");
            print(row.domain);
            print_num(row.enforcing ? " (enforcing): status" : " (permissive): status", st);
            failed++;
        }
    }
    return failed;
}

} // namespace stxp

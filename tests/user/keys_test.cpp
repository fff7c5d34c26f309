// Keys from user space through the raw add_key, request_key and keyctl
// calls, as root and as uid 1000: the argument checks of every call (type
// names, descriptions, payloads, special key numbers, options), DESCRIBE
// and READ with every size of buffer, permissions and possession, quotas
// counted as /proc/key-users says and given back by the collector, cycles
// of keyrings, revoked, expired, invalidated, negated and rejected keys and
// their flags in /proc/keys, keys constructed by /sbin/request-key (our
// helper, tests/user/request_key_helper.cpp), a session keyring handed to
// the parent, a timeout of years, and four processes linking, unlinking
// and dropping keys in one keyring while the collector runs, which leaves
// no key behind.  Serials are random: no case assumes one.
#include "runtime/ulib.h"

#include <uapi/tovix/keyctl.h>

namespace {

// The permission bits the cases set, as the kernel lays them out.
constexpr unsigned POS_ALL = 0x3f000000, USR_VIEW = 0x00010000, OTH_VIEW = 0x00000001, OTH_READ = 0x00000002;

constexpr long USER = 1000;

long add_key(const char *type, const char *desc, const void *payload, long plen, long ring)
{
    return sys(__NR_add_key, L(type), L(desc), L(payload), plen, ring);
}
long request_key(const char *type, const char *desc, const char *callout, long dest)
{
    return sys(__NR_request_key, L(type), L(desc), L(callout), dest);
}
long keyctl(long op, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) { return sys(__NR_keyctl, op, a2, a3, a4, a5); }
long ring_id(long id, bool create = false) { return keyctl(KEYCTL_GET_KEYRING_ID, id, create); }

bool become_user()
{
    return sys(__NR_setresgid, USER, USER, USER) == 0 && sys(__NR_setresuid, USER, USER, USER) == 0;
}
// A session keyring of the case's own: the keys it makes are its alone.
long new_session() { return keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0); }

void hex8(unsigned long v, char *out)
{
    const char digits[] = "0123456789abcdef";
    for (int i = 7; i >= 0; i--, v >>= 4)
        out[i] = digits[v & 15];
    out[8] = '\0';
}

// The /proc/keys line of a serial (without its newline) into line; false
// when the file does not list it.
char proc_text[65536];
bool proc_keys_line(long serial, char *line, size_t size)
{
    if (read_file("/proc/keys", proc_text, sizeof(proc_text)) <= 0)
        return false;
    char want[10];
    hex8((unsigned long)serial, want);
    want[8] = ' ';
    want[9] = '\0';
    for (const char *p = proc_text; *p;) {
        const char *end = p;
        while (*end && *end != '\n')
            end++;
        if (starts_with(p, want)) {
            size_t n = (size_t)(end - p) < size - 1 ? (size_t)(end - p) : size - 1;
            memcpy(line, p, n);
            line[n] = '\0';
            return true;
        }
        p = *end ? end + 1 : end;
    }
    return false;
}
// The seven flag letters of a key's /proc/keys line.
bool proc_flags(long serial, char *flags)
{
    char line[256];
    if (!proc_keys_line(serial, line, sizeof(line)) || strlen(line) < 16)
        return false;
    memcpy(flags, line + 9, 7);
    flags[7] = '\0';
    return true;
}

// One owner's line of /proc/key-users: "%5u: %5d %d/%d %d/%d %d/%d".
struct key_user_line {
    long usage, nkeys, nikeys, qnkeys, maxkeys, qnbytes, maxbytes;
    bool operator==(const key_user_line &o) const
    {
        return nkeys == o.nkeys && nikeys == o.nikeys && qnkeys == o.qnkeys && qnbytes == o.qnbytes;
    }
};
const char *number_at(const char *p, long *v)
{
    while (*p == ' ')
        p++;
    bool neg = *p == '-';
    p += neg;
    long n = 0;
    while (*p >= '0' && *p <= '9')
        n = n * 10 + (*p++ - '0');
    *v = neg ? -n : n;
    return p;
}
bool key_users(long uid, key_user_line *out)
{
    static char text[8192];
    if (read_file("/proc/key-users", text, sizeof(text)) <= 0)
        return false;
    for (const char *p = text; *p;) {
        long id;
        const char *q = number_at(p, &id);
        if (*q == ':' && id == uid) {
            q = number_at(q + 1, &out->usage);
            q = number_at(q, &out->nkeys);
            q = number_at(q + 1, &out->nikeys);
            q = number_at(q, &out->qnkeys);
            q = number_at(q + 1, &out->maxkeys);
            q = number_at(q, &out->qnbytes);
            number_at(q + 1, &out->maxbytes);
            return true;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return false;
}
key_user_line counts_of(long uid);

// What the key files say, for a failed case's log.
void dump_keys()
{
    static char text[16384];
    if (read_file("/proc/key-users", text, sizeof(text)) > 0)
        print(text);
    if (read_file("/proc/keys", text, sizeof(text)) > 0)
        print(text);
}

// Until the owner's counts are back to `want` (the collector frees keys
// in its own time): true once they are, false after a bound far above
// any collector's run.
bool key_users_back_to(long uid, const key_user_line &want)
{
    for (int i = 0; i < 12000; i++) {
        if (counts_of(uid) == want)
            return true;
        sleep_ms(10);
    }
    dump_keys();
    return false;
}

long describe(long id, char *buf, long size) { return keyctl(KEYCTL_DESCRIBE, id, L(buf), size); }

// "type;uid;gid;perm;" then the description: what DESCRIBE must say.
void describe_text(char *out, const char *type, long uid, long gid, unsigned perm, const char *desc)
{
    char num[16];
    out[0] = '\0';
    auto cat = [out](const char *s) { memcpy(out + strlen(out), s, strlen(s) + 1); };
    cat(type);
    cat(";");
    if (uid < 0)
        cat("-");
    cat(utoa((unsigned long)(uid < 0 ? -uid : uid), num));
    cat(";");
    if (gid < 0)
        cat("-");
    cat(utoa((unsigned long)(gid < 0 ? -gid : gid), num));
    cat(";");
    char hex[10];
    hex8(perm, hex);
    cat(hex);
    cat(";");
    cat(desc);
}

// The caller as the cases see it: its uid, 0 or 1000.
long me() { return sys(__NR_getuid); }

// An owner's counts, all 0 when it owns no keys.
key_user_line counts_of(long uid)
{
    key_user_line l = {};
    key_users(uid, &l);
    return l;
}

// Runs body in a child, as root or after becoming uid 1000 (proc mounted
// first, which only root can); then waits until the keys the child left
// are freed, so that the next case's counts start where this one's did.
int as(bool user, int (*body)())
{
    if (!proc_ready())
        return 200;
    const key_user_line root0 = counts_of(0), user0 = counts_of(USER);
    static int (*fn)();
    fn = body;
    static bool u;
    u = user;
    int st = in_child([](void *) -> int {
        if (u && !become_user())
            return 201;
        return fn();
    });
    if (!key_users_back_to(0, root0) || !key_users_back_to(USER, user0))
        return 203;
    return exited(st) ? exit_code(st) : 202;
}

// ---- argument checks
char big[1048577];
char desc4095[4096];
char desc4096[4097];

// Every call's argument checks, one row each.
int add_key_rows()
{
    CHECK(new_session() > 0);
    memset(desc4095, 'd', 4095);
    memset(desc4096, 'e', 4096);
    static const char type32[] = "abcdefghijklmnopqrstuvwxyzabcdef";
    static const char type31[] = "abcdefghijklmnopqrstuvwxyzabcde";
    const char *const bad = (const char *)1;
    struct row {
        const char *what, *type, *desc;
        const void *payload;
        long plen, ring, want; // want 1: a serial
    } rows[] = {
        {"empty type", "", "k", "x", 1, KEY_SPEC_SESSION_KEYRING, -EINVAL},
        {"internal type", ".request_key_auth", "k", "x", 1, KEY_SPEC_SESSION_KEYRING, -EPERM},
        {"32-character type", type32, "k", "x", 1, KEY_SPEC_SESSION_KEYRING, -EINVAL},
        {"31-character type", type31, "k", "x", 1, KEY_SPEC_SESSION_KEYRING, -ENODEV},
        {"no such type", "nosuch", "k", "x", 1, KEY_SPEC_SESSION_KEYRING, -ENODEV},
        {"unmapped type", bad, "k", "x", 1, KEY_SPEC_SESSION_KEYRING, -EFAULT},
        {"unmapped description", "user", bad, "x", 1, KEY_SPEC_SESSION_KEYRING, -EFAULT},
        {"unmapped payload", "user", "k", bad, 5, KEY_SPEC_SESSION_KEYRING, -EFAULT},
        {"no description", "user", nullptr, "x", 1, KEY_SPEC_SESSION_KEYRING, -EINVAL},
        {"4095-byte description", "user", desc4095, "x", 1, KEY_SPEC_SESSION_KEYRING, 1},
        {"4096-byte description", "user", desc4096, "x", 1, KEY_SPEC_SESSION_KEYRING, -EINVAL},
        {"1048576-byte payload", "user", "k", big, 1048576, KEY_SPEC_SESSION_KEYRING, -EINVAL},
        {"empty user payload", "user", "k", nullptr, 0, KEY_SPEC_SESSION_KEYRING, -EINVAL},
        {"32768-byte user payload", "user", "k", big, 32768, KEY_SPEC_SESSION_KEYRING, -EINVAL},
        {"32767 bytes beyond the byte quota", "user", "k", big, 32767, KEY_SPEC_SESSION_KEYRING, -EDQUOT},
        {"logon without service", "logon", "x", "x", 1, KEY_SPEC_SESSION_KEYRING, -EINVAL},
        {"logon with empty service", "logon", ":x", "x", 1, KEY_SPEC_SESSION_KEYRING, -EINVAL},
        {"logon key", "logon", "svc:x", "x", 1, KEY_SPEC_SESSION_KEYRING, 1},
        {"keyring 0", "user", "k", "x", 1, 0, -EINVAL},
        {"keyring -9", "user", "k", "x", 1, -9, -EINVAL},
        {"group keyring", "user", "k", "x", 1, KEY_SPEC_GROUP_KEYRING, -EINVAL},
        {"into a user key", "user", "k2", "x", 1, -100, -ENOTDIR}, // ring filled in below
    };
    long user_key = add_key("user", "k", "x", 1, KEY_SPEC_SESSION_KEYRING);
    CHECK(user_key > 0);
    rows[sizeof(rows) / sizeof(rows[0]) - 1].ring = user_key;
    for (const row &r : rows) {
        long got = add_key(r.type, r.desc, r.payload, r.plen, r.ring);
        if (r.want == 1 ? got <= 0 : got != r.want) {
            print(r.what);
            print_num(": add_key answered ", got);
            CHECK(false);
        }
    }
    // A logon key is never read back; a user key is.
    long logon = add_key("logon", "svc:y", "secret", 6, KEY_SPEC_SESSION_KEYRING);
    CHECK(logon > 0);
    char buf[16];
    CHECK(keyctl(KEYCTL_READ, logon, L(buf), sizeof(buf)) == -EOPNOTSUPP);
    CHECK(keyctl(KEYCTL_READ, user_key, L(buf), sizeof(buf)) == 1 && buf[0] == 'x');
    // The same type and description again: the key is updated in place.
    CHECK(add_key("user", "k", "yz", 2, KEY_SPEC_SESSION_KEYRING) == user_key);
    CHECK(keyctl(KEYCTL_READ, user_key, L(buf), sizeof(buf)) == 2 && !memcmp(buf, "yz", 2));
    // request_key's own: no such type is -ENOKEY, no callout -ENOKEY.
    CHECK(request_key("nosuch", "k", nullptr, 0) == -ENOKEY);
    CHECK(request_key(".request_key_auth", "k", nullptr, 0) == -EPERM);
    CHECK(request_key("user", "t_keys:absent", nullptr, 0) == -ENOKEY);
    CHECK(request_key("user", "k", nullptr, 0) == user_key);
    CHECK(request_key("user", bad, nullptr, 0) == -EFAULT);
    CHECK(request_key("user", desc4096, nullptr, 0) == -EINVAL);
    return 0;
}

// With the byte quotas raised, a 32767-byte payload fits.
int big_payload()
{
    CHECK(new_session() > 0);
    long k = add_key("user", "big", big, 32767, KEY_SPEC_SESSION_KEYRING);
    CHECK(k > 0);
    CHECK(keyctl(KEYCTL_READ, k, 0, 0) == 32767);
    return 0;
}

// The special key numbers, with and without create, in a process that
// starts with no thread or process keyring.
int special_ids()
{
    const long uid = me();
    CHECK(ring_id(KEY_SPEC_THREAD_KEYRING) == -ENOKEY);
    long t = ring_id(KEY_SPEC_THREAD_KEYRING, true);
    CHECK(t > 0 && ring_id(KEY_SPEC_THREAD_KEYRING) == t);
    CHECK(ring_id(KEY_SPEC_PROCESS_KEYRING) == -ENOKEY);
    long p = ring_id(KEY_SPEC_PROCESS_KEYRING, true);
    CHECK(p > 0 && p != t && ring_id(KEY_SPEC_PROCESS_KEYRING) == p);
    long u = ring_id(KEY_SPEC_USER_KEYRING), us = ring_id(KEY_SPEC_USER_SESSION_KEYRING);
    if (u <= 0 || us <= 0 || u == us) {
        print_num("user ", u);
        print_num("user session ", us);
    }
    CHECK(u > 0 && us > 0 && u != us);
    CHECK(ring_id(KEY_SPEC_USER_KEYRING, true) == u && ring_id(KEY_SPEC_USER_SESSION_KEYRING, true) == us);
    // No session keyring of its own: the user-session keyring stands in,
    // and create makes a new one.
    long s = ring_id(KEY_SPEC_SESSION_KEYRING);
    CHECK(s > 0);
    long sc = ring_id(KEY_SPEC_SESSION_KEYRING, true);
    if (s == us ? sc <= 0 || sc == us : sc != s) {
        print_num("session ", s);
        print_num("user session ", us);
        print_num("session made ", sc);
        dump_keys();
    }
    CHECK(s == us ? sc > 0 && sc != us : sc == s);
    CHECK(ring_id(KEY_SPEC_SESSION_KEYRING) == sc);
    for (bool create : (const bool[]){false, true}) {
        CHECK(ring_id(KEY_SPEC_GROUP_KEYRING, create) == -EINVAL);
        CHECK(ring_id(KEY_SPEC_REQKEY_AUTH_KEY, create) == -ENOKEY);
        CHECK(ring_id(KEY_SPEC_REQUESTOR_KEYRING, create) == -ENOKEY);
        CHECK(ring_id(0, create) == -EINVAL);
        CHECK(ring_id(-9, create) == -EINVAL);
    }
    char text[128], want[128];
    struct {
        long id, gid;
        unsigned perm;
        const char *desc;
    } rings[] = {
        {KEY_SPEC_THREAD_KEYRING, uid, 0x3f010000, "_tid"},
        {KEY_SPEC_PROCESS_KEYRING, uid, 0x3f010000, "_pid"},
        {KEY_SPEC_SESSION_KEYRING, uid, 0x3f030000, "_ses"},
        // No group: (gid_t)-1 maps to nothing and shows as the overflow ID.
        {KEY_SPEC_USER_KEYRING, 65534, 0x1f3f0000, uid ? "_uid.1000" : "_uid.0"},
        {KEY_SPEC_USER_SESSION_KEYRING, 65534, 0x1f3f0000, uid ? "_uid_ses.1000" : "_uid_ses.0"},
    };
    for (const auto &r : rings) {
        describe_text(want, "keyring", uid, r.gid, r.perm, r.desc);
        long n = describe(r.id, text, sizeof(text));
        CHECK(n == (long)strlen(want) + 1);
        if (!streq(text, want)) {
            print(text);
            print(" is not ");
            print(want);
            print("\n");
            CHECK(false);
        }
    }
    return 0;
}

// keyctl's own refusals.
int keyctl_rows()
{
    CHECK(new_session() > 0);
    long k = add_key("user", "k", "x", 1, KEY_SPEC_SESSION_KEYRING);
    if (k <= 0) {
        print_num("add_key: ", k);
        dump_keys();
    }
    CHECK(k > 0);
    for (long op : (const long[]){22, 99, 0x7fffffff})
        CHECK(keyctl(op, k) == -EOPNOTSUPP);
    for (unsigned long perm : (const unsigned long[]){0x40, 0x80, 0x4000, 0x800000, 0xc0000000, 0xffffffff})
        CHECK(keyctl(KEYCTL_SETPERM, k, (long)perm) == -EINVAL);
    CHECK(keyctl(KEYCTL_SETPERM, k, 0x3f3f3f3f) == 0);
    for (long error : (const long[]){0, 512, 513, 514, 516, 4095, -1})
        CHECK(keyctl(KEYCTL_REJECT, k, 30, error, 0) == -EINVAL);
    // Only a constructing task may instantiate, negate or reject.
    CHECK(keyctl(KEYCTL_REJECT, k, 30, EKEYREJECTED, 0) == -EPERM);
    CHECK(keyctl(KEYCTL_NEGATE, k, 30, 0) == -EPERM);
    CHECK(keyctl(KEYCTL_INSTANTIATE, k, L("x"), 1, 0) == -EPERM);
    CHECK(keyctl(KEYCTL_INSTANTIATE, k, L("x"), 1048576, 0) == -EINVAL);
    CHECK(keyctl(KEYCTL_ASSUME_AUTHORITY, -1) == -EINVAL);
    CHECK(keyctl(KEYCTL_ASSUME_AUTHORITY, k) == -ENOKEY);
    CHECK(keyctl(KEYCTL_ASSUME_AUTHORITY, 0) == 0);
    // The default destination of requested keys.
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_GROUP_KEYRING) == -EINVAL);
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, 8) == -EINVAL);
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, -2) == -EINVAL);
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_NO_CHANGE) == KEY_REQKEY_DEFL_DEFAULT);
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_SESSION_KEYRING) == KEY_REQKEY_DEFL_DEFAULT);
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_NO_CHANGE) == KEY_REQKEY_DEFL_SESSION_KEYRING);
    CHECK(ring_id(KEY_SPEC_THREAD_KEYRING) == -ENOKEY);
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_THREAD_KEYRING) == KEY_REQKEY_DEFL_SESSION_KEYRING);
    CHECK(ring_id(KEY_SPEC_THREAD_KEYRING) > 0); // made for it
    CHECK(keyctl(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_DEFAULT) == KEY_REQKEY_DEFL_THREAD_KEYRING);
    // Updates and the other calls on bad numbers.
    CHECK(keyctl(KEYCTL_UPDATE, k, L(big), 4097) == -EINVAL);
    CHECK(keyctl(KEYCTL_UPDATE, k, L("new"), 3) == 0);
    CHECK(keyctl(KEYCTL_DESCRIBE, 0, 0, 0) == -EINVAL);
    CHECK(keyctl(KEYCTL_DESCRIBE, k, L((char *)1), 10) == -EFAULT);
    CHECK(keyctl(KEYCTL_LINK, k, k) == -ENOTDIR);
    CHECK(keyctl(KEYCTL_CHOWN, k, -1, -1) == 0);
    // Owners: root gives a key away and takes it back (the charge moves
    // with it); anyone else may only change the group to one of its own.
    char text[64];
    if (me() == 0) {
        key_user_line before = counts_of(USER);
        CHECK(keyctl(KEYCTL_CHOWN, k, USER, -1) == 0);
        CHECK(describe(k, text, sizeof(text)) > 0 && starts_with(text, "user;1000;0;"));
        CHECK(counts_of(USER).qnkeys == before.qnkeys + 1);
        CHECK(keyctl(KEYCTL_CHOWN, k, 0, -1) == 0);
        CHECK(counts_of(USER).qnkeys == before.qnkeys);
    } else {
        CHECK(keyctl(KEYCTL_CHOWN, k, 0, -1) == -EACCES);
        CHECK(keyctl(KEYCTL_CHOWN, k, -1, 0) == -EACCES);
        CHECK(keyctl(KEYCTL_CHOWN, k, -1, USER) == 0);
    }
    // No security module: no context, one NUL.
    memset(text, '#', sizeof(text));
    CHECK(keyctl(KEYCTL_GET_SECURITY, k, L(text), sizeof(text)) == 1 && text[0] == '\0');
    CHECK(keyctl(KEYCTL_GET_SECURITY, k, 0, 0) == 1);
    return 0;
}

// DESCRIBE and READ with every size of buffer; a keyring's links read as
// serials.
int describe_and_read()
{
    const long uid = me();
    CHECK(new_session() > 0);
    long k = add_key("user", "abc", "xyz", 3, KEY_SPEC_SESSION_KEYRING);
    CHECK(k > 0);
    char want[64], text[64];
    describe_text(want, "user", uid, uid, 0x3f010000, "abc");
    const long len = (long)strlen(want) + 1;
    CHECK(len == (uid ? 28 : 22));
    memset(text, '#', sizeof(text));
    CHECK(describe(k, text, sizeof(text)) == len && streq(text, want));
    CHECK(describe(k, nullptr, 0) == len);
    CHECK(describe(k, text, 0) == len);
    memset(text, '#', sizeof(text));
    CHECK(describe(k, text, 4) == len && !memcmp(text, "user", 4) && text[4] == '#');
    char buf[16];
    memset(buf, '#', sizeof(buf));
    CHECK(keyctl(KEYCTL_READ, k, L(buf), sizeof(buf)) == 3 && !memcmp(buf, "xyz", 3));
    CHECK(keyctl(KEYCTL_READ, k, 0, 0) == 3);
    memset(buf, '#', sizeof(buf));
    CHECK(keyctl(KEYCTL_READ, k, L(buf), 2) == 3 && !memcmp(buf, "xy#", 3));
    // A keyring of three links.
    long r = add_key("keyring", "three", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    CHECK(r > 0);
    long links[3];
    for (int i = 0; i < 3; i++) {
        char d[] = "l0";
        d[1] = (char)('0' + i);
        links[i] = add_key("user", d, "v", 1, r);
        CHECK(links[i] > 0);
    }
    describe_text(want, "keyring", uid, uid, 0x3f010000, "three");
    CHECK(describe(r, text, sizeof(text)) == (long)strlen(want) + 1 && streq(text, want));
    int serials[4] = {};
    CHECK(keyctl(KEYCTL_READ, r, L(serials), 4) == 4);
    CHECK(serials[0] == links[0] || serials[0] == links[1] || serials[0] == links[2]);
    CHECK(serials[1] == 0);
    CHECK(keyctl(KEYCTL_READ, r, 0, 0) == 12);
    CHECK(keyctl(KEYCTL_READ, r, L(serials), 6) == -EINVAL);
    CHECK(keyctl(KEYCTL_READ, r, L(serials), 16) == 12);
    for (long l : links)
        CHECK(serials[0] == l || serials[1] == l || serials[2] == l);
    CHECK(keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, L("user"), L("l1"), 0) == links[1]);
    // Cleared, the keyring reads empty.
    CHECK(keyctl(KEYCTL_CLEAR, r) == 0);
    CHECK(keyctl(KEYCTL_READ, r, 0, 0) == 0);
    return 0;
}

// Possession and permission: a key of root's read by uid 1000 through its
// serial alone, with each permission; an absent serial.
long shared_key;
int unpossessed()
{
    CHECK(new_session() > 0);
    shared_key = add_key("user", "root's", "xyz", 3, KEY_SPEC_SESSION_KEYRING);
    CHECK(shared_key > 0);
    struct perm_row {
        unsigned perm;
        long read, describe;
    };
    static const perm_row rows[] = {
        {POS_ALL | USR_VIEW, -EACCES, -EACCES},
        {POS_ALL | USR_VIEW | OTH_VIEW, -EACCES, 1},
        {POS_ALL | USR_VIEW | OTH_READ, 3, -EACCES},
    };
    for (const auto &r : rows) {
        CHECK(keyctl(KEYCTL_SETPERM, shared_key, r.perm) == 0);
        int st = in_child([](void *arg) -> int {
            const auto *row = (const perm_row *)arg;
            // A session of its own: the key is out of its reach.
            if (new_session() <= 0 || !become_user())
                return 1;
            char buf[64];
            long got = keyctl(KEYCTL_READ, shared_key, L(buf), sizeof(buf));
            if (got != row->read)
                return 2;
            got = describe(shared_key, buf, sizeof(buf));
            if (row->describe == 1 ? got <= 0 : got != row->describe)
                return 3;
            return 0;
        }, (void *)&r);
        CHECK(exited_with(st, 0));
    }
    // A serial no key has: the first from 3 up that DESCRIBE does not find.
    long absent = 3;
    while (describe(absent, nullptr, 0) != -ENOKEY)
        absent++;
    char buf[8];
    CHECK(keyctl(KEYCTL_READ, absent, L(buf), sizeof(buf)) == -ENOKEY);
    CHECK(keyctl(KEYCTL_REVOKE, absent) == -ENOKEY);
    return 0;
}

// The quota of uid 1000 used up key by key and byte by byte, counted as
// /proc/key-users says, and given back once the keys are unlinked and
// the collector has run.
int quota()
{
    long s = new_session();
    CHECK(s > 0);
    key_user_line start;
    CHECK(key_users(me(), &start));
    CHECK(start.maxkeys == 200 && start.maxbytes == 20000);
    long n = 0, got;
    long bytes = start.qnbytes;
    char desc[16] = "q";
    for (;;) {
        utoa((unsigned long)n, desc + 1);
        got = add_key("user", desc, "x", 1, s);
        if (got < 0)
            break;
        // The description with its NUL, the payload, the link in the keyring.
        bytes += (long)strlen(desc) + 1 + 1 + 4;
        n++;
    }
    CHECK(got == -EDQUOT);
    CHECK(n == start.maxkeys - 1 - start.qnkeys);
    // The counts of the keys made (a refused key may be charged until the
    // collector frees it).
    key_user_line full = start;
    full.nkeys += n;
    full.nikeys += n;
    full.qnkeys += n;
    full.qnbytes = bytes;
    CHECK(full.qnkeys == start.maxkeys - 1);
    CHECK(key_users_back_to(me(), full));
    CHECK(keyctl(KEYCTL_CLEAR, s) == 0);
    CHECK(key_users_back_to(me(), start));
    // Now the bytes: 2000-byte payloads until one no longer fits.
    static char payload[2000];
    n = 0;
    bytes = start.qnbytes;
    long cost = 0;
    for (;;) {
        desc[0] = 'b';
        utoa((unsigned long)n, desc + 1);
        cost = (long)strlen(desc) + 1 + (long)sizeof(payload) + 4;
        got = add_key("user", desc, payload, sizeof(payload), s);
        if (got < 0)
            break;
        bytes += cost;
        n++;
    }
    CHECK(got == -EDQUOT);
    CHECK(n > 0);
    full = start;
    full.nkeys += n;
    full.nikeys += n;
    full.qnkeys += n;
    full.qnbytes = bytes;
    CHECK(key_users_back_to(me(), full));
    CHECK(bytes < start.maxbytes && bytes + cost >= start.maxbytes);
    CHECK(keyctl(KEYCTL_CLEAR, s) == 0);
    CHECK(key_users_back_to(me(), start));
    return 0;
}

// Keyrings linked into themselves or into their own descendants.
int cycles()
{
    CHECK(new_session() > 0);
    long a = add_key("keyring", "a", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    long b = add_key("keyring", "b", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    long c = add_key("keyring", "c", nullptr, 0, b);
    long k = add_key("user", "deep", "v", 1, c);
    CHECK(a > 0 && b > 0 && c > 0 && k > 0);
    CHECK(keyctl(KEYCTL_LINK, a, a) == -EDEADLK);
    CHECK(keyctl(KEYCTL_LINK, b, a) == 0); // b under a
    CHECK(keyctl(KEYCTL_LINK, a, b) == -EDEADLK);
    CHECK(keyctl(KEYCTL_LINK, a, c) == -EDEADLK); // c is a's grandchild
    CHECK(keyctl(KEYCTL_SEARCH, a, L("user"), L("deep"), 0) == k);
    CHECK(keyctl(KEYCTL_UNLINK, b, a) == 0);
    CHECK(keyctl(KEYCTL_UNLINK, b, a) == -ENOENT);
    CHECK(keyctl(KEYCTL_SEARCH, a, L("user"), L("deep"), 0) == -ENOKEY);
    CHECK(keyctl(KEYCTL_LINK, a, c) == 0); // no longer a cycle
    CHECK(keyctl(KEYCTL_SEARCH, b, L("keyring"), L("a"), 0) == a);
    // SEARCH links what it found into a destination keyring.
    long d = add_key("keyring", "d", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    CHECK(keyctl(KEYCTL_SEARCH, b, L("user"), L("deep"), d) == k);
    int serial = 0;
    CHECK(keyctl(KEYCTL_READ, d, L(&serial), 4) == 4 && serial == k);
    return 0;
}

// Revoked, expired, invalidated keys and the flags /proc/keys shows, a
// key without VIEW left out.
int key_states()
{
    CHECK(new_session() > 0);
    char buf[16], flags[8];
    long k = add_key("user", "plain", "v", 1, KEY_SPEC_SESSION_KEYRING);
    CHECK(k > 0 && proc_flags(k, flags) && streq(flags, "I--Q---"));
    CHECK(keyctl(KEYCTL_REVOKE, k) == 0);
    CHECK(keyctl(KEYCTL_READ, k, L(buf), sizeof(buf)) == -EKEYREVOKED);
    CHECK(keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, L("user"), L("plain"), 0) == -EKEYREVOKED);
    CHECK(proc_flags(k, flags) && streq(flags, "IR-Q---"));
    // Expiry: a second's timeout, then the key answers EKEYEXPIRED (the
    // clock decides when; the bound is far past it).
    long e = add_key("user", "brief", "v", 1, KEY_SPEC_SESSION_KEYRING);
    CHECK(e > 0 && keyctl(KEYCTL_SET_TIMEOUT, e, 1) == 0);
    long got = 0;
    for (int i = 0; i < 6000 && (got = keyctl(KEYCTL_READ, e, L(buf), sizeof(buf))) == 1; i++)
        sleep_ms(10);
    CHECK(got == -EKEYEXPIRED);
    CHECK(keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, L("user"), L("brief"), 0) == -EKEYEXPIRED);
    char line[256];
    CHECK(proc_keys_line(e, line, sizeof(line)) && contains(line, " expd "));
    // Invalidated while a revoked keyring holds it: the collector leaves a
    // revoked keyring's links alone, so the key stays to be listed.
    long holder = add_key("keyring", "holder", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    long inv = add_key("user", "gone", "v", 1, holder);
    // Once the holder is revoked the key is no longer possessed: its owner
    // byte must let it be viewed, read and searched (invalidated).
    CHECK(holder > 0 && inv > 0 && keyctl(KEYCTL_SETPERM, inv, POS_ALL | USR_VIEW | 0x000a0000) == 0);
    CHECK(keyctl(KEYCTL_REVOKE, holder) == 0);
    CHECK(keyctl(KEYCTL_INVALIDATE, inv) == 0);
    got = keyctl(KEYCTL_READ, inv, L(buf), sizeof(buf));
    if (got != -ENOKEY)
        print_num("read of an invalidated key: ", got);
    CHECK(got == -ENOKEY);
    CHECK(proc_flags(inv, flags) && streq(flags, "I--Q--i"));
    // A key without VIEW is left out, the keys beside it are not.
    long hidden = add_key("user", "hidden", "v", 1, KEY_SPEC_SESSION_KEYRING);
    long shown = add_key("user", "shown", "v", 1, KEY_SPEC_SESSION_KEYRING);
    CHECK(hidden > 0 && shown > 0);
    CHECK(keyctl(KEYCTL_SETPERM, hidden, 0x3e3e0000) == 0);
    CHECK(!proc_keys_line(hidden, line, sizeof(line)));
    CHECK(proc_keys_line(shown, line, sizeof(line)));
    CHECK(describe(hidden, nullptr, 0) == -EACCES);
    return 0;
}

// Keys /sbin/request-key makes: instantiated with what it was given,
// negated, rejected, left alone.
int constructed()
{
    long s = new_session();
    CHECK(s > 0);
    const long uid = me();
    long k = request_key("user", "t_keys:inst", "inst", KEY_SPEC_SESSION_KEYRING);
    CHECK(k > 0);
    static char got[512];
    long n = keyctl(KEYCTL_READ, k, L(got), sizeof(got) - 1);
    CHECK(n > 0);
    got[n] = '\0';
    // "create KEY UID GID THREAD PROCESS SESSION env=1 req=1".
    char want[256] = "create ", num[16];
    auto cat = [&want](const char *t) { memcpy(want + strlen(want), t, strlen(t) + 1); };
    cat(utoa((unsigned long)k, num));
    cat(" ");
    cat(utoa((unsigned long)uid, num));
    cat(" ");
    cat(utoa((unsigned long)uid, num));
    cat(" 0 0 ");
    cat(utoa((unsigned long)s, num));
    cat(" env=1 req=1");
    if (!streq(got, want)) {
        print(got);
        print(" is not ");
        print(want);
        print("\n");
        CHECK(false);
    }
    char flags[8];
    CHECK(proc_flags(k, flags) && streq(flags, "I--Q---"));
    // Asked again: found, no helper.
    CHECK(request_key("user", "t_keys:inst", "inst", 0) == k);
    // Negated by the helper: ENOKEY, now and at once on the next request,
    // and the key (linked into the session) shows N.
    CHECK(request_key("user", "t_keys:neg", "neg", KEY_SPEC_SESSION_KEYRING) == -ENOKEY);
    CHECK(request_key("user", "t_keys:neg", "neg", 0) == -ENOKEY);
    long neg = keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, L("user"), L("t_keys:neg"), 0);
    CHECK(neg == -ENOKEY);
    // Its serial: the link of the session keyring that is not k.
    int links[4] = {};
    CHECK(keyctl(KEYCTL_READ, s, L(links), sizeof(links)) == 8);
    long negated = links[0] == k ? links[1] : links[0];
    CHECK(proc_flags(negated, flags) && streq(flags, "I--Q-N-"));
    char buf[8];
    CHECK(keyctl(KEYCTL_READ, negated, L(buf), sizeof(buf)) == -ENOKEY);
    // Instantiated from a vector of buffers.
    long v = request_key("user", "t_keys:iov", "iov", KEY_SPEC_SESSION_KEYRING);
    CHECK(v > 0 && keyctl(KEYCTL_READ, v, L(buf), sizeof(buf)) == 4 && !memcmp(buf, "abcd", 4));
    // Rejected with its own error; left uninstantiated: ENOKEY.
    CHECK(request_key("user", "t_keys:rej", "rej", KEY_SPEC_SESSION_KEYRING) == -EKEYREJECTED);
    CHECK(request_key("user", "t_keys:none", "none", KEY_SPEC_SESSION_KEYRING) == -ENOKEY);
    CHECK(request_key("user", "t_keys:none", "none", 0) == -ENOKEY);
    // A negative key is no key to UPDATE, but added again it is updated
    // in place and becomes positive.
    CHECK(keyctl(KEYCTL_UPDATE, negated, L("now"), 3) == -ENOKEY);
    CHECK(add_key("user", "t_keys:neg", "now", 3, KEY_SPEC_SESSION_KEYRING) == negated);
    CHECK(keyctl(KEYCTL_READ, negated, L(buf), sizeof(buf)) == 3 && !memcmp(buf, "now", 3));
    CHECK(proc_flags(negated, flags) && streq(flags, "I--Q---"));
    return 0;
}

// SESSION_TO_PARENT from an orphan, whose parent is init: refused.  Only
// as root: init never reaps it, and uid 1000's keyrings would live on
// with its credentials.
int orphan_refused(int rfd, int wfd)
{
    static int out;
    out = wfd;
    int st = in_child([](void *) -> int {
        long pid = sys_fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            for (int i = 0; i < 20000 && sys_getppid() != 1; i++)
                sleep_ms(1);
            long r = sys_getppid() == 1 ? keyctl(KEYCTL_SESSION_TO_PARENT) : 1;
            sys_write(out, &r, sizeof(r));
            sys(__NR_exit, 0);
        }
        return 0;
    });
    CHECK(exited_with(st, 0));
    long r = 0;
    CHECK(sys_read(rfd, &r, sizeof(r)) == (long)sizeof(r));
    CHECK(r == -EPERM);
    return 0;
}

// The session keyring handed to the parent: refused for a child of init,
// done for a child of ours once we return to user space.
int to_parent()
{
    int fds[2];
    CHECK(sys(__NR_pipe, L(fds)) == 0);
    if (me() == 0 && orphan_refused(fds[0], fds[1]) != 0)
        return 1;
    long before = new_session();
    CHECK(before > 0);
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        long s = new_session();
        long res = keyctl(KEYCTL_SESSION_TO_PARENT);
        sys_write(fds[1], &s, sizeof(s));
        sys(__NR_exit, res == 0 ? 0 : 1);
    }
    CHECK(exited_with(reap(pid), 0));
    long s = 0;
    CHECK(sys_read(fds[0], &s, sizeof(s)) == (long)sizeof(s));
    CHECK(s > 0 && s != before);
    CHECK(ring_id(KEY_SPEC_SESSION_KEYRING) == s);
    return 0;
}

// A timeout of 4000000000 seconds is a far expiry, never a past one.
int far_timeout()
{
    CHECK(new_session() > 0);
    long k = add_key("user", "far", "v", 1, KEY_SPEC_SESSION_KEYRING);
    CHECK(k > 0 && keyctl(KEYCTL_SET_TIMEOUT, k, (long)4000000000u) == 0);
    char buf[8], line[256];
    CHECK(keyctl(KEYCTL_READ, k, L(buf), sizeof(buf)) == 1);
    CHECK(proc_keys_line(k, line, sizeof(line)));
    // "%08x %7s %5d %4s ": the timeout column ends 28 characters in.
    const char *t = line + 23;
    while (*t == ' ')
        t++;
    long weeks;
    const char *end = number_at(t, &weeks);
    CHECK(*end == 'w' && weeks >= 52);
    return 0;
}

// Four processes link and unlink keys of one keyring, make keys in it and
// revoke or invalidate them (the collector frees them as their last
// reference goes); at the end no key of theirs is left in the owner's
// counts.
long race_ring, race_keys[4], race_shared;
int races()
{
    CHECK(new_session() > 0);
    race_ring = add_key("keyring", "race", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    race_shared = add_key("user", "shared", "v", 1, KEY_SPEC_SESSION_KEYRING);
    CHECK(race_ring > 0 && race_shared > 0);
    for (int i = 0; i < 4; i++) {
        char d[] = "own0";
        d[3] = (char)('0' + i);
        race_keys[i] = add_key("user", d, "v", 1, KEY_SPEC_SESSION_KEYRING);
        CHECK(race_keys[i] > 0);
    }
    key_user_line start;
    CHECK(key_users(me(), &start));
    long pids[4];
    for (long i = 0; i < 4; i++) {
        pids[i] = spawn([](long w) -> int {
            char d[] = "tmp0";
            d[3] = (char)('0' + w);
            for (int round = 0; round < 300; round++) {
                if (keyctl(KEYCTL_LINK, race_keys[w], race_ring) != 0)
                    return 1;
                long r = keyctl(KEYCTL_LINK, race_shared, race_ring);
                if (r != 0)
                    return 2;
                // The keys dropped before still count until the collector
                // frees them: a full quota empties as it runs.
                long t = add_key("user", d, "payload", 7, race_ring);
                for (int i = 0; i < 20000 && t == -EDQUOT; i++) {
                    sleep_ms(1);
                    t = add_key("user", d, "payload", 7, race_ring);
                }
                if (t <= 0) {
                    print_num("add_key in the race: ", t);
                    return 3;
                }
                switch (round % 3) {
                case 0:
                    r = keyctl(KEYCTL_INVALIDATE, t);
                    break;
                case 1:
                    r = keyctl(KEYCTL_REVOKE, t);
                    break;
                default:
                    r = keyctl(KEYCTL_UNLINK, t, race_ring);
                }
                if (r != 0)
                    return 4;
                if (keyctl(KEYCTL_UNLINK, race_keys[w], race_ring) != 0)
                    return 5;
                r = keyctl(KEYCTL_UNLINK, race_shared, race_ring);
                if (r != 0 && r != -ENOENT)
                    return 6;
            }
            return 0;
        }, i);
        CHECK(pids[i] > 0);
    }
    for (long pid : pids) {
        int st = reap(pid);
        if (!exited_with(st, 0))
            print_num("a worker's status: ", st);
        CHECK(exited_with(st, 0));
    }
    // Revoked keys stay linked until the collector's delay: the clear
    // drops them, and then every count is back.
    CHECK(keyctl(KEYCTL_CLEAR, race_ring) == 0);
    CHECK(key_users_back_to(me(), start));
    for (long k : race_keys)
        CHECK(keyctl(KEYCTL_READ, k, 0, 0) == 1);
    return 0;
}

// ---- the cases, as root and as uid 1000
int log_start() { return clear_kernel_log() < 0 ? 1 : 0; }
template <bool U> int c_add_key() { return as(U, add_key_rows); }
template <bool U> int c_special_ids() { return as(U, special_ids); }
template <bool U> int c_keyctl() { return as(U, keyctl_rows); }
template <bool U> int c_describe_read() { return as(U, describe_and_read); }
template <bool U> int c_key_states() { return as(U, key_states); }
template <bool U> int c_constructed() { return as(U, constructed); }
template <bool U> int c_to_parent() { return as(U, to_parent); }
template <bool U> int c_far_timeout() { return as(U, far_timeout); }
template <bool U> int c_cycles() { return as(U, cycles); }
int c_unpossessed() { return as(false, unpossessed); }
int c_quota() { return as(true, quota); }
int c_races() { return as(true, races); }
// The byte quotas raised for the case, and put back.
int c_big_payload()
{
    if (!proc_ready())
        return 1;
    const char *const files[] = {"/proc/sys/kernel/keys/maxbytes", "/proc/sys/kernel/keys/root_maxbytes"};
    for (const char *f : files)
        CHECK(read_number_file(f) == 20000 && write_number_file(f, 100000) > 0);
    int root = as(false, big_payload), user = as(true, big_payload);
    for (const char *f : files)
        CHECK(write_number_file(f, 20000) > 0);
    CHECK(root == 0);
    CHECK(user == 0);
    return 0;
}
int no_kernel_report()
{
    CHECK(!kernel_log_warned());
    return 0;
}

} // namespace

CASES({"log_start", log_start}, {"add_key root", c_add_key<false>}, {"add_key user", c_add_key<true>},
      {"big payload", c_big_payload}, {"special ids root", c_special_ids<false>},
      {"special ids user", c_special_ids<true>}, {"keyctl root", c_keyctl<false>}, {"keyctl user", c_keyctl<true>},
      {"describe read root", c_describe_read<false>}, {"describe read user", c_describe_read<true>},
      {"unpossessed", c_unpossessed}, {"quota", c_quota}, {"cycles root", c_cycles<false>},
      {"cycles user", c_cycles<true>}, {"key states root", c_key_states<false>},
      {"key states user", c_key_states<true>}, {"constructed root", c_constructed<false>},
      {"constructed user", c_constructed<true>}, {"to parent root", c_to_parent<false>},
      {"to parent user", c_to_parent<true>}, {"far timeout root", c_far_timeout<false>},
      {"far timeout user", c_far_timeout<true>}, {"races", c_races}, {"no kernel report", no_kernel_report})

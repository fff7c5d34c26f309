// /sbin/request-key of the user-test archive: the kernel starts it to
// construct a key that t_keys asked for and nobody held.  It does what the
// request's callout text says:
//   "inst"  instantiate the key with a record of what it was given: its
//           arguments, whether its environment was the upcall's, and
//           whether its session keyring is the "_req" keyring that holds
//           the authorisation key;
//   "neg"   negate the key for 30 seconds;
//   "rej"   reject it with EKEYREJECTED for 30 seconds;
//   "iov"   instantiate it from three buffers ("ab", none, "cd");
//   "none"  exit at once with 0, leaving the key uninstantiated.
// Anything else: exit with 1.
#include "runtime/ulib.h"

#include <uapi/tovix/keyctl.h>
#include <uapi/tovix/uio.h>

namespace {

long keyctl(long op, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) { return sys(__NR_keyctl, op, a2, a3, a4, a5); }

char out[512];
size_t used;

void put(const char *s)
{
    const size_t n = strlen(s);
    if (used + n < sizeof(out)) {
        memcpy(out + used, s, n);
        used += n;
    }
}

long number(const char *s)
{
    long v = 0;
    bool neg = *s == '-';
    for (s += neg; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    return neg ? -v : v;
}

// The environment is the upcall's: exactly HOME and PATH.
bool env_ok(char **envp)
{
    int n = 0;
    bool home = false, path = false;
    for (char **e = envp; *e; e++, n++) {
        home |= streq(*e, "HOME=/");
        path |= streq(*e, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    }
    return n == 2 && home && path;
}

// The session keyring is "_req.<key>" with its permissions, and the
// authorisation key (-7) is the one assumed.
bool session_ok(long key)
{
    char want[64] = ";3f030000;_req.";
    char num[16];
    utoa((unsigned long)key, num);
    memcpy(want + strlen(want), num, strlen(num) + 1);
    char text[128] = {};
    long n = keyctl(KEYCTL_DESCRIBE, KEY_SPEC_SESSION_KEYRING, L(text), sizeof(text) - 1);
    if (n <= 0 || !starts_with(text, "keyring;") || !contains(text, want))
        return false;
    return keyctl(KEYCTL_DESCRIBE, KEY_SPEC_REQKEY_AUTH_KEY, L(text), sizeof(text) - 1) > 0 &&
           starts_with(text, ".request_key_auth;");
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    if (argc != 8 || !streq(argv[1], "create"))
        return 1;
    const long key = number(argv[2]);
    // The authorisation key lies in the session keyring; assumed, it is
    // the caller's -7 and lets it instantiate the key.
    if (keyctl(KEYCTL_ASSUME_AUTHORITY, key) <= 0)
        return 1;
    char callout[64] = {};
    long n = keyctl(KEYCTL_READ, KEY_SPEC_REQKEY_AUTH_KEY, L(callout), sizeof(callout) - 1);
    if (n < 2)
        return 1;
    // A short buffer takes what fits; the answer is still the whole length.
    char two[4] = "##";
    if (keyctl(KEYCTL_READ, KEY_SPEC_REQKEY_AUTH_KEY, L(two), 2) != n || memcmp(two, callout, 2) != 0)
        return 1;
    if (streq(callout, "neg"))
        return keyctl(KEYCTL_NEGATE, key, 30, 0) == 0 ? 0 : 1;
    if (streq(callout, "rej"))
        return keyctl(KEYCTL_REJECT, key, 30, EKEYREJECTED, 0) == 0 ? 0 : 1;
    if (streq(callout, "none"))
        return 0;
    if (streq(callout, "iov")) {
        struct iovec iov[] = {{(void *)"ab", 2}, {(void *)"", 0}, {(void *)"cd", 2}};
        return keyctl(KEYCTL_INSTANTIATE_IOV, key, L(iov), 3, 0) == 0 ? 0 : 1;
    }
    if (!streq(callout, "inst"))
        return 1;
    for (int i = 1; i < argc; i++) {
        put(argv[i]);
        put(" ");
    }
    put(env_ok(envp) ? "env=1 " : "env=0 ");
    put(session_ok(key) ? "req=1" : "req=0");
    return keyctl(KEYCTL_INSTANTIATE, key, L(out), (long)used, 0) == 0 ? 0 : 1;
}

// What the Sumivo area programs share: writing policy lines to the
// control files, moving a domain between the test profiles, reading the
// audit file record by record, reading policy back, and copying a program
// to where it runs confined.
//
// The test loader (loader.cpp) defines the profiles 0 disabled, 1
// learning, 2 permissive and 3 enforcing (grant and reject logs wanted)
// and makes every /bin/t_su_* program a manager, so each area program, as
// uid 0, writes its own domains' policy.
#pragma once

#include "../runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>

namespace sup {

constexpr const char *dir = "/sys/kernel/security/sumivo/";

// The test profiles: each number is also the mode it runs in.
enum mode : int { disabled = 0, learning = 1, permissive = 2, enforcing = 3 };
constexpr mode all_modes[] = {enforcing, permissive, learning, disabled};
inline const char *mode_name(int m)
{
    static const char *const names[] = {"disabled", "learning", "permissive", "enforcing"};
    return m >= 0 && m < 4 ? names[m] : "?";
}

// What a request that no entry grants gives in a mode: refused only when
// enforcing.
inline long refused_rc(int m) { return m == enforcing ? -EPERM : 0; }

// The control file's full name.
inline const char *path(const char *file)
{
    static char buf[128];
    return join_into(buf, sizeof buf, dir, file);
}

// Writes text to a control file in one write: the write's result (its
// length when taken; refused lines are dropped silently), or the open's
// error.
inline long write_file(const char *file, const char *text, size_t len)
{
    long fd = sys_open(path(file), O_WRONLY);
    if (fd < 0)
        return fd;
    long rc = sys_write((int)fd, text, len);
    sys_close((int)fd);
    return rc;
}
inline long write_file(const char *file, const char *text) { return write_file(file, text, strlen(text)); }

// Reads a control file whole (repeated reads until 0): the length read,
// or a negative error.  out is NUL-terminated.
inline long read_all(const char *file, char *out, size_t size)
{
    long fd = sys_open(path(file), O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0;
    for (long n; len + 1 < (long)size && (n = sys_read((int)fd, out + len, size - 1 - len)) > 0;)
        len += n;
    sys_close((int)fd);
    out[len] = '\0';
    return len;
}

// Whether text holds `line` as a whole line.
inline bool has_line(const char *text, const char *line)
{
    size_t n = strlen(line);
    for (const char *p = text; *p;) {
        const char *end = p;
        while (*end && *end != '\n')
            end++;
        if ((size_t)(end - p) == n && !memcmp(p, line, n))
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// Whether a control file reads back with `line` in it.
inline bool file_has_line(const char *file, const char *line)
{
    static char buf[1 << 16];
    return read_all(file, buf, sizeof buf) >= 0 && has_line(buf, line);
}

// Writes lines for one domain: the domain's name selects (or creates) it,
// then the lines (each ending in '\n').  The write's result.
inline long domain_policy(const char *domain, const char *lines)
{
    static char buf[8192];
    join_into(buf, sizeof buf, domain, "\n", lines);
    return write_file("domain_policy", buf);
}

// Moves a domain to a test profile (and so to its mode).
inline long use_profile(const char *domain, int profile)
{
    char num[16], line[32];
    join_into(line, sizeof line, "use_profile ", utoa((unsigned long)profile, num), "\n");
    return domain_policy(domain, line);
}

// The caller's own domain name (self_domain), NUL-terminated.
inline long self_domain(char *out, size_t size) { return read_all("self_domain", out, size); }

// ---- the audit file: one record per read, a NUL byte after each.
inline long &audit_fd()
{
    static long fd = -1;
    if (fd < 0)
        fd = sys_open(path("audit"), O_RDONLY);
    return fd;
}

// The next record into out (NUL-terminated): its length, 0 when none is
// queued, or a negative error.  Records read in pieces join up; one read
// may end one record and begin the next, so what follows a NUL is kept
// for the next call.
inline long next_record(char *out, size_t size)
{
    long fd = audit_fd();
    if (fd < 0)
        return fd;
    static char carry[512];
    static long carry_len = 0;
    long len = 0;
    for (;;) {
        char c[512];
        long n;
        if (carry_len) {
            memcpy(c, carry, carry_len);
            n = carry_len;
            carry_len = 0;
        } else {
            n = sys_read((int)fd, c, sizeof c);
        }
        if (n <= 0)
            break;
        long i = 0;
        for (; i < n && c[i]; i++)
            if (len + 1 < (long)size)
                out[len++] = c[i];
        if (i < n) { // the NUL: this record is whole
            carry_len = n - i - 1;
            memcpy(carry, c + i + 1, carry_len);
            break;
        }
    }
    out[len] = '\0';
    return len;
}

// Forgets every queued record: the next one read is the next case's.
inline void drain()
{
    char buf[4096];
    while (next_record(buf, sizeof buf) > 0) {
    }
}

// Whether the next record's request line (its last line) is `line`
// (without its newline) and its header names the mode.  text, when given,
// receives the record.
inline bool next_record_is(const char *line, int m, char *text = nullptr, size_t size = 0)
{
    static char buf[8192];
    if (!text) {
        text = buf;
        size = sizeof buf;
    }
    if (next_record(text, size) <= 0)
        return false;
    char want_mode[32];
    join_into(want_mode, sizeof want_mode, " mode=", mode_name(m), " ");
    if (!contains(text, want_mode))
        return false;
    size_t n = strlen(text);
    while (n && text[n - 1] == '\n')
        n--;
    size_t start = n;
    while (start && text[start - 1] != '\n')
        start--;
    size_t want = strlen(line);
    return n - start == want && !memcmp(text + start, line, want);
}

// Whether no record is queued.
inline bool no_record()
{
    char buf[4096];
    return next_record(buf, sizeof buf) == 0;
}

// Copies a file (a program to run confined) to dst with the given mode.
inline long copy_file(const char *src, const char *dst, int mode = 0755)
{
    long in = sys_open(src, O_RDONLY);
    if (in < 0)
        return in;
    sys_unlink(dst);
    long out = sys_open(dst, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (out < 0) {
        sys_close((int)in);
        return out;
    }
    static char buf[16384];
    long rc = 0;
    for (long n; (n = sys_read((int)in, buf, sizeof buf)) > 0;)
        if (sys_write((int)out, buf, n) != n) {
            rc = -EIO;
            break;
        }
    sys_close((int)in);
    sys_close((int)out);
    return rc;
}

// Prints a mismatch of an expected result with the case's words.
inline bool expect_rc(const char *what, int m, long got, long want)
{
    if (got == want)
        return true;
    print(what);
    print(" in mode ");
    print(mode_name(m));
    print_num(": got", got);
    print_num("  want", want);
    return false;
}

} // namespace sup

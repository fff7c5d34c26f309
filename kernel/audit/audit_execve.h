// The exec-argument splitter of the EXECVE record: each argument of the
// new program as a quoted or hexadecimal field, a long one as numbered
// pieces spread over as many records as it needs.
//
// The splitter is written once over an I/O policy `Io` so that the kernel
// binds it to user memory and audit buffers and the host tests to fakes.
// `Io` provides:
//   long arg_strnlen(const char __user *p, long limit)   strnlen_user's answer
//   bool arg_read(char *dst, const char __user *p, size_t n)   whole copy or false
//   bool has_control(const char *s, size_t n)   the untrusted-text test
//   void log(const char *fmt, ...)   text into the current record
//   void log_hex(const char *s, size_t n), void log_quoted(const char *s, size_t n)
//   bool next_record()   end the record, start another of the same type
//   void inconsistent()   warn and kill the exec'ing task
//
// The arguments are read twice from the new program's memory when they are
// long.  Nothing stops another party from changing that memory between the
// reads, so a piece about to be written quoted is tested again: one that no
// longer passes means the memory is inconsistent, and the task is killed as
// for any other inconsistency.  A quoted piece therefore never carries a
// quote, a blank, a control byte or a byte above 0x7e.
#pragma once

#include <cstddef>

#ifndef __user
#define __user
#endif

// Text of one argument in one record, and the hex share of it.
constexpr size_t MAX_EXECVE_AUDIT_LEN = 7500;
// The longest argument exec accepts, terminator included.
constexpr long MAX_ARG_STRLEN_AUDIT = 131072;

namespace audit_execve {
inline size_t decimal_digits(int n)
{
    size_t d = 1;
    for (unsigned v = (unsigned)n; v >= 10; v /= 10)
        d++;
    return d;
}
} // namespace audit_execve

// Writes argument `arg_num` found at `p`; the bytes it spans with its
// terminator, or a value of 0 or less when the arguments stop here.
template <class Io>
long audit_log_single_execve_arg(Io &io, int arg_num, size_t *len_sent, const char __user *p, char *buf)
{
    // " a" N "=" and two quotes.
    const size_t overhead = audit_execve::decimal_digits(arg_num) + 5;
    long measured = io.arg_strnlen(p, MAX_ARG_STRLEN_AUDIT) - 1;
    if (measured < 0 || measured >= MAX_ARG_STRLEN_AUDIT) {
        io.inconsistent();
        return -1;
    }
    const size_t len = (size_t)measured;
    size_t piece_max = MAX_EXECVE_AUDIT_LEN;
    bool in_hex = false;

    // First pass: does any piece make the text untrusted?
    {
        size_t left = len;
        const char __user *q = p;
        do {
            size_t n = left > MAX_EXECVE_AUDIT_LEN ? MAX_EXECVE_AUDIT_LEN : left;
            if (!io.arg_read(buf, q, n)) {
                io.inconsistent();
                return -1;
            }
            buf[n] = '\0';
            if (io.has_control(buf, n)) {
                in_hex = true;
                piece_max = MAX_EXECVE_AUDIT_LEN / 2;
                break;
            }
            left -= n;
            q += n;
        } while (left > 0);
    }

    const bool too_long = len > piece_max;
    size_t left = len;
    for (int i = 0; left > 0; i++) {
        size_t n = left > piece_max ? piece_max : left;
        long room = (long)MAX_EXECVE_AUDIT_LEN - (long)overhead - (long)*len_sent - (long)(in_hex ? 2 * n : n);
        if (room < 0) {
            *len_sent = 0;
            if (!io.next_record())
                return 0;
        }
        if (i == 0 && too_long)
            io.log(" a%d_len=%zu", arg_num, in_hex ? 2 * len : len);
        // Short arguments are still in the buffer from the first pass.
        if (len >= piece_max) {
            if (!io.arg_read(buf, p, n)) {
                io.inconsistent();
                return -1;
            }
            buf[n] = '\0';
            if (!in_hex && io.has_control(buf, n)) {
                io.inconsistent();
                return -1;
            }
        }
        io.log(" a%d", arg_num);
        if (too_long)
            io.log("[%d]", i);
        io.log("=");
        if (in_hex)
            io.log_hex(buf, n);
        else
            io.log_quoted(buf, n);
        p += n;
        left -= n;
        *len_sent += overhead + (in_hex ? 2 * n : n);
    }
    return (long)len + 1;
}

// Every argument after "argc=N", read one after the other from `p`; `buf`
// holds MAX_EXECVE_AUDIT_LEN + 1 bytes.
template <class Io>
void audit_log_execve_args(Io &io, int argc, const char __user *p, char *buf)
{
    size_t len_sent = 0;
    for (int i = 0; i < argc; i++) {
        long len = audit_log_single_execve_arg(io, i, &len_sent, p, buf);
        if (len <= 0)
            break;
        p += len;
    }
}

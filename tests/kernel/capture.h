// Everything printed while a capture lives, whatever the level, for cases
// that check what the kernel said.
#pragma once

#include <tovix/console.h>
#include <tovix/ktest.h>
#include <tovix/string.h>

namespace ktest_util {

class capture {
public:
    capture() : level_(console_loglevel)
    {
        console_loglevel = 8;
        ktest_capture_begin();
    }
    ~capture() { finish(); }
    // The text so far, never null; the capture ends at the first call.
    const char *finish()
    {
        if (!done_) {
            text_ = ktest_capture_end();
            console_loglevel = level_;
            done_ = true;
        }
        return text_ ? text_ : "";
    }

private:
    int level_;
    bool done_ = false;
    const char *text_ = nullptr;
};

// A line printed in two parts (the second a continuation) is in log: the
// first part, then the second after it.  A message from another CPU or an
// interrupt may land between the parts, as it may on any console.
inline bool said_in_two_parts(const char *log, const char *first, const char *rest)
{
    const char *at = strstr(log, first);
    return at && strstr(at + strlen(first), rest);
}

} // namespace ktest_util

// Everything printed while a capture lives, whatever the level, for cases
// that check what the kernel said.
#pragma once

#include <tovix/console.h>
#include <tovix/ktest.h>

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

} // namespace ktest_util

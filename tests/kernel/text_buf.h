// A record buffer as a seq file's show would fill it, for tests that
// call a show routine directly.  The page comes from the allocator: two of
// them would not fit on a kernel stack.
#pragma once

#include <tovix/gfp.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>

struct text_buf {
    struct seq_file m;
    char *buf;

    text_buf()
    {
        memset(&m, 0, sizeof(m));
        buf = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL_CTX));
        m.buf = buf;
        m.size = buf ? 4096 : 0;
        m.user_ns = &init_user_ns;
    }
    ~text_buf() { free_page(reinterpret_cast<unsigned long>(buf)); }
    text_buf(const text_buf &) = delete;
    text_buf &operator=(const text_buf &) = delete;
    const char *str()
    {
        if (!buf)
            return "";
        buf[m.count < m.size ? m.count : m.size - 1] = '\0';
        return buf;
    }
};

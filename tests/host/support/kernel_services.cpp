// Stand-ins for the kernel services that portable library code calls, so
// the same sources run in an ordinary test program.  Allocation goes to the
// host heap (AddressSanitizer watches it); printk output is captured for the
// tests to inspect.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_support.h"

namespace {
std::string g_log;
bool g_slab_available = true;
int g_fail_allocs_after = -1;
}

std::string &host_printk_log() { return g_log; }

std::string host_printk_text()
{
    std::string out;
    for (size_t i = 0; i < g_log.size(); i++) {
        if (g_log[i] == '\001' && i + 1 < g_log.size())
            i++;
        else
            out += g_log[i];
    }
    return out;
}

bool host_printk_logged(const std::string &s) { return host_printk_text().find(s) != std::string::npos; }
void host_set_slab_available(bool on) { g_slab_available = on; }
void host_fail_allocs_after(int n) { g_fail_allocs_after = n; }

extern "C" {

int vprintk(const char *fmt, va_list args)
{
    char buf[2048];
    int n = std::vsnprintf(buf, sizeof(buf), fmt, args);
    g_log += buf;
    return n;
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

int printk_deferred(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

void early_printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintk(fmt, ap);
    va_end(ap);
}

void not_built_report(const char *what)
{
    g_log += "not built: ";
    g_log += what;
    g_log += "\n";
}

void not_built_halt(const char *what)
{
    std::fprintf(stderr, "not built (halt): %s\n", what);
    std::abort();
}

void *__kmalloc(size_t size, unsigned int flags)
{
    if (!g_slab_available)
        return nullptr;
    if (g_fail_allocs_after == 0)
        return nullptr;
    if (g_fail_allocs_after > 0)
        --g_fail_allocs_after;
    void *p = std::malloc(size ? size : 1);
    if (p && (flags & 0x8000u))
        std::memset(p, 0, size);
    return p;
}

void kfree(const void *p) { std::free(const_cast<void *>(p)); }

void *krealloc(const void *p, size_t n, unsigned int)
{
    if (!g_slab_available)
        return nullptr;
    return std::realloc(const_cast<void *>(p), n ? n : 1);
}

bool slab_is_available(void) { return g_slab_available; }

} // extern "C"

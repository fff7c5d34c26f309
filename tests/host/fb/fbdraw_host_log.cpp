// Stand-ins for the kernel log the drawing code writes to, keeping every
// message so a test can check what was said.  (The library's own panic
// and log paths would bring half the kernel into the test program.)
#include <cstdarg>
#include <cstdio>
#include <string>

#include "fbdraw_host_log.h"

std::string fbdraw_host_log;

extern "C" int printk(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fbdraw_host_log += buf;
    return n;
}

extern "C" void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fbdraw_host_log += "WARNING: ";
    fbdraw_host_log += buf;
    (void)file;
    (void)line;
}

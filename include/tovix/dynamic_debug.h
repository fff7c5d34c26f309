// Debug messages switched on and off at run time.  Every pr_debug,
// dev_dbg and netdev_dbg site owns a descriptor in the "__verbose" section
// saying where it is (module, function, file, line, format) and which
// flags are set; the site prints only while its 'p' flag is set.  A site
// whose flag is clear costs one load, a test and a branch: the flags word
// is read without a lock, so a change takes effect from the next message.
//
// The descriptors of the image are grouped by module name into tables at
// start-up, those of a module when it loads.  Queries ("module kobject +p",
// "file dd.cpp line 100-200 =pfl") change the flags of every descriptor they
// match; they come from the control file (debugfs dynamic_debug/control),
// the "ddebug_query=" and "dyndbg" boot options and a module's "dyndbg"
// parameter.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

struct device;
struct net_device;

// Descriptor flags; the control file shows them as the letters p m f l t.
enum : unsigned int {
    _DPRINTK_FLAGS_NONE = 0,
    _DPRINTK_FLAGS_PRINT = 1u << 0,         // 'p': print the message
    _DPRINTK_FLAGS_INCL_MODNAME = 1u << 1,  // 'm': prefix the module name
    _DPRINTK_FLAGS_INCL_FUNCNAME = 1u << 2, // 'f': prefix the function name
    _DPRINTK_FLAGS_INCL_LINENO = 1u << 3,   // 'l': prefix the line number
    _DPRINTK_FLAGS_INCL_TID = 1u << 4,      // 't': prefix the thread, or "<intr> "
    _DPRINTK_FLAGS_DEFAULT = 0,
};

// One per message site; modules carry arrays of them in their "__verbose"
// section, so the layout is part of the module interface.
struct _ddebug {
    const char *modname;
    const char *function;
    const char *filename;
    const char *format;
    unsigned int lineno : 18;
    unsigned int flags : 8;
} __aligned(8);

#if !defined(__x86_64__)
static_assert(sizeof(_ddebug) == 24, "a module's __verbose entries are 24 bytes");
static_assert(__builtin_offsetof(_ddebug, format) == 12);
#endif

extern "C" {

// The image's descriptors (linker script).
extern struct _ddebug __start___verbose[];
extern struct _ddebug __stop___verbose[];

// Print one enabled site's message with the prefix its flags ask for.
__printf(2, 3) __cold int __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...);
__printf(3, 4) __cold int __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev,
                                            const char *fmt, ...);
__printf(3, 4) __cold int __dynamic_netdev_dbg(struct _ddebug *descriptor, const struct net_device *dev,
                                               const char *fmt, ...);

// A table of n descriptors under the module name (copied); 0 or -ENOMEM.
int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *name);
// Drops every table of that module name; 0, or -ENOENT when there was none.
int ddebug_remove_module(const char *mod_name);
// Runs the queries of a text, limited to one module when modname is given;
// the text is cut up in place.  The number of descriptors matched, or the
// last failing query's error.
int ddebug_exec_queries(char *query, const char *modname);
// Module loading's handler for parameters it does not know: takes
// "dyndbg" (its value, or "+p" without one) as queries for that module
// and answers 0; any other name is -ENOENT.
int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module);

} // extern "C"

// The module a site belongs to: a module's own name, or for built-in code
// the name of the file being compiled without directory and suffix.
#if defined(MODULE) && defined(KBUILD_MODNAME)
#define DDEBUG_MODNAME KBUILD_MODNAME
#else
namespace ddebug_detail {
template <size_t N> struct modname {
    char s[N];
};
// "/src/lib/kobject.cpp" -> "kobject", at compile time.
template <size_t N> constexpr modname<N> modname_of(const char (&path)[N])
{
    modname<N> m{};
    size_t start = 0, end = N - 1;
    for (size_t i = 0; i + 1 < N; i++)
        if (path[i] == '/')
            start = i + 1;
    for (size_t i = N - 1; i > start; i--)
        if (path[i - 1] == '.') {
            end = i - 1;
            break;
        }
    for (size_t i = start; i < end; i++)
        m.s[i - start] = path[i];
    return m;
}
} // namespace ddebug_detail
namespace {
// One copy per file compiled, whichever header holds the site.
constexpr auto ddebug_this_modname = ddebug_detail::modname_of(__BASE_FILE__);
} // namespace
#define DDEBUG_MODNAME (ddebug_this_modname.s)
#endif

#define DEFINE_DYNAMIC_DEBUG_METADATA(name, fmt)                                                    \
    static struct _ddebug name __section("__verbose") __aligned(8) = {                             \
        .modname = DDEBUG_MODNAME,                                                                  \
        .function = __func__,                                                                       \
        .filename = __FILE__,                                                                       \
        .format = (fmt),                                                                            \
        .lineno = __LINE__,                                                                         \
        .flags = _DPRINTK_FLAGS_DEFAULT,                                                            \
    }

#define DYNAMIC_DEBUG_BRANCH(descriptor) unlikely((descriptor).flags & _DPRINTK_FLAGS_PRINT)

#define dynamic_pr_debug(fmt, ...)                                                                  \
    do {                                                                                            \
        DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, fmt);                                          \
        if (DYNAMIC_DEBUG_BRANCH(__ddebug_site))                                                    \
            __dynamic_pr_debug(&__ddebug_site, fmt, ##__VA_ARGS__);                                 \
    } while (0)

#define dynamic_dev_dbg(dev, fmt, ...)                                                              \
    do {                                                                                            \
        DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, fmt);                                          \
        if (DYNAMIC_DEBUG_BRANCH(__ddebug_site))                                                    \
            __dynamic_dev_dbg(&__ddebug_site, dev, fmt, ##__VA_ARGS__);                             \
    } while (0)

#define dynamic_netdev_dbg(dev, fmt, ...)                                                           \
    do {                                                                                            \
        DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, fmt);                                          \
        if (DYNAMIC_DEBUG_BRANCH(__ddebug_site))                                                    \
            __dynamic_netdev_dbg(&__ddebug_site, dev, fmt, ##__VA_ARGS__);                          \
    } while (0)

// Private to lib/dynamic_debug*.cpp: the descriptor tables both the query
// engine and the control file walk.
#pragma once

#include <tovix/dynamic_debug.h>
#include <tovix/list.h>
#include <tovix/mutex.h>

// One module's contiguous run of descriptors.
struct ddebug_table {
    struct list_head link; // in ddebug_tables
    const char *mod_name;  // own copy
    unsigned int num_ddebugs;
    struct _ddebug *ddebugs;
};

// Flag letters in table order, and room for all of them plus a NUL.
struct ddebug_flag_letter {
    unsigned int flag;
    char letter;
};
constexpr unsigned int DDEBUG_FLAG_LETTERS = 6;
extern const ddebug_flag_letter ddebug_opt_array[DDEBUG_FLAG_LETTERS];
constexpr size_t DDEBUG_FLAGS_BUF = DDEBUG_FLAG_LETTERS;

extern "C" {
// Guards the table list, every query and each read call of the control file.
extern struct mutex ddebug_lock;
extern struct list_head ddebug_tables;
// dynamic_debug.verbose: log the engine's own steps.
extern int ddebug_verbose;
}

// The letters of the flags set in `flags`, or "_" for none, into buf.
char *ddebug_describe_flags(unsigned int flags, char *buf, size_t size);
// A recorded file name without the build tree's directory in front.
const char *ddebug_trim_prefix(const char *path);

#define ddebug_vpr_info(fmt, ...)                                                    \
    do {                                                                             \
        if (ddebug_verbose)                                                          \
            pr_info("dynamic_debug:%s: " fmt, __func__, ##__VA_ARGS__);              \
    } while (0)

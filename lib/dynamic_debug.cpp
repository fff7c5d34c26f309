// Dynamic debug: the per-module descriptor tables and the query language
// that changes their flags.  A query is pairs of "keyword value" and a
// flags word ("module kobject func kobj* +pf"); a text holds queries
// separated by ';' or newlines.  Everything here runs under ddebug_lock
// in process context; message sites never take it (they read their own
// flags word), so a flag change is seen by the next message.  Printing,
// the control file and start-up live in dynamic_debug_control.cpp.
#define MODULE_PARAM_PREFIX "dynamic_debug."

#include <tovix/ctype.h>
#include <tovix/dynamic_debug.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/kstrtox.h>
#include <tovix/moduleparam.h>
#include <tovix/parser.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/string_helpers.h>

#include "dynamic_debug_internal.h"

extern "C" {
DEFINE_MUTEX(ddebug_lock);
LIST_HEAD(ddebug_tables);
int ddebug_verbose;
}
module_param_named(verbose, ddebug_verbose, int, 0644);

constinit const ddebug_flag_letter ddebug_opt_array[DDEBUG_FLAG_LETTERS] = {
    {_DPRINTK_FLAGS_PRINT, 'p'},        {_DPRINTK_FLAGS_INCL_MODNAME, 'm'},
    {_DPRINTK_FLAGS_INCL_FUNCNAME, 'f'}, {_DPRINTK_FLAGS_INCL_LINENO, 'l'},
    {_DPRINTK_FLAGS_INCL_TID, 't'},      {_DPRINTK_FLAGS_NONE, '_'},
};

char *ddebug_describe_flags(unsigned int flags, char *buf, size_t size)
{
    size_t n = 0;
    for (const ddebug_flag_letter &o : ddebug_opt_array)
        if ((flags & o.flag) && n + 1 < size)
            buf[n++] = o.letter;
    if (n == 0 && size > 1)
        buf[n++] = '_';
    buf[n] = '\0';
    return buf;
}

const char *ddebug_trim_prefix(const char *path)
{
    // This file's own recorded name tells how much of every name is the
    // build tree's directory.
    static constexpr char own[] = __FILE__;
    static constexpr char rel[] = "lib/dynamic_debug.cpp";
    constexpr size_t skip = sizeof(own) >= sizeof(rel) ? sizeof(own) - sizeof(rel) : 0;
    return strncmp(path, own, skip) == 0 ? path + skip : path;
}

namespace {

constexpr int MAXWORDS = 9;

struct ddebug_query {
    const char *filename;
    const char *module;
    const char *function;
    const char *format;
    unsigned int first_lineno, last_lineno; // 0: no bound
};

void vpr_info_dq(const ddebug_query *q, const char *msg)
{
    if (!ddebug_verbose)
        return;
    // A format's trailing newlines would break the log line.
    int fmtlen = q->format ? (int)strlen(q->format) : 0;
    while (fmtlen && q->format[fmtlen - 1] == '\n')
        fmtlen--;
    pr_info("dynamic_debug:%s: %s: func=\"%s\" file=\"%s\" module=\"%s\" format=\"%.*s\" lineno=%u-%u\n",
            __func__, msg, q->function ? q->function : "", q->filename ? q->filename : "",
            q->module ? q->module : "", fmtlen, q->format ? q->format : "", q->first_lineno,
            q->last_lineno);
}

bool file_matches(const char *pattern, const char *filename)
{
    const char *slash = strrchr(filename, '/');
    const char *last = slash ? slash + 1 : filename;
    return match_wildcard(pattern, filename) || match_wildcard(pattern, last) ||
           match_wildcard(pattern, ddebug_trim_prefix(filename));
}

bool descriptor_matches(const ddebug_query *q, const _ddebug *dp)
{
    if (q->filename && !file_matches(q->filename, dp->filename))
        return false;
    if (q->function && !match_wildcard(q->function, dp->function))
        return false;
    if (q->format && !strstr(dp->format, q->format))
        return false;
    if (q->first_lineno && dp->lineno < q->first_lineno)
        return false;
    if (q->last_lineno && dp->lineno > q->last_lineno)
        return false;
    return true;
}

// New flags of every match: (old AND mask) OR flags.  The number matched.
int ddebug_change(const ddebug_query *q, unsigned int flags, unsigned int mask)
{
    int nfound = 0;
    struct ddebug_table *dt;
    mutex_lock(&ddebug_lock);
    list_for_each_entry(dt, &ddebug_tables, link) {
        if (q->module && !match_wildcard(q->module, dt->mod_name))
            continue;
        for (unsigned int i = 0; i < dt->num_ddebugs; i++) {
            struct _ddebug *dp = &dt->ddebugs[i];
            if (!descriptor_matches(q, dp))
                continue;
            nfound++;
            unsigned int newflags = (dp->flags & mask) | flags;
            if (newflags == dp->flags)
                continue;
            dp->flags = newflags & 0xff;
            char fb[DDEBUG_FLAGS_BUF];
            ddebug_vpr_info("changed %s:%d [%s]%s =%s\n", ddebug_trim_prefix(dp->filename), (int)dp->lineno,
                            dt->mod_name, dp->function, ddebug_describe_flags(dp->flags, fb, sizeof(fb)));
        }
    }
    mutex_unlock(&ddebug_lock);
    if (!nfound)
        ddebug_vpr_info("no matches for query\n");
    return nfound;
}

// Cuts the query into words in place: white space separates them, quotes
// (double or single) hold a word with spaces, '#' starts a comment.  The
// word count, or -EINVAL.
int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
    int nwords = 0;
    for (;;) {
        buf = skip_spaces(buf);
        if (!*buf || *buf == '#')
            break;
        char *end;
        if (*buf == '"' || *buf == '\'') {
            char quote = *buf++;
            end = strchr(buf, quote);
            if (!end) {
                pr_err("unclosed quote: %s\n", buf);
                return -EINVAL;
            }
        } else {
            for (end = buf; *end && !isspace(*end); end++)
                ;
        }
        if (nwords == maxwords) {
            pr_err("too many words, legal max <=%d\n", maxwords);
            return -EINVAL;
        }
        words[nwords++] = buf;
        if (!*end)
            break;
        *end = '\0';
        buf = end + 1;
    }
    return nwords;
}

// "+flags", "-flags" or "=flags": the bits to OR in and the mask the old
// flags keep.
int ddebug_parse_flags(const char *word, unsigned int *flagsp, unsigned int *maskp)
{
    char op = *word;
    if (op != '+' && op != '-' && op != '=') {
        pr_err("bad flag-op %c, at start of %s\n", op, word);
        return -EINVAL;
    }
    unsigned int flags = 0;
    for (const char *s = word + 1; *s; s++) {
        const ddebug_flag_letter *o = nullptr;
        for (const ddebug_flag_letter &cand : ddebug_opt_array)
            if (cand.letter == *s)
                o = &cand;
        if (!o) {
            pr_err("unknown flag '%c' in \"%s\"\n", *s, word);
            return -EINVAL;
        }
        flags |= o->flag;
    }
    switch (op) {
    case '=':
        *maskp = 0;
        *flagsp = flags;
        break;
    case '+':
        *maskp = ~0u;
        *flagsp = flags;
        break;
    default:
        *maskp = ~flags;
        *flagsp = 0;
        break;
    }
    return 0;
}

int check_set(const char **dest, const char *src, const char *name)
{
    if (*dest) {
        pr_err("match-spec:%s val:%s overridden by %s\n", name, *dest, src);
        return -EINVAL;
    }
    *dest = src;
    return 0;
}

// An empty side of a range is no bound.
int parse_lineno(const char *s, unsigned int *val)
{
    if (!*s) {
        *val = 0;
        return 0;
    }
    if (kstrtouint(s, 10, val) < 0) {
        pr_err("bad line-number: %s\n", s);
        return -EINVAL;
    }
    return 0;
}

// "line N", "line N-M", "line N-" or "line -M".
int parse_line_range(char *value, ddebug_query *q)
{
    char *last = strchr(value, '-');
    if (last)
        *last++ = '\0';
    if (parse_lineno(value, &q->first_lineno) < 0)
        return -EINVAL;
    if (!last) {
        q->last_lineno = q->first_lineno;
        return 0;
    }
    if (parse_lineno(last, &q->last_lineno) < 0)
        return -EINVAL;
    if (q->last_lineno && q->last_lineno < q->first_lineno) {
        pr_err("last-line:%d < 1st-line:%d\n", (int)q->last_lineno, (int)q->first_lineno);
        return -EINVAL;
    }
    return 0;
}

int ddebug_parse_query(char *words[], int nwords, ddebug_query *q, const char *modname)
{
    if (nwords % 2 != 0) {
        pr_err("expecting pairs of match-spec <value>\n");
        return -EINVAL;
    }
    *q = ddebug_query{};
    q->module = modname;
    bool line_seen = false;
    for (int i = 0; i < nwords; i += 2) {
        const char *key = words[i];
        char *val = words[i + 1];
        int rc;
        if (strcmp(key, "func") == 0) {
            rc = check_set(&q->function, val, "func");
        } else if (strcmp(key, "file") == 0) {
            rc = check_set(&q->filename, val, "file");
        } else if (strcmp(key, "module") == 0) {
            rc = check_set(&q->module, val, "module");
        } else if (strcmp(key, "format") == 0) {
            string_unescape(val, val, strlen(val) + 1, UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_SPECIAL);
            rc = check_set(&q->format, val, "format");
        } else if (strcmp(key, "line") == 0) {
            if (line_seen) {
                pr_err("match-spec: line used 2x\n");
                return -EINVAL;
            }
            line_seen = true;
            rc = parse_line_range(val, q);
        } else {
            pr_err("unknown keyword \"%s\"\n", key);
            return -EINVAL;
        }
        if (rc)
            return rc;
    }
    vpr_info_dq(q, "parsed");
    return 0;
}

// One query: the number of descriptors it matched, or -EINVAL.
int ddebug_exec_query(char *query_string, const char *modname)
{
    char *words[MAXWORDS];
    int nwords = ddebug_tokenize(query_string, words, MAXWORDS);
    if (nwords <= 0) {
        pr_err("tokenize failed\n");
        return -EINVAL;
    }
    unsigned int flags, mask;
    if (ddebug_parse_flags(words[nwords - 1], &flags, &mask)) {
        pr_err("flags parse failed\n");
        return -EINVAL;
    }
    ddebug_query q;
    if (ddebug_parse_query(words, nwords - 1, &q, modname)) {
        pr_err("query parse failed\n");
        return -EINVAL;
    }
    int nfound = ddebug_change(&q, flags, mask);
    vpr_info_dq(&q, nfound ? "applied" : "no-match");
    return nfound;
}

} // namespace

extern "C" {

int ddebug_exec_queries(char *query, const char *modname)
{
    int i = 0, errs = 0, exitcode = 0, nfound = 0;
    while (query) {
        char *split = strpbrk(query, ";\n");
        if (split)
            *split++ = '\0';
        query = skip_spaces(query);
        if (*query && *query != '#') {
            ddebug_vpr_info("query %d: \"%s\"\n", i, query);
            int rc = ddebug_exec_query(query, modname);
            if (rc < 0) {
                errs++;
                exitcode = rc;
            } else {
                nfound += rc;
            }
            i++;
        }
        query = split;
    }
    ddebug_vpr_info("processed %d queries, with %d matches, %d errs\n", i, nfound, errs);
    return exitcode ? exitcode : nfound;
}
EXPORT_SYMBOL(ddebug_exec_queries);

int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *name)
{
    auto *dt = static_cast<ddebug_table *>(kzalloc(sizeof(ddebug_table), GFP_KERNEL_CTX));
    if (!dt)
        return -ENOMEM;
    dt->mod_name = kstrdup(name, GFP_KERNEL_CTX);
    if (!dt->mod_name) {
        kfree(dt);
        return -ENOMEM;
    }
    dt->num_ddebugs = n;
    dt->ddebugs = tab;
    mutex_lock(&ddebug_lock);
    list_add_tail(&dt->link, &ddebug_tables);
    mutex_unlock(&ddebug_lock);
    ddebug_vpr_info("%u debug prints in module %s\n", n, dt->mod_name);
    return 0;
}
EXPORT_SYMBOL(ddebug_add_module);

int ddebug_remove_module(const char *mod_name)
{
    int ret = -ENOENT;
    struct ddebug_table *dt, *next;
    mutex_lock(&ddebug_lock);
    list_for_each_entry_safe(dt, next, &ddebug_tables, link) {
        if (strcmp(dt->mod_name, mod_name) != 0)
            continue;
        list_del(&dt->link);
        kfree(dt->mod_name);
        kfree(dt);
        ret = 0;
    }
    mutex_unlock(&ddebug_lock);
    return ret;
}
EXPORT_SYMBOL(ddebug_remove_module);

int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module)
{
    if (strcmp(param, "dyndbg") != 0)
        return -ENOENT;
    char all[] = "+p";
    ddebug_exec_queries(val ? val : all, module);
    return 0;
}
EXPORT_SYMBOL(ddebug_dyndbg_module_param_cb);

} // extern "C"

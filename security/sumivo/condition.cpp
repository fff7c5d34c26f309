// Sumivo conditions: the tests that may end any ACL line, parsed once
// into one compact shared record and evaluated at every match.
//
// A record is one allocation: the header, then the elements, the number
// unions, the name unions, the argument tests and the environment tests,
// each array aligned for its type.  Parsing walks the text twice, first
// counting, then filling a record of exactly the counted size; both
// passes cut the element they look at in place and restore it before the
// next one, so the second pass sees the text the first one saw.
// Equal records are shared (sumivo_condition_list, under
// sumivo_policy_lock), which is why every byte after the header,
// padding included, is zero before it is filled.
#include "policy.h"

#ifndef TOVIX_HOST
#include "domain.h"
#endif
#include "util.h"

#include <tovix/errno.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#ifndef TOVIX_HOST
#include <tovix/binfmts.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/stat.h>
#endif

const char *const sumivo_condition_keyword[SUMIVO_MAX_CONDITION_KEYWORD] = {
    "task.uid",          "task.euid",         "task.suid",          "task.fsuid",
    "task.gid",          "task.egid",         "task.sgid",          "task.fsgid",
    "task.pid",          "task.ppid",         "exec.argc",          "exec.envc",
    "socket",            "symlink",           "file",               "block",
    "directory",         "char",              "fifo",               "setuid",
    "setgid",            "sticky",            "owner_read",         "owner_write",
    "owner_execute",     "group_read",        "group_write",        "group_execute",
    "others_read",       "others_write",      "others_execute",     "exec.realpath",
    "symlink.target",    "path1.uid",         "path1.gid",          "path1.ino",
    "path1.major",       "path1.minor",       "path1.perm",         "path1.type",
    "path1.dev_major",   "path1.dev_minor",   "path2.uid",          "path2.gid",
    "path2.ino",         "path2.major",       "path2.minor",        "path2.perm",
    "path2.type",        "path2.dev_major",   "path2.dev_minor",    "path1.parent.uid",
    "path1.parent.gid",  "path1.parent.ino",  "path1.parent.perm",  "path2.parent.uid",
    "path2.parent.gid",  "path2.parent.ino",  "path2.parent.perm",
};

namespace {

constexpr size_t align_up(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

// Lays the arrays out after the header of `base` (which may be null when
// only the size is wanted) and returns the size of the whole record.
size_t cond_layout(const struct sumivo_condition *counts, char *base, struct sumivo_cond_arrays *at)
{
    size_t off = sizeof(struct sumivo_condition);
    const size_t cond_off = off;
    off += counts->condc * sizeof(struct sumivo_condition_element);
    off = align_up(off, alignof(struct sumivo_number_union));
    const size_t numbers_off = off;
    off += counts->numbers_count * sizeof(struct sumivo_number_union);
    off = align_up(off, alignof(struct sumivo_name_union));
    const size_t names_off = off;
    off += counts->names_count * sizeof(struct sumivo_name_union);
    off = align_up(off, alignof(struct sumivo_argv));
    const size_t argv_off = off;
    off += counts->argc * sizeof(struct sumivo_argv);
    off = align_up(off, alignof(struct sumivo_envp));
    const size_t envp_off = off;
    off += counts->envc * sizeof(struct sumivo_envp);
    if (base && at) {
        at->condp = reinterpret_cast<struct sumivo_condition_element *>(base + cond_off);
        at->numbers = reinterpret_cast<struct sumivo_number_union *>(base + numbers_off);
        at->names = reinterpret_cast<struct sumivo_name_union *>(base + names_off);
        at->argv = reinterpret_cast<struct sumivo_argv *>(base + argv_off);
        at->envp = reinterpret_cast<struct sumivo_envp *>(base + envp_off);
    }
    return off;
}

u8 condition_type(const char *word)
{
    u8 i;
    for (i = 0; i < SUMIVO_MAX_CONDITION_KEYWORD; i++)
        if (!strcmp(word, sumivo_condition_keyword[i]))
            break;
    return i;
}

// Parsing state of one pass: with `entry` null the pass only counts;
// otherwise `at` holds the next free slot of every array.
struct cond_builder {
    struct sumivo_condition *entry;
    struct sumivo_cond_arrays at;
    u16 condc, numbers_count, names_count, argc, envc;
    u8 grant_log;
};

// The shared name of a word between double quotes ("" is the empty
// word), or NULL.
const struct sumivo_path_info *get_dqword(char *text)
{
    const size_t len = strlen(text);
    if (len < 2 || text[0] != '"' || text[len - 1] != '"')
        return nullptr;
    text[len - 1] = '\0';
    const char *word = text + 1;
    const struct sumivo_path_info *name = nullptr;
    if (!*word || sumivo_correct_word(word))
        name = sumivo_get_name(word);
    text[len - 1] = '"';
    return name;
}

// A number union of one word into a zeroed slot (so equal conditions stay
// byte-identical whatever the parser left in padding).
bool parse_number(struct sumivo_acl_param *param, char *word, struct sumivo_number_union *out)
{
    struct sumivo_number_union tmp;
    memset(&tmp, 0, sizeof(tmp));
    param->data = word;
    if (!sumivo_parse_number_union(param, &tmp))
        return false;
    memset(out, 0, sizeof(*out));
    out->values[0] = tmp.values[0];
    out->values[1] = tmp.values[1];
    out->group = tmp.group;
    out->value_type[0] = tmp.value_type[0];
    out->value_type[1] = tmp.value_type[1];
    return true;
}

// The right side of "exec.realpath" and "symlink.target": "@group" or a
// quoted word.
bool parse_name_right(struct sumivo_acl_param *param, char *word, struct sumivo_name_union *out)
{
    if (word[0] == '@') {
        param->data = word;
        return sumivo_parse_name_union(param, out);
    }
    out->filename = get_dqword(word);
    return out->filename != nullptr;
}

// After "exec.argv[": a decimal index, "]" and nothing else.
bool parse_argv(char *index_text, char *right, struct sumivo_argv *argv)
{
    unsigned long index;
    char *p = index_text;
    if (sumivo_parse_ulong(&index, &p) != SUMIVO_VALUE_TYPE_DECIMAL || *p++ != ']' || *p)
        return false;
    argv->index = index;
    argv->value = get_dqword(right);
    return argv->value != nullptr;
}

// After "exec.envp[\"": a word, "\"]"; the right side "NULL" or a quoted
// word.  The name is stored before the value is parsed so that a failure
// leaves nothing the record's release would miss.
bool parse_envp(char *name_text, char *right, struct sumivo_envp *envp)
{
    const size_t len = strlen(name_text);
    if (len < 3 || name_text[len - 2] != '"' || name_text[len - 1] != ']')
        return false;
    name_text[len - 2] = '\0';
    if (sumivo_correct_word(name_text))
        envp->name = sumivo_get_name(name_text);
    name_text[len - 2] = '"';
    if (!envp->name)
        return false;
    if (!strcmp(right, "NULL")) {
        envp->value = nullptr;
        return true;
    }
    envp->value = get_dqword(right);
    return envp->value != nullptr;
}

// One element "left=right" or "left!=right" (the operator already cut).
bool parse_element(struct cond_builder *b, struct sumivo_acl_param *param, char *left, char *right, bool is_not)
{
    const bool fill = b->entry != nullptr;
    if (!strcmp(left, "grant_log")) {
        if (is_not || b->grant_log != SUMIVO_GRANTLOG_AUTO)
            return false;
        if (!strcmp(right, "yes"))
            b->grant_log = SUMIVO_GRANTLOG_YES;
        else if (!strcmp(right, "no"))
            b->grant_log = SUMIVO_GRANTLOG_NO;
        else
            return false;
        return true;
    }
    struct sumivo_condition_element el = {0, 255, !is_not};
    if (!strncmp(left, "exec.argv[", 10)) {
        b->argc++;
        b->condc++;
        if (fill) {
            struct sumivo_argv *argv = b->at.argv++;
            argv->is_not = is_not;
            if (!parse_argv(left + 10, right, argv))
                return false;
            el.left = SUMIVO_ARGV_ENTRY;
            *b->at.condp++ = el;
        }
        return true;
    }
    if (!strncmp(left, "exec.envp[\"", 11)) {
        b->envc++;
        b->condc++;
        if (fill) {
            struct sumivo_envp *envp = b->at.envp++;
            envp->is_not = is_not;
            if (!parse_envp(left + 11, right, envp))
                return false;
            el.left = SUMIVO_ENVP_ENTRY;
            *b->at.condp++ = el;
        }
        return true;
    }
    u8 l = condition_type(left);
    if (l == SUMIVO_MAX_CONDITION_KEYWORD) {
        if (*left == '@')
            return false;
        b->numbers_count++;
        if (fill && !parse_number(param, left, b->at.numbers++))
            return false;
        l = SUMIVO_NUMBER_UNION;
    }
    b->condc++;
    u8 r;
    if (l == SUMIVO_EXEC_REALPATH || l == SUMIVO_SYMLINK_TARGET) {
        b->names_count++;
        if (fill && !parse_name_right(param, right, b->at.names++))
            return false;
        r = SUMIVO_NAME_UNION;
    } else {
        r = condition_type(right);
        if (r == SUMIVO_MAX_CONDITION_KEYWORD) {
            b->numbers_count++;
            if (fill && !parse_number(param, right, b->at.numbers++))
                return false;
            r = SUMIVO_NUMBER_UNION;
        }
    }
    if (fill) {
        el.left = l;
        el.right = r;
        *b->at.condp++ = el;
    }
    return true;
}

// Every blank-separated element of text; each is cut and restored.
bool parse_elements(struct cond_builder *b, struct sumivo_acl_param *param, char *text)
{
    char *pos = text;
    while (*pos) {
        char *word = pos;
        char *blank = strchr(pos, ' ');
        if (blank) {
            *blank = '\0';
            pos = blank + 1;
        } else {
            pos = word + strlen(word);
        }
        char *eq = strchr(word, '=');
        bool ok = false;
        if (eq && eq != word && eq[1] != '=') {
            const bool is_not = eq[-1] == '!';
            char *cut = is_not ? eq - 1 : eq;
            const char saved = *cut;
            *cut = '\0';
            ok = parse_element(b, param, word, eq + 1, is_not);
            *cut = saved;
        }
        if (blank)
            *blank = ' ';
        if (!ok)
            return false;
    }
    return true;
}

bool is_transit_word(const char *word)
{
    static const char *const keywords[] = {"keep", "initialize", "reset", "child", "parent"};
    for (const char *k : keywords)
        if (!strcmp(word, k))
            return true;
    return sumivo_correct_path(word);
}

// The optional transition target; returns where the elements start, or
// NULL when a target was given but could not be made.
char *get_transit(struct sumivo_acl_param *param, struct sumivo_condition *e)
{
    char *pos = param->data;
    if (*pos == '<') {
        e->transit = sumivo_get_domainname(param);
        return e->transit ? param->data : nullptr;
    }
    char *blank = strchr(pos, ' ');
    if (blank)
        *blank = '\0';
    const bool is_target = is_transit_word(pos);
    if (is_target)
        e->transit = sumivo_get_name(pos);
    if (blank)
        *blank = ' ';
    if (!is_target)
        return pos;
    if (!e->transit)
        return nullptr;
    return blank ? blank + 1 : pos + strlen(pos);
}

bool same_condition(const struct sumivo_condition *a, const struct sumivo_condition *b)
{
    return a->size == b->size && a->condc == b->condc && a->numbers_count == b->numbers_count &&
           a->names_count == b->names_count && a->argc == b->argc && a->envc == b->envc &&
           a->grant_log == b->grant_log && a->transit == b->transit &&
           !memcmp(a + 1, b + 1, a->size - sizeof(*a));
}

} // namespace

void sumivo_condition_arrays(const struct sumivo_condition *cond, struct sumivo_cond_arrays *at)
{
    cond_layout(cond, reinterpret_cast<char *>(const_cast<struct sumivo_condition *>(cond)), at);
}

struct sumivo_condition *sumivo_commit_condition(struct sumivo_condition *entry)
{
    if (!entry)
        return nullptr;
    struct sumivo_condition *result = nullptr;
    bool share = false;
    if (mutex_lock_interruptible(&sumivo_policy_lock)) {
        share = true; // nothing to share with: entry goes
    } else {
        struct sumivo_condition *ptr;
        list_for_each_entry(ptr, &sumivo_condition_list, head.list) {
            if (atomic_read(&ptr->head.users) == -1 || !same_condition(ptr, entry))
                continue;
            atomic_inc(&ptr->head.users);
            result = ptr;
            share = true;
            break;
        }
        if (!share) {
            if (sumivo_memory_ok(entry)) {
                atomic_set(&entry->head.users, 1);
                list_add_rcu(&entry->head.list, &sumivo_condition_list);
                result = entry;
            } else {
                share = true;
            }
        }
        mutex_unlock(&sumivo_policy_lock);
    }
    if (share) {
        sumivo_del_condition(entry);
        kfree(entry);
    }
    return result;
}

struct sumivo_condition *sumivo_get_condition(struct sumivo_acl_param *param)
{
    struct sumivo_condition e = {};
    char *start = get_transit(param, &e);
    if (!start)
        return nullptr;
    struct cond_builder count = {};
    if (!parse_elements(&count, param, start)) {
        sumivo_put_name(e.transit);
        return nullptr;
    }
    e.condc = count.condc;
    e.numbers_count = count.numbers_count;
    e.names_count = count.names_count;
    e.argc = count.argc;
    e.envc = count.envc;
    e.grant_log = count.grant_log;
    const size_t size = cond_layout(&e, nullptr, nullptr);
    auto *entry = static_cast<struct sumivo_condition *>(kzalloc(size, GFP_NOFS_CTX));
    if (!entry) {
        sumivo_put_name(e.transit);
        return nullptr;
    }
    *entry = e;
    entry->size = size;
    struct cond_builder fill = {};
    fill.entry = entry;
    sumivo_condition_arrays(entry, &fill.at);
    const bool ok = parse_elements(&fill, param, start) && fill.condc == e.condc &&
                    fill.numbers_count == e.numbers_count && fill.names_count == e.names_count &&
                    fill.argc == e.argc && fill.envc == e.envc && fill.grant_log == e.grant_log;
    if (!ok) {
        sumivo_del_condition(entry);
        kfree(entry);
        return nullptr;
    }
    return sumivo_commit_condition(entry);
}

void sumivo_del_condition(struct sumivo_condition *cond)
{
    struct sumivo_cond_arrays at;
    sumivo_condition_arrays(cond, &at);
    for (u16 i = 0; i < cond->numbers_count; i++)
        sumivo_put_number_union(&at.numbers[i]);
    for (u16 i = 0; i < cond->names_count; i++)
        sumivo_put_name_union(&at.names[i]);
    for (u16 i = 0; i < cond->argc; i++)
        sumivo_put_name(at.argv[i].value);
    for (u16 i = 0; i < cond->envc; i++) {
        sumivo_put_name(at.envp[i].name);
        sumivo_put_name(at.envp[i].value);
    }
    // The target is a shared name too: without this its count never
    // reaches 0 and the name outlives every entry that used it.
    sumivo_put_name(cond->transit);
    cond->transit = nullptr;
}

// Evaluation looks at the running task, its files and the program being
// executed: kernel only (the host tests build the parser above).
#ifndef TOVIX_HOST

void sumivo_get_attributes(struct sumivo_obj_info *obj)
{
    for (u8 i = 0; i < SUMIVO_MAX_PATH_STAT; i++) {
        struct dentry *dentry = (i < SUMIVO_PATH2) ? obj->path1.dentry : obj->path2.dentry;
        if (!dentry)
            continue;
        const bool parent = i == SUMIVO_PATH1_PARENT || i == SUMIVO_PATH2_PARENT;
        if (parent)
            dentry = dget_parent(dentry);
        struct inode *inode = d_backing_inode(dentry);
        if (inode) {
            struct sumivo_mini_stat *stat = &obj->stat[i];
            stat->uid = inode->i_uid;
            stat->gid = inode->i_gid;
            stat->ino = inode->i_ino;
            stat->mode = inode->i_mode;
            stat->dev = inode->i_sb->s_dev;
            stat->rdev = inode->i_rdev;
            obj->stat_valid[i] = true;
        }
        if (parent)
            dput(dentry);
    }
    obj->validate_done = true;
}

namespace {

bool is_perm_operand(u8 code)
{
    return code == SUMIVO_PATH1_PERM || code == SUMIVO_PATH1_PARENT_PERM || code == SUMIVO_PATH2_PERM ||
           code == SUMIVO_PATH2_PARENT_PERM;
}

// A path attribute: its object slot and what is read of it.
enum attr_kind { ATTR_UID, ATTR_GID, ATTR_INO, ATTR_MAJOR, ATTR_MINOR, ATTR_PERM, ATTR_TYPE, ATTR_DEV_MAJOR, ATTR_DEV_MINOR };

bool attribute_of(u8 code, u8 *slot, u8 *kind)
{
    static const u8 parent_kinds[4] = {ATTR_UID, ATTR_GID, ATTR_INO, ATTR_PERM};
    if (code >= SUMIVO_PATH1_UID && code <= SUMIVO_PATH1_DEV_MINOR) {
        *slot = SUMIVO_PATH1;
        *kind = code - SUMIVO_PATH1_UID;
    } else if (code >= SUMIVO_PATH2_UID && code <= SUMIVO_PATH2_DEV_MINOR) {
        *slot = SUMIVO_PATH2;
        *kind = code - SUMIVO_PATH2_UID;
    } else if (code >= SUMIVO_PATH1_PARENT_UID && code <= SUMIVO_PATH1_PARENT_PERM) {
        *slot = SUMIVO_PATH1_PARENT;
        *kind = parent_kinds[code - SUMIVO_PATH1_PARENT_UID];
    } else if (code >= SUMIVO_PATH2_PARENT_UID && code <= SUMIVO_PATH2_PARENT_PERM) {
        *slot = SUMIVO_PATH2_PARENT;
        *kind = parent_kinds[code - SUMIVO_PATH2_PARENT_UID];
    } else {
        return false;
    }
    return true;
}

// The single value of a keyword operand; false when it has none here.
bool operand_value(struct sumivo_request_info *r, u8 code, unsigned long *value, bool *is_bitop)
{
    static const unsigned long type_values[] = {S_IFSOCK, S_IFLNK, S_IFREG, S_IFBLK, S_IFDIR, S_IFCHR, S_IFIFO};
    static const unsigned long mode_bits[] = {S_ISUID, S_ISGID, S_ISVTX, 0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    const struct cred *cred = current_cred();
    struct tovix_binprm *bprm = r->ee ? r->ee->bprm : nullptr;
    switch (code) {
    case SUMIVO_TASK_UID: *value = from_kuid(&init_user_ns, cred->uid); return true;
    case SUMIVO_TASK_EUID: *value = from_kuid(&init_user_ns, cred->euid); return true;
    case SUMIVO_TASK_SUID: *value = from_kuid(&init_user_ns, cred->suid); return true;
    case SUMIVO_TASK_FSUID: *value = from_kuid(&init_user_ns, cred->fsuid); return true;
    case SUMIVO_TASK_GID: *value = from_kgid(&init_user_ns, cred->gid); return true;
    case SUMIVO_TASK_EGID: *value = from_kgid(&init_user_ns, cred->egid); return true;
    case SUMIVO_TASK_SGID: *value = from_kgid(&init_user_ns, cred->sgid); return true;
    case SUMIVO_TASK_FSGID: *value = from_kgid(&init_user_ns, cred->fsgid); return true;
    case SUMIVO_TASK_PID: *value = (unsigned long)task_tgid_vnr(current); return true;
    case SUMIVO_TASK_PPID:
        rcu_read_lock();
        *value = (unsigned long)task_tgid_vnr(rcu_dereference(current->real_parent));
        rcu_read_unlock();
        return true;
    case SUMIVO_EXEC_ARGC:
    case SUMIVO_EXEC_ENVC:
        if (!bprm)
            return false;
        *value = (unsigned long)(code == SUMIVO_EXEC_ARGC ? bprm->argc : bprm->envc);
        return true;
    default:
        break;
    }
    if (code >= SUMIVO_TYPE_IS_SOCKET && code <= SUMIVO_TYPE_IS_FIFO) {
        *value = type_values[code - SUMIVO_TYPE_IS_SOCKET];
        return true;
    }
    if (code >= SUMIVO_MODE_SETUID && code <= SUMIVO_MODE_OTHERS_EXECUTE) {
        *value = mode_bits[code - SUMIVO_MODE_SETUID];
        *is_bitop = true;
        return true;
    }
    u8 slot, kind;
    struct sumivo_obj_info *obj = r->obj;
    if (!attribute_of(code, &slot, &kind) || !obj)
        return false;
    if (!obj->validate_done)
        sumivo_get_attributes(obj);
    if (!obj->stat_valid[slot])
        return false;
    const struct sumivo_mini_stat *st = &obj->stat[slot];
    switch (kind) {
    case ATTR_UID: *value = from_kuid(&init_user_ns, st->uid); break;
    case ATTR_GID: *value = from_kgid(&init_user_ns, st->gid); break;
    case ATTR_INO: *value = st->ino; break;
    case ATTR_MAJOR: *value = MAJOR(st->dev); break;
    case ATTR_MINOR: *value = MINOR(st->dev); break;
    case ATTR_PERM: *value = st->mode & 07777; break;
    case ATTR_TYPE: *value = st->mode & S_IFMT; break;
    case ATTR_DEV_MAJOR: *value = MAJOR(st->rdev); break;
    default: *value = MINOR(st->rdev); break;
    }
    return true;
}

// "exec.realpath" and "symlink.target" against a name union.
bool name_element_holds(struct sumivo_request_info *r, u8 left, const struct sumivo_name_union *name, bool match)
{
    if (left == SUMIVO_SYMLINK_TARGET) {
        if (!r->obj || !r->obj->symlink_target)
            return false;
        return (sumivo_compare_name_union(r->obj->symlink_target, name) != nullptr) == match;
    }
    if (left != SUMIVO_EXEC_REALPATH || !r->ee || !r->ee->bprm || !r->ee->bprm->file)
        return false;
    struct sumivo_path_info exe;
    if (!sumivo_get_realpath(&exe, &r->ee->bprm->file->f_path))
        return false;
    const bool holds = (sumivo_compare_name_union(&exe, name) != nullptr) == match;
    kfree(exe.name);
    return holds;
}

// Appends one byte of an argument or environment string in the policy
// encoding; false once the word would pass `cap` bytes.
bool encode_byte(char *buf, size_t *len, size_t cap, unsigned char c)
{
    if (c == '\\') {
        if (*len + 2 > cap)
            return false;
        buf[(*len)++] = '\\';
        buf[(*len)++] = '\\';
    } else if (c > ' ' && c < 127) {
        if (*len + 1 > cap)
            return false;
        buf[(*len)++] = (char)c;
    } else {
        if (*len + 4 > cap)
            return false;
        buf[(*len)++] = '\\';
        buf[(*len)++] = (char)((c >> 6) + '0');
        buf[(*len)++] = (char)(((c >> 3) & 7) + '0');
        buf[(*len)++] = (char)((c & 7) + '0');
    }
    return true;
}

bool check_argv(unsigned long index, const char *arg, u16 argc, const struct sumivo_argv *argv, u8 *checked)
{
    struct sumivo_path_info value;
    value.name = arg;
    sumivo_fill_path_info(&value);
    for (u16 i = 0; i < argc; i++) {
        if (argv[i].index != index)
            continue;
        checked[i] = 1;
        if (sumivo_path_matches_pattern(&value, argv[i].value) == argv[i].is_not)
            return false;
    }
    return true;
}

bool check_envp(const char *env_name, const char *env_value, u16 envc, const struct sumivo_envp *envp,
                u8 *checked)
{
    struct sumivo_path_info name, value;
    name.name = env_name;
    sumivo_fill_path_info(&name);
    value.name = env_value;
    sumivo_fill_path_info(&value);
    for (u16 i = 0; i < envc; i++) {
        if (!sumivo_path_matches_pattern(&name, envp[i].name))
            continue;
        checked[i] = 1;
        if (envp[i].value) {
            if (sumivo_path_matches_pattern(&value, envp[i].value) == envp[i].is_not)
                return false;
        } else if (!envp[i].is_not) {
            return false;
        }
    }
    return true;
}

constexpr size_t SCAN_WORD_MAX = 4086;
constexpr unsigned long SCAN_PAGE = 4096;

// The argument and environment tests against the strings of the program
// being executed, read page by page from its new stack.
bool sumivo_scan_bprm(struct sumivo_execve *ee, u16 argc, const struct sumivo_argv *argv, u16 envc,
                      const struct sumivo_envp *envp)
{
    struct tovix_binprm *bprm = ee->bprm;
    u8 local_checked[32];
    u8 *checked = local_checked;
    const size_t tests = (size_t)argc + envc;
    if (tests <= sizeof(local_checked)) {
        memset(local_checked, 0, sizeof(local_checked));
    } else {
        checked = static_cast<u8 *>(kzalloc(tests, GFP_NOFS_CTX));
        if (!checked)
            return false;
    }
    char *word = static_cast<char *>(kmalloc(SCAN_WORD_MAX + 1, GFP_NOFS_CTX));
    bool result = word != nullptr;
    unsigned long pos = bprm->p;
    unsigned long offset = pos % SCAN_PAGE;
    int argv_left = bprm->argc;
    int envp_left = bprm->envc;
    size_t len = 0;
    while (result && (argv_left > 0 || envp_left > 0)) {
        if (!sumivo_dump_page(bprm, pos, &ee->dump)) {
            result = false;
            break;
        }
        pos += SCAN_PAGE - offset;
        while (offset < SCAN_PAGE && (argv_left > 0 || envp_left > 0)) {
            const unsigned char c = (unsigned char)ee->dump.data[offset++];
            if (c) {
                // A string longer than a word is judged by its first part.
                encode_byte(word, &len, SCAN_WORD_MAX, c);
                continue;
            }
            word[len] = '\0';
            len = 0;
            if (argv_left > 0) {
                if (!check_argv((unsigned long)(bprm->argc - argv_left), word, argc, argv, checked)) {
                    result = false;
                    break;
                }
                argv_left--;
            } else {
                char *eq = strchr(word, '=');
                if (eq) {
                    *eq = '\0';
                    if (!check_envp(word, eq + 1, envc, envp, checked + argc)) {
                        result = false;
                        break;
                    }
                }
                envp_left--;
            }
        }
        offset = 0;
    }
    // A test that saw no string of its own holds only in its negative form.
    for (u16 i = 0; result && i < argc; i++)
        if (!checked[i] && !argv[i].is_not)
            result = false;
    for (u16 i = 0; result && i < envc; i++) {
        if (checked[argc + i])
            continue;
        if (envp[i].value ? !envp[i].is_not : envp[i].is_not)
            result = false;
    }
    kfree(word);
    if (checked != local_checked)
        kfree(checked);
    return result;
}

} // namespace

bool sumivo_condition(struct sumivo_request_info *r, const struct sumivo_condition *cond)
{
    if (!cond)
        return true;
    if ((cond->argc || cond->envc) && (!r->ee || !r->ee->bprm))
        return false;
    struct sumivo_cond_arrays at;
    sumivo_condition_arrays(cond, &at);
    const struct sumivo_number_union *numbers = at.numbers;
    const struct sumivo_name_union *names = at.names;
    for (u16 i = 0; i < cond->condc; i++) {
        const struct sumivo_condition_element *el = &at.condp[i];
        const bool match = el->equals;
        if (el->left == SUMIVO_ARGV_ENTRY || el->left == SUMIVO_ENVP_ENTRY)
            continue; // after the other elements, in one scan
        if (el->right == SUMIVO_NAME_UNION) {
            if (!name_element_holds(r, el->left, names++, match))
                return false;
            continue;
        }
        unsigned long min_v[2] = {0, 0}, max_v[2] = {0, 0};
        bool is_bitop[2] = {false, false};
        const struct sumivo_group *group = nullptr;
        for (int j = 0; j < 2; j++) {
            const u8 code = j ? el->right : el->left;
            if (code == SUMIVO_NUMBER_UNION) {
                const struct sumivo_number_union *n = numbers++;
                if (n->group) {
                    group = n->group;
                } else {
                    min_v[j] = n->values[0];
                    max_v[j] = n->values[1];
                }
                continue;
            }
            unsigned long v;
            if (!operand_value(r, code, &v, &is_bitop[j]))
                return false;
            min_v[j] = max_v[j] = v;
        }
        bool holds;
        if (group) {
            holds = sumivo_number_matches_group(min_v[0], max_v[0], group);
        } else if (is_bitop[0] && is_bitop[1]) {
            return false;
        } else if (is_bitop[0] || is_bitop[1]) {
            const int bit_side = is_bitop[0] ? 0 : 1;
            const int other = 1 - bit_side;
            if (!is_perm_operand(other ? el->right : el->left))
                return false;
            holds = (min_v[other] & min_v[bit_side]) != 0;
        } else {
            holds = min_v[0] <= max_v[1] && max_v[0] >= min_v[1];
        }
        if (holds != match)
            return false;
    }
    if (cond->argc || cond->envc)
        return sumivo_scan_bprm(r->ee, cond->argc, at.argv, cond->envc, at.envp);
    return true;
}

#endif // TOVIX_HOST

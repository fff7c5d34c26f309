// The file hooks under a profile (t_oz_file; profiles in
// policy/ostrand-tests/file.prof): every path hook, open with its access
// words, locks, mappings, owner against other, forced auditing, quieting,
// complain and kill mode, the global "mode" and "audit" parameters, and
// the permissions an open file keeps until its task's profile changes.
// Each row is one request of a confined copy, with its result and the
// fields of the one record it leaves (or none).
#include "oz.h"

#include <uapi/tovix/flock.h>
#include <uapi/tovix/stat.h>

namespace {

constexpr const char *enf = "/oz/file/t_oz_file";
constexpr const char *cpl = "/oz/filec/t_oz_file";
constexpr const char *kil = "/oz/filek/t_oz_file";

long open_close(const char *path, int flags)
{
    long fd = sys_open(path, flags, 0644);
    if (fd < 0)
        return fd;
    sys_close((int)fd);
    return 0;
}

long stat_of(const char *path)
{
    static stat64 st;
    return sys(__NR_stat64, L(path), L(&st));
}

// Maps the file readable, then asks for exec: at the mapping (flag true)
// or by mprotect (flag false).
long map_exec(const char *path, bool at_map)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    int prot = PROT_READ | (at_map ? PROT_EXEC : 0);
    void *p = sys_mmap(nullptr, 4096, prot, MAP_PRIVATE, (int)fd);
    sys_close((int)fd);
    long rc = (long)p;
    if ((unsigned long)rc > -4096ul)
        return rc;
    if (!at_map)
        rc = sys(__NR_mprotect, L(p), 4096, PROT_READ | PROT_EXEC);
    else
        rc = 0;
    sys_munmap(p, 4096);
    return rc;
}

long lock_shared(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long rc = sys(__NR_flock, fd, LOCK_SH);
    sys_close((int)fd);
    return rc;
}

void set_owner(const char *path, int uid) { sys(__NR_chown, L(path), uid, 0); }

void own_by_other() { set_owner("/oz/d/own", 1000); }
void own_by_root() { set_owner("/oz/d/own", 0); }
void oth_by_other() { set_owner("/oz/d/oth", 1000); }
void oth_by_root() { set_owner("/oz/d/oth", 0); }
void make_newu() { sys_close((int)sys_open("/oz/d/newu", O_WRONLY | O_CREAT, 0644)); }
void drop_newc() { sys_unlink("/oz/d/newc"); }
void drop_newdir() { sys(__NR_rmdir, L("/oz/d/newdir")); }
void drop_lnk() { sys_unlink("/oz/d/lnk"); }
// A descriptor this unconfined program opened, left at 9 for the copy.
void lend_w_for_reading()
{
    long fd = sys_open("/oz/d/w", O_RDONLY);
    sys(__NR_dup2, fd, 9);
    sys_close((int)fd);
}
void take_back() { sys_close(9); }
long read_lent()
{
    char c;
    return sys(__NR_pread64, 9, L(&c), 1, 0, 0) == 1 ? 0 : -EIO;
}
void mode_complain() { oz::param_set("mode", "complain"); }
void mode_kill() { oz::param_set("mode", "kill"); }
void mode_enforce() { oz::param_set("mode", "enforce"); }
void audit_quiet() { oz::param_set("audit", "quiet"); }
void audit_all() { oz::param_set("audit", "all"); }
void audit_noquiet() { oz::param_set("audit", "noquiet"); }
void audit_normal() { oz::param_set("audit", "normal"); }

#define DENIED(op, req, den) "ostrand=\"DENIED\"", "operation=\"" op "\"", "requested_mask=\"" req "\"", \
        "denied_mask=\"" den "\""
#define PROFILE(p) "profile=\"" p "\""

const oz::op_case table[] = {
    // open, by its access words
    {"open_r", enf, [] { return open_close("/oz/d/r", O_RDONLY); }, 0, {}},
    {"open_w_of_r", enf, [] { return open_close("/oz/d/r", O_WRONLY); }, -EACCES,
     {DENIED("open", "w", "w"), PROFILE("/oz/file/t_oz_file"), "name=\"/oz/d/r\"", "fsuid=0", "ouid=0"}},
    {"open_r_of_w", enf, [] { return open_close("/oz/d/w", O_RDONLY); }, -EACCES,
     {DENIED("open", "r", "r"), "name=\"/oz/d/w\""}},
    {"open_append", enf, [] { return open_close("/oz/d/a", O_WRONLY | O_APPEND); }, 0, {}},
    {"open_w_of_a", enf, [] { return open_close("/oz/d/a", O_WRONLY); }, -EACCES,
     {DENIED("open", "w", "w"), "name=\"/oz/d/a\""}},
    {"open_trunc_of_a", enf, [] { return open_close("/oz/d/a", O_WRONLY | O_APPEND | O_TRUNC); }, -EACCES,
     {DENIED("open", "w", "w"), "name=\"/oz/d/a\""}},
    {"open_rw", enf, [] { return open_close("/oz/d/rw", O_RDWR | O_TRUNC); }, 0, {}},
    {"open_creat", enf, [] { return open_close("/oz/d/newc", O_WRONLY | O_CREAT); }, 0, {}, nullptr, drop_newc},
    // a new file is created (and refused) before it is opened
    {"open_creat_refused", enf, [] { return open_close("/oz/d/nocreat", O_WRONLY | O_CREAT); }, -EACCES,
     {DENIED("mknod", "c", "c"), "name=\"/oz/d/nocreat\""}},
    // the path hooks
    {"unlink", enf, [] { return sys_unlink("/oz/d/newu"); }, 0, {}, make_newu},
    {"unlink_refused", enf, [] { return sys_unlink("/oz/d/r"); }, -EACCES,
     {DENIED("unlink", "d", "d"), "name=\"/oz/d/r\""}},
    {"mkdir", enf, [] { return sys_mkdir("/oz/d/newdir", 0755); }, 0, {}, nullptr, drop_newdir},
    {"mkdir_refused", enf, [] { return sys_mkdir("/oz/d/nodir", 0755); }, -EACCES,
     {DENIED("mkdir", "c", "c"), "name=\"/oz/d/nodir/\""}},
    {"rmdir_refused", enf, [] { return sys(__NR_rmdir, L("/oz/d/keep")); }, -EACCES,
     {DENIED("rmdir", "d", "d"), "name=\"/oz/d/keep/\""}},
    {"mknod_refused", enf, [] { return sys(__NR_mknod, L("/oz/d/fifo"), S_IFIFO | 0644, 0); }, -EACCES,
     {DENIED("mknod", "c", "c"), "name=\"/oz/d/fifo\""}},
    {"symlink_refused", enf, [] { return sys(__NR_symlink, L("r"), L("/oz/d/sl")); }, -EACCES,
     {DENIED("symlink", "c", "c"), "name=\"/oz/d/sl\""}},
    {"truncate_refused", enf, [] { return sys(__NR_truncate, L("/oz/d/r"), 0); }, -EACCES,
     {DENIED("truncate", "w", "w"), "name=\"/oz/d/r\""}},
    {"chmod_refused", enf, [] { return sys_chmod("/oz/d/r", 0600); }, -EACCES,
     {DENIED("chmod", "w", "w"), "name=\"/oz/d/r\""}},
    {"chown_refused", enf, [] { return sys(__NR_chown, L("/oz/d/r"), 0, 0); }, -EACCES,
     {DENIED("chown", "w", "w"), "name=\"/oz/d/r\""}},
    // reading metadata is part of every decoded permission
    {"getattr_unlisted", enf, [] { return stat_of("/oz/d/unlisted"); }, 0, {}},
    // a record's requested mask holds only what was refused
    {"rename_src_refused", enf, [] { return sys(__NR_rename, L("/oz/d/unlisted"), L("/oz/d/newr")); }, -EACCES,
     {DENIED("rename_src", "rwd", "rwd"), "name=\"/oz/d/unlisted\""}},
    {"rename_src_readable", enf, [] { return sys(__NR_rename, L("/oz/d/r"), L("/oz/d/newr")); }, -EACCES,
     {DENIED("rename_src", "wd", "wd"), "name=\"/oz/d/r\""}},
    {"rename_dest_refused", enf, [] { return sys(__NR_rename, L("/oz/d/rw"), L("/oz/d/nodest")); }, -EACCES,
     {DENIED("rename_dest", "wc", "wc"), "name=\"/oz/d/nodest\""}},
    // link pairs
    {"link", enf, [] { return sys(__NR_link, L("/oz/d/rw"), L("/oz/d/lnk")); }, 0, {}, nullptr, drop_lnk},
    {"link_target_restricted", enf, [] { return sys(__NR_link, L("/oz/d/r"), L("/oz/d/lnk")); }, -EACCES,
     {"ostrand=\"DENIED\"", "operation=\"link\"", "info=\"target restricted\"", "name=\"/oz/d/lnk\"",
      "target=\"/oz/d/r\""}},
    {"link_not_subset", enf, [] { return sys(__NR_link, L("/oz/d/r"), L("/oz/d/lnks")); }, -EACCES,
     {"ostrand=\"DENIED\"", "operation=\"link\"", "requested_mask=\"wcd\"", "denied_mask=\"wcd\"",
      "name=\"/oz/d/lnks\"", "target=\"/oz/d/r\""}},
    // locks and mappings of open files
    {"lock", enf, [] { return lock_shared("/oz/d/lock"); }, 0, {}},
    {"lock_refused", enf, [] { return lock_shared("/oz/d/r"); }, -EACCES,
     {DENIED("file_lock", "k", "k"), "name=\"/oz/d/r\""}},
    {"mmap_exec", enf, [] { return map_exec("/oz/d/map", true); }, 0, {}},
    {"mmap_exec_refused", enf, [] { return map_exec("/oz/d/r", true); }, -EACCES,
     {DENIED("file_mmap", "m", "m"), "name=\"/oz/d/r\""}},
    {"mprotect_exec_refused", enf, [] { return map_exec("/oz/d/r", false); }, -EACCES,
     {DENIED("file_mprotect", "m", "m"), "name=\"/oz/d/r\""}},
    // a file opened unconfined is never checked again
    {"inherited_open_file", enf, read_lent, 0, {}, lend_w_for_reading, take_back},
    // owner against other, by the file-system user id (0 here)
    {"owner_rule_owner", enf, [] { return open_close("/oz/d/own", O_RDONLY); }, 0, {}},
    {"owner_rule_other", enf, [] { return open_close("/oz/d/own", O_RDONLY); }, -EACCES,
     {DENIED("open", "r", "r"), "name=\"/oz/d/own\"", "fsuid=0", "ouid=1000"}, own_by_other, own_by_root},
    {"other_rule_other", enf, [] { return open_close("/oz/d/oth", O_RDONLY); }, 0, {}, oth_by_other,
     oth_by_root},
    {"other_rule_owner", enf, [] { return open_close("/oz/d/oth", O_RDONLY); }, -EACCES,
     {DENIED("open", "r", "r"), "name=\"/oz/d/oth\"", "fsuid=0", "ouid=0"}},
    // forced auditing and quieting
    {"audit_rule", enf, [] { return open_close("/oz/d/aud", O_RDONLY); }, 0,
     {"ostrand=\"AUDIT\"", "operation=\"open\"", "requested_mask=\"r\"", "name=\"/oz/d/aud\""}},
    {"quiet_rule", enf, [] { return open_close("/oz/d/q", O_WRONLY); }, -EACCES, {}},
    // the profile's own mode
    {"complain", cpl, [] { return open_close("/oz/d/r", O_WRONLY); }, 0,
     {"ostrand=\"ALLOWED\"", "operation=\"open\"", PROFILE("/oz/filec/t_oz_file"), "requested_mask=\"w\"",
      "denied_mask=\"w\"", "name=\"/oz/d/r\""}},
    {"kill", kil, [] { return open_close("/oz/d/r", O_WRONLY); }, oz::killed,
     {"ostrand=\"KILLED\"", "operation=\"open\"", PROFILE("/oz/filek/t_oz_file"), "denied_mask=\"w\""}},
    // the global parameters over an enforcing profile
    {"global_complain", enf, [] { return open_close("/oz/d/r", O_WRONLY); }, 0,
     {"ostrand=\"ALLOWED\"", "operation=\"open\"", PROFILE("/oz/file/t_oz_file"), "denied_mask=\"w\""},
     mode_complain, mode_enforce},
    {"global_kill", enf, [] { return open_close("/oz/d/r", O_WRONLY); }, oz::killed,
     {"ostrand=\"KILLED\"", "operation=\"open\"", PROFILE("/oz/file/t_oz_file")}, mode_kill, mode_enforce},
    {"global_audit_quiet", enf, [] { return open_close("/oz/d/r", O_WRONLY); }, -EACCES, {}, audit_quiet,
     audit_normal},
    {"global_audit_all", enf, [] { return open_close("/oz/d/r", O_RDONLY); }, 0,
     {"ostrand=\"AUDIT\"", "operation=\"open\"", "requested_mask=\"r\"", "name=\"/oz/d/r\""}, audit_all,
     audit_normal},
    {"global_audit_noquiet", enf, [] { return open_close("/oz/d/q", O_WRONLY); }, -EACCES,
     {DENIED("open", "w", "w"), "name=\"/oz/d/q\""}, audit_noquiet, audit_normal},
};
constexpr int table_size = sizeof(table) / sizeof(table[0]);

bool setup()
{
    for (const char *copy : {enf, cpl, kil})
        if (oz::place_copy(copy) < 0)
            return false;
    sys_mkdir("/oz/d", 0777);
    sys_mkdir("/oz/d/keep", 0755);
    for (const char *f : {"r", "w", "a", "rw", "cache", "own", "oth", "aud", "q", "lock", "map", "unlisted"}) {
        char path[64];
        long fd = sys_open(join_into(path, sizeof path, "/oz/d/", f), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0)
            return false;
        char page[4096] = {'x'};
        sys_write((int)fd, page, sizeof page);
        sys_close((int)fd);
    }
    return true;
}

int file_table()
{
    CHECK(setup());
    CHECK(oz::run_table(table, table_size) == 0);
    return 0;
}

// The copy's half of the open-file case: descriptor 3 tells the area
// program where it stands, descriptor 4 says when the profile changed.
long cache_op()
{
    long fd = sys_open("/oz/d/cache", O_RDONLY);
    if (fd < 0)
        return fd;
    char c;
    if (sys(__NR_pread64, fd, L(&c), 1, 0, 0) != 1)
        return -EIO;
    sys_write(3, "o", 1);
    if (sys_read(4, &c, 1) != 1)
        return -EIO;
    // Replaced, but the task still holds the profile it opened the file
    // under: the permissions the open granted stand.
    if (sys(__NR_pread64, fd, L(&c), 1, 0, 0) != 1)
        return -ENOTEMPTY;
    // The listing moves the task to the newest profile, which lacks the
    // file: the next read is checked again, and refused.
    char list[1024];
    if (oz::text_of("/sys/kernel/security/ostrand/profiles", list, sizeof list) < 0)
        return -EIO;
    long rc = sys(__NR_pread64, fd, L(&c), 1, 0, 0);
    sys_close((int)fd);
    return rc == 1 ? -EEXIST : rc;
}

// An open file keeps its permissions until its task's profile changes.
int open_file_cache()
{
    CHECK(setup());
    int to_area[2], to_copy[2];
    CHECK(sys(__NR_pipe, L(to_area)) == 0 && sys(__NR_pipe, L(to_copy)) == 0);
    oz::mark();
    long pid = sys_fork();
    if (pid == 0) {
        sys(__NR_dup2, to_area[1], 3);
        sys(__NR_dup2, to_copy[0], 4);
        const char *const argv[] = {enf, "op", "cache", nullptr};
        const char *const envp[] = {nullptr};
        sys_exit((int)(-sys_execve(enf, argv, envp) & 0xff));
    }
    sys_close(to_area[1]);
    sys_close(to_copy[0]);
    char c = 0;
    CHECK(sys_read(to_area[0], &c, 1) == 1 && c == 'o');
    CHECK(oz::policy_file(".replace", "aux/file-cache.bin") == 0);
    CHECK(sys_write(to_copy[1], "r", 1) == 1);
    int status = reap(pid);
    CHECK(oz::policy_file(".replace", "aux/file.bin") == 0);
    CHECK(exited(status));
    CHECK(oz::expect("cache", -(long)exit_code(status), -EACCES));
    const char *rec[] = {DENIED("file_perm", "r", "r"), PROFILE("/oz/file/t_oz_file"), "name=\"/oz/d/cache\"",
                         nullptr};
    CHECK(oz::find_record(rec));
    return 0;
}

const user_case cases[] = {
    {"file_table", file_table},
    {"open_file_cache", open_file_cache},
};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc >= 3 && streq(argv[1], "op") && streq(argv[2], "cache"))
        sys_exit((int)(-cache_op() & 0xff));
    oz::area_main("t_oz_file", table, table_size, cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}

// The policy lock (t_oz_zlock, the last program of the boot: the lock
// cannot be undone).  Once "lock_policy" is set, every load, replacement
// and removal is refused with its record, and clearing the lock is
// refused too.
#include "oz.h"

namespace {

struct locked_write {
    const char *iface;
    const char *what; // a compiled profile, or the text to remove
};

const locked_write writes[] = {
    {".load", "aux/blob.bin"},
    {".replace", "load/fs.bin"},
    {".remove", "/oz/fs/a"},
};

int locked()
{
    CHECK(oz::param_set("lock_policy", "1") > 0);
    for (const locked_write &w : writes) {
        oz::mark();
        long rc = streq(w.iface, ".remove") ? oz::remove_profile(w.what) : oz::policy_file(w.iface, w.what);
        CHECK(oz::expect(w.iface, rc, -EACCES));
        const char *rec[] = {"ostrand=\"STATUS\"", "info=\"policy_locked\"", "error=-13", nullptr};
        CHECK(oz::find_record(rec));
    }
    CHECK(oz::expect("clearing the lock", oz::param_set("lock_policy", "0"), -EACCES));
    char text[16], path[128];
    CHECK(oz::text_of(join_into(path, sizeof path, oz::params, "lock_policy"), text, sizeof text) > 0);
    CHECK(oz::expect_text("lock_policy", text, "Y\n"));
    // The policy in place still confines.
    char listing[16384];
    CHECK(oz::listing(listing, sizeof listing) > 0);
    CHECK(contains(listing, "\n/oz/fs/a (enforce)\n"));
    return 0;
}

const user_case cases[] = {{"locked", locked}};

} // namespace

int main(int argc, char **argv, char **)
{
    run_cases("t_oz_zlock", cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}

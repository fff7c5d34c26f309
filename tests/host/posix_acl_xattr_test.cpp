// Access control lists as attribute values: the parser on crafted values
// (every length, version and tag it must refuse, the ids it maps and the
// ones it ignores), the order and id rules of a valid list, and the
// stored form written back byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/posix_acl.h>
#include <tovix/slab.h>
#include <tovix/user_namespace.h>

namespace {

struct raw_entry {
    uint16_t tag, perm;
    uint32_t id;
};

constexpr uint32_t NOID = ACL_UNDEFINED_ID;

std::vector<unsigned char> value_of(std::initializer_list<raw_entry> entries, uint32_t version = 2)
{
    std::vector<unsigned char> v(4 + 8 * entries.size());
    memcpy(v.data(), &version, 4);
    size_t off = 4;
    for (const raw_entry &e : entries) {
        memcpy(&v[off], &e.tag, 2);
        memcpy(&v[off + 2], &e.perm, 2);
        memcpy(&v[off + 4], &e.id, 4);
        off += 8;
    }
    return v;
}

struct posix_acl *parse(const std::vector<unsigned char> &v, size_t size)
{
    return posix_acl_from_xattr(&init_user_ns, v.data(), size);
}

long error_of(struct posix_acl *acl)
{
    if (IS_ERR(acl))
        return PTR_ERR(acl);
    kfree(acl);
    return 0;
}

// The minimal list: owner rw, group r, other r.
const std::initializer_list<raw_entry> kMinimal = {{ACL_TAG_OWNER, 6, NOID}, {ACL_TAG_OWNING_GROUP, 4, NOID},
                                                   {ACL_TAG_OTHER, 4, NOID}};

TEST(PosixAclFromXattr, LengthsAndVersions)
{
    std::vector<unsigned char> v = value_of(kMinimal);
    EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, nullptr, 28), nullptr); // no value, no list
    for (size_t size = 0; size < 4; size++)
        EXPECT_EQ(error_of(parse(v, size)), -EINVAL) << size;
    EXPECT_EQ(parse(v, 4), nullptr) << "a header alone holds no entries";
    for (size_t size = 5; size < v.size(); size++)
        if ((size - 4) % 8)
            EXPECT_EQ(error_of(parse(v, size)), -EINVAL) << "a partial entry at " << size;
    for (uint32_t version : {0u, 1u, 3u, 0x02000000u})
        EXPECT_EQ(error_of(parse(value_of(kMinimal, version), 28)), -EOPNOTSUPP) << version;
    EXPECT_EQ(error_of(parse(v, v.size())), 0);
}

TEST(PosixAclFromXattr, TagsAndIds)
{
    struct {
        const char *what;
        raw_entry entry;
        long error;
    } const cases[] = {
        {"owner with a stray id", {ACL_TAG_OWNER, 7, 1234}, 0},
        {"mask with a stray id", {ACL_TAG_MASK, 7, 0}, 0},
        {"named user", {ACL_TAG_USER, 7, 1000}, 0},
        {"named group", {ACL_TAG_GROUP, 7, 1000}, 0},
        {"named user without an id", {ACL_TAG_USER, 7, NOID}, -EINVAL},
        {"named group without an id", {ACL_TAG_GROUP, 7, NOID}, -EINVAL},
        {"no tag", {0, 7, NOID}, -EINVAL},
        {"two tags at once", {ACL_TAG_USER | ACL_TAG_GROUP, 7, 5}, -EINVAL},
        {"unknown tag", {0x40, 7, NOID}, -EINVAL},
        {"tag with the sign bit", {0x8001, 7, NOID}, -EINVAL},
        {"permission bits are not the parser's", {ACL_TAG_OTHER, 0xffff, NOID}, 0},
    };
    for (const auto &c : cases) {
        // The entry is the last of three, so a refusal frees a filled list.
        std::vector<unsigned char> v = value_of({{ACL_TAG_OWNER, 6, NOID}, {ACL_TAG_OTHER, 4, NOID}, c.entry});
        struct posix_acl *acl = parse(v, v.size());
        if (c.error) {
            EXPECT_EQ(error_of(acl), c.error) << c.what;
            continue;
        }
        ASSERT_FALSE(IS_ERR_OR_NULL(acl)) << c.what;
        EXPECT_EQ(acl->a_count, 3u);
        EXPECT_EQ(atomic_read(&acl->a_refcount), 1);
        const struct posix_acl_entry &e = acl->a_entries[2];
        EXPECT_EQ((uint16_t)e.e_tag, c.entry.tag) << c.what;
        EXPECT_EQ(e.e_perm, c.entry.perm) << c.what;
        if (c.entry.tag == ACL_TAG_USER)
            EXPECT_EQ(__kuid_val(e.e_uid), c.entry.id);
        else if (c.entry.tag == ACL_TAG_GROUP)
            EXPECT_EQ(__kgid_val(e.e_gid), c.entry.id);
        else
            EXPECT_FALSE(uid_valid(e.e_uid)) << c.what << ": the stored id must not be taken for a user";
        kfree(acl);
    }
}

TEST(PosixAclValid, OrderMaskAndPermissions)
{
    const raw_entry owner{ACL_TAG_OWNER, 7, NOID}, user{ACL_TAG_USER, 6, 1000}, user2{ACL_TAG_USER, 6, 1001},
        group_obj{ACL_TAG_OWNING_GROUP, 5, NOID}, group{ACL_TAG_GROUP, 4, 100}, mask{ACL_TAG_MASK, 6, NOID},
        other{ACL_TAG_OTHER, 4, NOID};
    struct {
        const char *what;
        std::vector<unsigned char> value;
        long error;
    } const cases[] = {
        {"minimal", value_of({owner, group_obj, other}), 0},
        {"full", value_of({owner, user, user2, group_obj, group, mask, other}), 0},
        {"a mask alone", value_of({owner, group_obj, mask, other}), 0},
        {"named user without a mask", value_of({owner, user, group_obj, other}), -EINVAL},
        {"named group without a mask", value_of({owner, group_obj, group, other}), -EINVAL},
        {"owner missing", value_of({group_obj, other}), -EINVAL},
        {"owner twice", value_of({owner, owner, group_obj, other}), -EINVAL},
        {"owning group missing", value_of({owner, user, mask, other}), -EINVAL},
        {"owning group twice", value_of({owner, group_obj, group_obj, other}), -EINVAL},
        {"named user after the groups", value_of({owner, group_obj, user, mask, other}), -EINVAL},
        {"named group before the owning group", value_of({owner, group, group_obj, mask, other}), -EINVAL},
        {"mask twice", value_of({owner, group_obj, mask, mask, other}), -EINVAL},
        {"mask after other", value_of({owner, group_obj, other, mask}), -EINVAL},
        {"other missing", value_of({owner, group_obj}), -EINVAL},
        {"other twice", value_of({owner, group_obj, other, other}), -EINVAL},
        {"other first", value_of({other, owner, group_obj}), -EINVAL},
        {"permission 010", value_of({owner, group_obj, {ACL_TAG_OTHER, 010, NOID}}), -EINVAL},
        {"permission 0x8000", value_of({{ACL_TAG_OWNER, 0x8000, NOID}, group_obj, other}), -EINVAL},
    };
    for (const auto &c : cases) {
        struct posix_acl *acl = parse(c.value, c.value.size());
        ASSERT_FALSE(IS_ERR_OR_NULL(acl)) << c.what;
        EXPECT_EQ(posix_acl_valid(acl), c.error) << c.what;
        kfree(acl);
    }
}

TEST(PosixAclToXattr, RoundTripAndShortBuffers)
{
    // Stray ids of the id-less entries come back as the undefined id.
    std::vector<unsigned char> in = value_of({{ACL_TAG_OWNER, 7, 55}, {ACL_TAG_USER, 6, 1000},
                                              {ACL_TAG_OWNING_GROUP, 5, NOID}, {ACL_TAG_GROUP, 4, 100},
                                              {ACL_TAG_MASK, 6, 0}, {ACL_TAG_OTHER, 0, NOID}});
    struct posix_acl *acl = parse(in, in.size());
    ASSERT_FALSE(IS_ERR_OR_NULL(acl));
    EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, nullptr, 0), (int)in.size());
    std::vector<unsigned char> out(in.size() + 8, 0xa5);
    EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, out.data(), in.size() - 1), -ERANGE);
    EXPECT_EQ(out[0], 0xa5) << "a refused copy writes nothing";
    EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, out.data(), out.size()), (int)in.size());
    std::vector<unsigned char> want = value_of({{ACL_TAG_OWNER, 7, NOID}, {ACL_TAG_USER, 6, 1000},
                                                {ACL_TAG_OWNING_GROUP, 5, NOID}, {ACL_TAG_GROUP, 4, 100},
                                                {ACL_TAG_MASK, 6, NOID}, {ACL_TAG_OTHER, 0, NOID}});
    EXPECT_EQ(memcmp(out.data(), want.data(), want.size()), 0);
    EXPECT_EQ(out[want.size()], 0xa5) << "nothing past the list";
    kfree(acl);
}

} // namespace

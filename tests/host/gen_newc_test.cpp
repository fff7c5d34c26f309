// The newc generator: every entry type's header fields, the hard-link
// group's shared inode with the body only on its last member, the 4-byte
// alignment of names and bodies, the refusals of bad lines (with nothing
// written by the command), and a cross-check with the distribution's cpio,
// which must extract the same tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "../../tools/gen_newc/gen_newc.h"

namespace {

struct parsed {
    uint32_t ino, mode, uid, gid, nlink, mtime, size, dev_major, dev_minor, rdev_major, rdev_minor;
    std::string name, body;
};

uint32_t hex8(const std::string &a, size_t at)
{
    return (uint32_t)std::stoul(a.substr(at, 8), nullptr, 16);
}

// Reads members up to the trailer, checking the layout as it goes: every
// header at a 4-byte boundary, the name's NUL at name size - 1, NUL padding,
// and nothing but NULs up to a 512-byte boundary after the trailer.
std::vector<parsed> parse(const std::string &a)
{
    std::vector<parsed> out;
    size_t pos = 0;
    for (;;) {
        EXPECT_EQ(pos % 4, 0u);
        if (pos + 110 > a.size()) {
            ADD_FAILURE() << "archive ends inside a header at " << pos;
            return out;
        }
        EXPECT_EQ(a.substr(pos, 6), "070701");
        parsed m;
        uint32_t *f[] = {&m.ino, &m.mode, &m.uid, &m.gid, &m.nlink, &m.mtime, &m.size,
                         &m.dev_major, &m.dev_minor, &m.rdev_major, &m.rdev_minor};
        for (size_t i = 0; i < 11; i++)
            *f[i] = hex8(a, pos + 6 + 8 * i);
        uint32_t namesize = hex8(a, pos + 94);
        EXPECT_EQ(hex8(a, pos + 102), 0u) << "check field";
        m.name = a.substr(pos + 110, namesize - 1);
        EXPECT_EQ(a[pos + 110 + namesize - 1], '\0');
        size_t body = (pos + 110 + namesize + 3) & ~size_t(3);
        for (size_t i = pos + 110 + namesize; i < body; i++)
            EXPECT_EQ(a[i], '\0') << "name padding";
        m.body = a.substr(body, m.size);
        pos = (body + m.size + 3) & ~size_t(3);
        for (size_t i = body + m.size; i < pos; i++)
            EXPECT_EQ(a[i], '\0') << "body padding";
        if (m.name == "TRAILER!!!") {
            EXPECT_EQ(a.size() % 512, 0u);
            EXPECT_EQ(a.find_first_not_of('\0', pos), std::string::npos);
            return out;
        }
        out.push_back(m);
    }
}

class GenNewc : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gen_newc_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    void write(const std::string &name, const std::string &content)
    {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
    }
    // The list is written into the test directory; sources are relative to it.
    bool run(const std::string &list, std::string &archive, std::string &error)
    {
        write("list", list);
        return gen_newc(dir + "/list", archive, error);
    }
    std::vector<parsed> build(const std::string &list)
    {
        std::string archive, error;
        EXPECT_TRUE(run(list, archive, error)) << error;
        return parse(archive);
    }

    std::string dir;
};

TEST_F(GenNewc, EveryEntryTypeCarriesItsFields)
{
    write("hello.txt", "hello, world\n");
    auto m = build("# a comment line\n"
                   "\n"
                   "dir /dev 0755 0 0 1000\n"
                   "   file bin/hello hello.txt 4711 12 34 1234567890   # trailing comment\n"
                   "slink lib/link ../target/x 0777 5 6 42\n"
                   "nod dev/console 0600 0 0 7 c 5 1\n"
                   "nod dev/sda 0660 0 6 8 b 8 300\n"
                   "pipe run/fifo 0644 1 2 9\n"
                   "sock run/sock 0755 3 4 10\n");
    struct want {
        const char *name;
        uint32_t mode, uid, gid, nlink, mtime, rmaj, rmin;
        const char *body;
    } table[] = {
        {"dev", 040755, 0, 0, 2, 1000, 0, 0, ""},
        {"bin/hello", 0104711, 12, 34, 1, 1234567890, 0, 0, "hello, world\n"},
        {"lib/link", 0120777, 5, 6, 1, 42, 0, 0, "../target/x"},
        {"dev/console", 020600, 0, 0, 1, 7, 5, 1, ""},
        {"dev/sda", 060660, 0, 6, 1, 8, 8, 300, ""},
        {"run/fifo", 010644, 1, 2, 1, 9, 0, 0, ""},
        {"run/sock", 0140755, 3, 4, 1, 10, 0, 0, ""},
    };
    ASSERT_EQ(m.size(), std::size(table));
    for (size_t i = 0; i < m.size(); i++) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(m[i].name, table[i].name);
        EXPECT_EQ(m[i].ino, 721 + i);
        EXPECT_EQ(m[i].mode, table[i].mode);
        EXPECT_EQ(m[i].uid, table[i].uid);
        EXPECT_EQ(m[i].gid, table[i].gid);
        EXPECT_EQ(m[i].nlink, table[i].nlink);
        EXPECT_EQ(m[i].mtime, table[i].mtime);
        EXPECT_EQ(m[i].rdev_major, table[i].rmaj);
        EXPECT_EQ(m[i].rdev_minor, table[i].rmin);
        EXPECT_EQ(m[i].dev_major, 0u);
        EXPECT_EQ(m[i].dev_minor, 0u);
        EXPECT_EQ(m[i].body, table[i].body);
        EXPECT_EQ(m[i].size, m[i].body.size());
    }
}

TEST_F(GenNewc, LinkedNamesShareOneInodeWithTheBodyLast)
{
    write("data", "three names, one body");
    auto m = build("dir d 0755 0 0 1\n"
                   "file d/a data 0640 7 8 100 d/b /d/c\n"
                   "file d/single data 0600 0 0 5\n");
    ASSERT_EQ(m.size(), 5u);
    for (size_t i = 1; i <= 3; i++) {
        SCOPED_TRACE(m[i].name);
        EXPECT_EQ(m[i].ino, 722u);
        EXPECT_EQ(m[i].nlink, 3u);
        EXPECT_EQ(m[i].mode, 0100640u);
        EXPECT_EQ(m[i].mtime, 100u);
        EXPECT_EQ(m[i].body, i == 3 ? "three names, one body" : "");
    }
    EXPECT_EQ(m[1].name, "d/a");
    EXPECT_EQ(m[2].name, "d/b");
    EXPECT_EQ(m[3].name, "d/c");
    // The group took one inode number.
    EXPECT_EQ(m[4].ino, 723u);
    EXPECT_EQ(m[4].nlink, 1u);
}

// Every residue of name and body length modulo 4: the parser checks each
// member starts aligned and each padding is NULs.
TEST_F(GenNewc, NamesAndBodiesArePaddedToFourBytes)
{
    std::string list;
    std::vector<std::string> names, bodies;
    for (int n = 1; n <= 8; n++) {
        std::string name(n, 'a' + n), body(n % 5 == 4 ? 0 : n * 3 - 2, 'A' + n);
        write("b" + std::to_string(n), body);
        list += "file " + name + " b" + std::to_string(n) + " 0644 0 0 0\n";
        names.push_back(name);
        bodies.push_back(body);
    }
    auto m = build(list);
    ASSERT_EQ(m.size(), names.size());
    for (size_t i = 0; i < m.size(); i++) {
        EXPECT_EQ(m[i].name, names[i]);
        EXPECT_EQ(m[i].body, bodies[i]);
    }
}

TEST_F(GenNewc, BadLinesAreRefusedWithTheirLineNumber)
{
    write("f", "x");
    struct bad {
        const char *line, *why;
    } table[] = {
        {"device d 0755 0 0 0", "unknown entry type"},
        {"dir d 0755 0 0", "dir takes 5 fields, not 4"},
        {"dir d 0755 0 0 0 extra", "dir takes 5 fields, not 6"},
        {"file f f 0644 0 0", "file takes 6 or more fields"},
        {"dir d 0789 0 0 0", "bad mode '0789'"},
        {"dir d 10000 0 0 0", "bad mode '10000'"},
        {"dir d 0755 -1 0 0", "bad uid '-1'"},
        {"dir d 0755 0 4294967296 0", "bad gid"},
        {"dir d 0755 0 0 12x", "bad mtime '12x'"},
        {"nod n 0600 0 0 0 x 1 1", "device type 'x'"},
        {"nod n 0600 0 0 0 c one 1", "bad major 'one'"},
        {"file f missing 0644 0 0 0", "cannot read"},
        {"dir / 0755 0 0 0", "empty name"},
        {"file f f 0644 0 0 0 //", "empty name"},
    };
    for (const bad &b : table) {
        SCOPED_TRACE(b.line);
        std::string archive, error;
        EXPECT_FALSE(run(std::string("dir ok 0755 0 0 0\n") + b.line + "\n", archive, error));
        EXPECT_NE(error.find("list:2: "), std::string::npos) << error;
        EXPECT_NE(error.find(b.why), std::string::npos) << error;
    }
}

#ifdef GEN_NEWC_PATH
// The command: a bad line gives status 1 and a message, and no file.
TEST_F(GenNewc, CommandWritesNothingForABadList)
{
    write("list", "dir ok 0755 0 0 0\nbogus\n");
    std::string out = dir + "/out.cpio", err = dir + "/err";
    int rc = std::system((std::string(GEN_NEWC_PATH) + " -o " + out + " " + dir + "/list 2>" + err).c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    std::ifstream e(err);
    std::stringstream msg;
    msg << e.rdbuf();
    EXPECT_NE(msg.str().find("unknown entry type 'bogus'"), std::string::npos) << msg.str();

    write("list", "dir ok 0755 0 0 0\n");
    rc = std::system((std::string(GEN_NEWC_PATH) + " -o " + out + " " + dir + "/list").c_str());
    EXPECT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 512);
}
#endif

// The distribution's cpio reads what we write: the same bodies, modes,
// times, link targets and one inode behind the linked names.
TEST_F(GenNewc, DistributionCpioExtractsTheSameTree)
{
    if (std::system("cpio --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no cpio on this machine";
    write("data", std::string(5000, 'z') + "end");
    write("small", "abc");
    std::string archive, error;
    ASSERT_TRUE(run("dir top 0750 0 0 1000000\n"
                    "file top/f data 0640 0 0 2000000 top/g top/h\n"
                    "file top/s small 0604 0 0 3000000\n"
                    "slink top/l s 0777 0 0 4000000\n",
                    archive, error))
        << error;
    write("a.cpio", archive);
    std::string x = dir + "/x";
    ASSERT_EQ(mkdir(x.c_str(), 0700), 0);
    ASSERT_EQ(std::system(("cd '" + x + "' && cpio -idm --quiet --no-preserve-owner < ../a.cpio").c_str()), 0);

    auto slurp = [](const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    struct stat f, g, h, s, top;
    ASSERT_EQ(stat((x + "/top/f").c_str(), &f), 0);
    ASSERT_EQ(stat((x + "/top/g").c_str(), &g), 0);
    ASSERT_EQ(stat((x + "/top/h").c_str(), &h), 0);
    ASSERT_EQ(stat((x + "/top/s").c_str(), &s), 0);
    ASSERT_EQ(stat((x + "/top").c_str(), &top), 0);
    EXPECT_EQ(f.st_ino, g.st_ino);
    EXPECT_EQ(f.st_ino, h.st_ino);
    EXPECT_EQ(f.st_nlink, 3u);
    EXPECT_EQ(slurp(x + "/top/h"), std::string(5000, 'z') + "end");
    EXPECT_EQ(slurp(x + "/top/s"), "abc");
    EXPECT_EQ(f.st_mode & 07777, 0640u);
    EXPECT_EQ(s.st_mode & 07777, 0604u);
    EXPECT_EQ(f.st_mtime, 2000000);
    EXPECT_EQ(s.st_mtime, 3000000);
    EXPECT_TRUE(S_ISDIR(top.st_mode));
    EXPECT_EQ(top.st_mode & 07777, 0750u);
    char target[64] = {};
    ASSERT_EQ(readlink((x + "/top/l").c_str(), target, sizeof(target) - 1), 1);
    EXPECT_STREQ(target, "s");
}

} // namespace

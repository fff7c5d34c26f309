// The boot-time cpio search over archives the newc generator builds (the
// same generator that makes the initial root filesystems): the prefix
// match and what it leaves of the name, continuing from the returned
// offset, zero padding between entries, the ends of a search (bad magic,
// a field that is not hexadecimal, an entry running past the archive),
// and the names cut at 17 characters with one warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <string>

#include <tovix/earlycpio.h>
#include <tovix/printk.h>

#include "../../tools/gen_newc/gen_newc.h"
#include "support/host_support.h"

namespace {

class EarlyCpio : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/earlycpio_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        host_printk_log().clear();
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    void write(const std::string &name, const std::string &content)
    {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
    }
    // The archive for a generator list; sources are files of the test
    // directory.
    std::string archive(const std::string &list)
    {
        write("list", list);
        std::string out, error;
        EXPECT_TRUE(gen_newc(dir + "/list", out, error)) << error;
        return out;
    }
    static cpio_data find(const char *path, std::string &a, long *nextoff, size_t from = 0)
    {
        return find_cpio_data(path, a.data() + from, a.size() - from, nextoff);
    }
    static std::string body(const cpio_data &cd) { return std::string((const char *)cd.data, cd.size); }
    // Offset of the header of the entry named `name` in `a`.
    static size_t header_of(const std::string &a, const std::string &name)
    {
        size_t at = a.find(name + '\0');
        EXPECT_NE(at, std::string::npos) << name;
        return at - 110;
    }

    std::string dir;
};

constexpr long kUntouched = -12345;

TEST_F(EarlyCpio, PrefixMatchGivesTheRestOfTheNameAndTheNextEntry)
{
    write("blob", "microcode blob");
    write("other", "second file");
    std::string a = archive("dir fw 0755 0 0 0\n"
                            "dir fw/cpu 0755 0 0 0\n"
                            "file fw/cpu/blob.bin blob 0644 0 0 0\n"
                            "file fw/cpu/other.bin other 0644 0 0 0\n");
    long next = kUntouched;
    cpio_data cd = find("fw/cpu/", a, &next);
    ASSERT_NE(cd.data, nullptr);
    EXPECT_EQ(body(cd), "microcode blob");
    EXPECT_STREQ(cd.name, "blob.bin");
    EXPECT_EQ((size_t)next, header_of(a, "fw/cpu/other.bin"));
    // 110 bytes of header and 16 of name, rounded up to 4.
    EXPECT_EQ((const char *)cd.data - a.data(), (long)(header_of(a, "fw/cpu/blob.bin") + 128));

    // The whole name as the prefix leaves nothing of it.
    next = kUntouched;
    cd = find("fw/cpu/blob.bin", a, &next);
    EXPECT_EQ(body(cd), "microcode blob");
    EXPECT_STREQ(cd.name, "");
    EXPECT_EQ((size_t)next, header_of(a, "fw/cpu/other.bin"));

    // Going on from the offset finds the second file, and after it none.
    size_t from = (size_t)next;
    cd = find("fw/cpu/", a, &next, from);
    EXPECT_EQ(body(cd), "second file");
    EXPECT_STREQ(cd.name, "other.bin");
    from += (size_t)next;
    next = kUntouched;
    cd = find("fw/cpu/", a, &next, from);
    EXPECT_EQ(cd.data, nullptr);
    EXPECT_EQ(cd.size, 0u);
    EXPECT_STREQ(cd.name, "");
    EXPECT_EQ(next, kUntouched);
}

// Directories, links and device nodes whose names match are passed over;
// only a regular file is an answer.  A name shorter than the prefix is no
// match even where its bytes agree.
TEST_F(EarlyCpio, OnlyRegularFilesWithTheWholePrefixMatch)
{
    write("f", "the file");
    std::string a = archive("dir kernel/x86 0755 0 0 0\n"
                            "slink kernel/x86/link target 0777 0 0 0\n"
                            "nod kernel/x86/node 0600 0 0 0 c 1 3\n"
                            "file kernel/x8 f 0644 0 0 0\n"
                            "file kernel/x86/microcode/GenuineIntel.bin f 0644 0 0 0\n");
    long next = kUntouched;
    cpio_data cd = find("kernel/x86", a, &next);
    EXPECT_EQ(body(cd), "the file");
    EXPECT_STREQ(cd.name, "/microcode/Genuin");
    EXPECT_EQ(find("kernel/x86/microcode/GenuineIntel.binx", a, &next).data, nullptr);
}

// Bodies of every length modulo 4 put the next header at each padding;
// zeros inserted between entries, and before the first, are skipped four
// at a time.
TEST_F(EarlyCpio, PaddingBetweenEntriesIsSkipped)
{
    std::string list;
    for (int n = 0; n < 5; n++) {
        write("b" + std::to_string(n), std::string(n + 1, 'a' + n));
        list += "file d/f" + std::to_string(n) + " b" + std::to_string(n) + " 0644 0 0 0\n";
    }
    std::string a = archive(list);
    for (int n = 0; n < 5; n++) {
        std::string name = "d/f" + std::to_string(n);
        long next = kUntouched;
        cpio_data cd = find(name.c_str(), a, &next);
        EXPECT_EQ(body(cd), std::string(n + 1, 'a' + n)) << name;
    }

    std::string padded = std::string(8, '\0') + a;
    padded.insert(header_of(padded, "d/f3"), 12, '\0');
    padded.insert(header_of(padded, "d/f4"), 4, '\0');
    long next = kUntouched;
    cpio_data cd = find("d/f2", padded, &next);
    EXPECT_EQ(body(cd), "ccc");
    // The returned offset is where the padding starts, not the next header.
    EXPECT_EQ(padded.compare((size_t)next, 12, std::string(12, '\0')), 0);
    cd = find("d/f4", padded, &next);
    EXPECT_EQ(body(cd), "eeeee");
    EXPECT_EQ((size_t)next, header_of(padded, "TRAILER!!!"));
}

// Each broken header ends the search at that entry: the files before it
// are still found, the ones after it are not.
TEST_F(EarlyCpio, ABrokenHeaderEndsTheSearch)
{
    write("x", "first");
    write("y", "second");
    const std::string clean = archive("file a/first x 0644 0 0 0\nfile a/second y 0644 0 0 0\n");
    struct damage {
        const char *what;
        size_t at;         // offset in the second header
        std::string with;
        bool found;
    } table[] = {
        {"newc magic", 0, "070701", true},
        {"newc magic with checksums", 0, "070702", true},
        {"old portable magic", 0, "070707", false},
        {"binary magic", 0, "\xc7\x71", false},
        {"letter in the mode", 6 + 8 * 1 + 3, "g", false},
        {"space in the file size", 6 + 8 * 6, " ", false},
        {"upper-case hexadecimal", 6 + 8 * 1, "000081A4", true},
        // The body would run past the archive's end.
        {"file size past the end", 6 + 8 * 6, "7fffffff", false},
        {"file size at the top of 32 bits", 6 + 8 * 6, "ffffffff", false},
        {"name size at the top of 32 bits", 6 + 8 * 11, "fffffffd", false},
    };
    for (const auto &d : table) {
        SCOPED_TRACE(d.what);
        std::string a = clean;
        a.replace(header_of(a, "a/second") + d.at, d.with.size(), d.with);
        long next = kUntouched;
        EXPECT_EQ(body(find("a/first", a, &next)), "first");
        cpio_data cd = find("a/second", a, &next);
        if (d.found) {
            EXPECT_EQ(body(cd), "second");
        } else {
            EXPECT_EQ(cd.data, nullptr);
            EXPECT_EQ(cd.size, 0u);
        }
    }
}

// The archive ends inside the entry: its header is read, its body is not
// there, and nothing is read past the end (each cut is a heap block of
// exactly its length, whose end AddressSanitizer watches).
TEST_F(EarlyCpio, AnEntryCutShortIsNotFound)
{
    write("x", std::string(64, 'x'));
    std::string a = archive("file cut x 0644 0 0 0\n");
    // 110 bytes of header and "cut" with its NUL, rounded up to 4.
    size_t body_start = header_of(a, "cut") + 116;
    for (size_t len : {body_start + 64, body_start + 63, body_start + 1, body_start, (size_t)111, (size_t)110}) {
        std::unique_ptr<char[]> cut(new char[len]);
        std::copy(a.data(), a.data() + len, cut.get());
        long next = kUntouched;
        cpio_data cd = find_cpio_data("cut", cut.get(), len, &next);
        if (len == body_start + 64) {
            // The whole body, its padding not needed: found.
            EXPECT_EQ(std::string((const char *)cd.data, cd.size), std::string(64, 'x'));
            EXPECT_EQ((size_t)next, len);
        } else {
            EXPECT_EQ(cd.data, nullptr) << len;
            EXPECT_EQ(next, kUntouched);
        }
    }
}

// A rest of up to 17 characters fits with its NUL; 18 and more are cut
// to 17, with a warning naming the whole entry.
TEST_F(EarlyCpio, LongRestsAreCutWithAWarning)
{
    write("f", "x");
    struct row {
        std::string rest;
        bool warned;
    } table[] = {
        {std::string(16, 'a'), false},
        {std::string(17, 'b'), false},
        {std::string(18, 'c'), true},
        {std::string(40, 'd'), true},
    };
    for (const auto &r : table) {
        SCOPED_TRACE(r.rest.size());
        host_printk_log().clear();
        std::string a = archive("file p/" + r.rest + " f 0644 0 0 0\n");
        long next = kUntouched;
        cpio_data cd = find("p/", a, &next);
        ASSERT_NE(cd.data, nullptr);
        EXPECT_EQ(cd.name, r.rest.substr(0, 17));
        std::string warning = "File p/" + r.rest + " exceeding MAX_CPIO_FILE_NAME [18]\n";
        EXPECT_EQ(host_printk_logged(warning), r.warned) << host_printk_text();
        EXPECT_EQ(host_printk_log().rfind(KERN_WARNING "File p/", 0), r.warned ? 0u : std::string::npos);
    }
}

} // namespace

// The kernel log store: record layout, free space and wrap-around,
// rendering, line continuation, the console feed and the dumpers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/console.h>
#include <tovix/errno.h>
#include <tovix/kmsg_dump.h>
#include <tovix/printk.h>
#include <tovix/string.h>

#include "../../kernel/printk/logbuf.h"

void host_set_local_clock(u64 ns);

namespace {

// Every test runs on its own small ring with the log's global state saved
// and restored around it.
class LogBuf : public ::testing::Test {
protected:
    static constexpr u32 kSmall = 256;

    void SetUp() override
    {
        saved_buf_ = log_buf;
        saved_len_ = log_buf_len;
        saved_cont_ = log_cont;
        memcpy(saved_printk_, console_printk, sizeof(saved_printk_));
        saved_time_ = printk_time;
        saved_dump_ = always_kmsg_dump;
        use_ring(kSmall);
        host_set_local_clock(0);
    }

    void TearDown() override
    {
        log_buf = saved_buf_;
        log_buf_len = saved_len_;
        reset_positions();
        log_cont = saved_cont_;
        memcpy(console_printk, saved_printk_, sizeof(saved_printk_));
        printk_time = saved_time_;
        always_kmsg_dump = saved_dump_;
        new_log_buf_len = 0;
        recursion_bug = false;
    }

    void use_ring(u32 len)
    {
        ring_.assign(len, (char)0xa5);
        log_buf = ring_.data();
        log_buf_len = len;
        reset_positions();
        log_cont = printk_cont{};
    }

    static void reset_positions()
    {
        log_first_seq = log_next_seq = clear_seq = syslog_seq = console_seq = 0;
        log_first_idx = log_next_idx = clear_idx = syslog_idx = console_idx = 0;
        syslog_prev = console_prev = (enum log_flags)0;
    }

    static u32 store(const std::string &text, int level = 6, enum log_flags flags = LOG_NEWLINE,
                     u64 ts = 1, const std::string &dict = "")
    {
        return log_store(0, level, flags, ts, dict.empty() ? nullptr : dict.data(), (u16)dict.size(), text.data(),
                         (u16)text.size());
    }

    // The texts of the records held, oldest first, walking the ring the
    // way every reader does.
    static std::vector<std::string> held()
    {
        std::vector<std::string> out;
        u32 idx = log_first_idx;
        for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
            const printk_log *msg = log_from_idx(idx);
            out.emplace_back(log_text(msg), msg->text_len);
            idx = log_next(idx);
        }
        EXPECT_EQ(idx, log_next_idx) << "the walk must end where the next record goes";
        return out;
    }

    static std::string render(const printk_log *msg, enum log_flags prev, bool syslog, size_t size = 1024)
    {
        std::vector<char> buf(size + 1, 'X');
        size_t n = msg_print_text(msg, prev, syslog, buf.data(), size);
        EXPECT_LE(n, size);
        // The count-only form must agree with what the full buffer gets.
        if (size >= 1024) {
            EXPECT_EQ(n, msg_print_text(msg, prev, syslog, nullptr, 0));
        }
        return std::string(buf.data(), n);
    }

    static const printk_log *last_record()
    {
        u32 idx = log_first_idx;
        const printk_log *msg = nullptr;
        for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
            msg = log_from_idx(idx);
            idx = log_next(idx);
        }
        return msg;
    }

    std::vector<char> ring_;

private:
    char *saved_buf_;
    u32 saved_len_;
    printk_cont saved_cont_;
    int saved_printk_[4];
    bool saved_time_;
    bool saved_dump_;
};

u64 read_le(const char *p, int n)
{
    u64 v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | (u8)p[i];
    return v;
}

TEST_F(LogBuf, RecordLayoutIsTheFixedLittleEndianOne)
{
    ASSERT_EQ(5u, store("hello", 3, LOG_NEWLINE | LOG_PREFIX, 0x1122334455667788ull, "K=v"));

    const char *r = log_buf;
    EXPECT_EQ(0x1122334455667788ull, read_le(r + 0, 8));
    // 16 + 5 + 3 = 24, already a multiple of 4.
    EXPECT_EQ(24u, read_le(r + 8, 2));
    EXPECT_EQ(5u, read_le(r + 10, 2));
    EXPECT_EQ(3u, read_le(r + 12, 2));
    EXPECT_EQ(0u, (u8)r[14]); // facility
    EXPECT_EQ((u8)((3 << 5) | LOG_NEWLINE | LOG_PREFIX), (u8)r[15]);
    EXPECT_EQ("helloK=v", std::string(r + 16, 8));

    // A length that needs padding: zero bytes up to the next multiple of 4.
    ASSERT_EQ(1u, store("x", 7, LOG_NEWLINE, 5));
    const char *r2 = log_buf + 24;
    EXPECT_EQ(20u, read_le(r2 + 8, 2));
    EXPECT_EQ('x', r2[16]);
    EXPECT_EQ(0, r2[17]);
    EXPECT_EQ(0, r2[18]);
    EXPECT_EQ(0, r2[19]);

    EXPECT_EQ(2u, log_next_seq);
    EXPECT_EQ(44u, log_next_idx);
}

TEST_F(LogBuf, ZeroTimeStampTakesTheClock)
{
    host_set_local_clock(987654321);
    store("a", 6, LOG_NEWLINE, 0);
    EXPECT_EQ(987654321u, log_from_idx(0)->ts_nsec);
}

TEST_F(LogBuf, WrapLeavesAZeroHeaderAndDropsOnlyWhatIsNeeded)
{
    // 24 text bytes: 40-byte records in a 256-byte ring.
    std::string t = "0123456789abcdefghijklmn";
    for (int i = 0; i < 6; i++) {
        t[0] = (char)('A' + i);
        store(t);
    }
    // The sixth fits exactly, leaving one spare header at the end.
    EXPECT_EQ(240u, log_next_idx);
    EXPECT_EQ(0u, log_first_seq);

    t[0] = 'G';
    store(t);
    // Two records had to go to make 40 + 16 bytes at the start.
    EXPECT_EQ(2u, log_first_seq);
    EXPECT_EQ(80u, log_first_idx);
    EXPECT_EQ(7u, log_next_seq);
    EXPECT_EQ(40u, log_next_idx);
    // The wrap marker: a zero header where the record did not fit.
    EXPECT_EQ(0u, read_le(log_buf + 240, 8));
    EXPECT_EQ(0u, read_le(log_buf + 248, 8));
    EXPECT_EQ((const printk_log *)log_buf, log_from_idx(240));
    EXPECT_EQ(40u, log_next(240));

    std::vector<std::string> h = held();
    ASSERT_EQ(5u, h.size());
    for (size_t i = 0; i < h.size(); i++)
        EXPECT_EQ((char)('C' + i), h[i][0]);
}

TEST_F(LogBuf, RandomTrafficKeepsTheNewestRecordsInOrder)
{
    use_ring(512);
    std::mt19937 rng(12345);
    std::vector<std::string> sent;
    for (int i = 0; i < 3000; i++) {
        size_t n = rng() % 90;
        std::string t = std::to_string(i) + ":";
        while (t.size() < n)
            t += (char)('a' + rng() % 26);
        ASSERT_EQ(t.size(), store(t));
        sent.push_back(t);

        // Sequence numbers count every record ever stored; the ring holds
        // the newest ones, contiguous, oldest first.
        ASSERT_EQ((u64)sent.size(), log_next_seq);
        std::vector<std::string> h = held();
        ASSERT_EQ(log_next_seq - log_first_seq, (u64)h.size());
        ASSERT_FALSE(h.empty());
        for (size_t k = 0; k < h.size(); k++)
            ASSERT_EQ(sent[log_first_seq + k], h[k]) << "record " << log_first_seq + k;
        // One header's room is always left for a wrap marker.
        ASSERT_LE(log_next_idx + 16, log_buf_len);
    }
    // Far more was sent than fits: plenty were dropped.
    EXPECT_GT(log_first_seq, 2000u);
}

TEST_F(LogBuf, OversizedMessageIsTruncatedWithoutItsDictionary)
{
    std::string big(300, 'z');
    u32 n = store(big, 6, LOG_NEWLINE, 1, "DICT=1");
    EXPECT_EQ(kSmall / 4 + 11, n);
    const printk_log *msg = log_from_idx(0);
    EXPECT_EQ(n, msg->text_len);
    EXPECT_EQ(0u, msg->dict_len);
    EXPECT_EQ(std::string(kSmall / 4, 'z') + "<truncated>", std::string(log_text(msg), msg->text_len));

    // Even a full ring makes way for it.
    for (int i = 0; i < 10; i++)
        store("filler-filler-filler");
    u64 before = log_next_seq;
    EXPECT_EQ(kSmall / 4 + 11, store(big));
    EXPECT_EQ(before + 1, log_next_seq);
    EXPECT_EQ(1u, log_next_seq - log_first_seq);
}

TEST_F(LogBuf, MakeFreeSpaceFailsOnlyForWhatNoEmptyRingHolds)
{
    EXPECT_EQ(0, log_make_free_space(kSmall - 16));
    EXPECT_EQ(-ENOMEM, log_make_free_space(kSmall - 15));
    store("abc"); // 20 bytes each
    store("def");
    EXPECT_EQ(0, log_make_free_space(kSmall - 40 - 16));
    EXPECT_EQ(0u, log_first_seq) << "nothing dropped while there is room";
    // One byte more: both records go, and even then the empty ring, whose
    // next record still starts at 40, has no room for it.
    EXPECT_EQ(-ENOMEM, log_make_free_space(kSmall - 40 - 15));
    EXPECT_EQ(2u, log_first_seq);
    EXPECT_EQ(log_next_idx, log_first_idx);
}

TEST_F(LogBuf, PrefixesWithAndWithoutTimeAndSyslog)
{
    store("line one\nline two", 3, LOG_NEWLINE | LOG_PREFIX, 1500123456789ull);
    const printk_log *msg = log_from_idx(0);

    printk_time = true;
    EXPECT_EQ("<3>[ 1500.123456] line one\n<3>[ 1500.123456] line two\n", render(msg, (enum log_flags)0, true));
    EXPECT_EQ("[ 1500.123456] line one\n[ 1500.123456] line two\n", render(msg, (enum log_flags)0, false));
    printk_time = false;
    EXPECT_EQ("<3>line one\n<3>line two\n", render(msg, (enum log_flags)0, true));
    EXPECT_EQ("line one\nline two\n", render(msg, (enum log_flags)0, false));
}

TEST_F(LogBuf, SyslogPrefixLengthCountsEveryWidth)
{
    printk_time = false;
    struct {
        int facility, level;
        const char *prefix;
    } cases[] = {{0, 7, "<7>"}, {1, 6, "<14>"}, {12, 3, "<99>"}, {12, 4, "<100>"}, {124, 7, "<999>"},
                 {125, 0, "<1000>"}, {255, 7, "<2047>"}};
    for (const auto &c : cases) {
        use_ring(kSmall);
        log_store(c.facility, c.level, LOG_NEWLINE, 1, nullptr, 0, "m", 1);
        const printk_log *msg = log_from_idx(0);
        EXPECT_EQ(strlen(c.prefix), print_prefix(msg, true, nullptr)) << c.prefix;
        EXPECT_EQ(std::string(c.prefix) + "m\n", render(msg, (enum log_flags)0, true));
    }
}

TEST_F(LogBuf, TimeStampFormat)
{
    char buf[64];
    printk_time = true;
    struct {
        u64 ns;
        const char *text;
    } cases[] = {{0, "[    0.000000] "},
                 {999, "[    0.000000] "},
                 {1000, "[    0.000001] "},
                 {12345678901234ull, "[12345.678901] "},
                 {123456000000000ull, "[123456.000000] "}};
    for (const auto &c : cases) {
        memset(buf, 0, sizeof(buf));
        EXPECT_EQ(strlen(c.text), print_time(c.ns, buf));
        EXPECT_STREQ(c.text, buf);
        EXPECT_EQ(strlen(c.text), print_time(c.ns, nullptr));
    }
    printk_time = false;
    EXPECT_EQ(0u, print_time(5, buf));
}

TEST_F(LogBuf, SmallBufferGetsWholeLinesOnly)
{
    printk_time = false;
    store("first\nsecond");
    const printk_log *msg = log_from_idx(0);
    // "first\n" plus the terminator fits in 7; "second\n" does not follow.
    EXPECT_EQ("first\n", render(msg, (enum log_flags)0, false, 8));
    EXPECT_EQ("", render(msg, (enum log_flags)0, false, 6));
    EXPECT_EQ("first\nsecond\n", render(msg, (enum log_flags)0, false, 14));
}

TEST_F(LogBuf, ContinuedFragmentsRenderAsOneLine)
{
    printk_time = true;
    store("abc", 6, LOG_CONT, 2000000000);
    store("def", 6, LOG_CONT, 3000000000u);
    store("ghi", 6, LOG_CONT | LOG_NEWLINE, 4000000000u);
    u32 i0 = 0, i1 = log_next(i0), i2 = log_next(i1);
    std::string out = render(log_from_idx(i0), (enum log_flags)0, false);
    out += render(log_from_idx(i1), (enum log_flags)log_from_idx(i0)->flags, false);
    out += render(log_from_idx(i2), (enum log_flags)log_from_idx(i1)->flags, false);
    EXPECT_EQ("[    2.000000] abcdefghi\n", out);

    // A record with a level marker after a fragment starts its own line.
    store("new", 6, LOG_PREFIX | LOG_NEWLINE, 5000000000u);
    EXPECT_EQ("[    5.000000] new\n", render(log_from_idx(log_next(i2)), LOG_CONT, false));
}

// ---------------------------------------------------------------- vprintk_store

int emit(int level, const void *owner, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk_store(0, level, nullptr, 0, fmt, ap, owner);
    va_end(ap);
    return n;
}

struct Rec {
    std::string text;
    int level;
    int flags;
};

std::vector<Rec> records()
{
    std::vector<Rec> out;
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        const printk_log *msg = log_from_idx(idx);
        out.push_back({std::string(log_text(msg), msg->text_len), msg->level, msg->flags});
        idx = log_next(idx);
    }
    return out;
}

const int kTaskA = 1, kTaskB = 2;

TEST_F(LogBuf, FragmentsOfOneTaskJoinIntoOneRecord)
{
    use_ring(4096);
    EXPECT_EQ(1, emit(-1, &kTaskA, "a"));
    EXPECT_EQ(1, emit(-1, &kTaskA, KERN_CONT "b"));
    EXPECT_EQ(1, emit(-1, &kTaskA, "%c", 'c'));
    EXPECT_EQ(0u, log_next_seq) << "held until the line ends";
    EXPECT_EQ(0, emit(-1, &kTaskA, "\n"));
    auto r = records();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("abc", r[0].text);
    EXPECT_EQ(LOG_NEWLINE, r[0].flags);
    EXPECT_EQ(4, r[0].level);
}

TEST_F(LogBuf, AnotherTasksFragmentEndsTheHeldLine)
{
    use_ring(4096);
    emit(-1, &kTaskA, KERN_ERR "from A");
    emit(-1, &kTaskB, "from B\n");
    auto r = records();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ("from A", r[0].text);
    EXPECT_EQ(LOG_NEWLINE, r[0].flags);
    EXPECT_EQ(3, r[0].level);
    EXPECT_EQ("from B", r[1].text);

    // So does a level marker from the same task.
    emit(-1, &kTaskA, "x");
    emit(-1, &kTaskA, KERN_INFO "y\n");
    r = records();
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ("x", r[2].text);
    EXPECT_EQ("y", r[3].text);
    EXPECT_EQ(LOG_NEWLINE | LOG_PREFIX, r[3].flags);
}

TEST_F(LogBuf, OverlongLineIsFlushedAndTheFragmentStoredAlone)
{
    use_ring(16384);
    std::string first(500, 'p'), second(600, 'q');
    emit(-1, &kTaskA, "%s", first.c_str());
    EXPECT_EQ(0u, log_next_seq);
    emit(-1, &kTaskA, "%s", second.c_str());
    auto r = records();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(first, r[0].text);
    EXPECT_EQ(LOG_CONT, r[0].flags);
    EXPECT_EQ(second, r[1].text);
    EXPECT_EQ(LOG_CONT, r[1].flags);

    // Past 80% of the buffer a held line is stored at once.
    use_ring(16384);
    std::string big(800, 'r');
    emit(-1, &kTaskA, "%s", big.c_str());
    r = records();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(LOG_CONT, r[0].flags);
}

TEST_F(LogBuf, LinesLongerThanOneRecordAreCut)
{
    use_ring(16384);
    std::string huge(3000, 'h');
    int n = emit(-1, &kTaskA, "%s\n", huge.c_str());
    auto r = records();
    ASSERT_EQ(1u, r.size());
    // The formatting buffer holds LOG_LINE_MAX - 1 characters.
    EXPECT_EQ((size_t)LOG_LINE_MAX - 1, r[0].text.size());
    EXPECT_EQ(LOG_LINE_MAX - 1, n);
    // The cut took the newline, but the line is ended all the same: the
    // next message, even a bare fragment, starts a record of its own.
    EXPECT_TRUE(r[0].flags & LOG_NEWLINE);
    emit(-1, &kTaskA, "next");
    emit(-1, &kTaskA, "\n");
    r = records();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ("next", r[1].text);
}

TEST_F(LogBuf, ANewlineAloneIsAnEmptyRecord)
{
    emit(-1, &kTaskA, "\n");
    auto r = records();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("", r[0].text);
    EXPECT_EQ(LOG_NEWLINE, r[0].flags);
    printk_time = false;
    EXPECT_EQ("\n", render(log_from_idx(0), (enum log_flags)0, false));
}

TEST_F(LogBuf, LevelMarkers)
{
    use_ring(4096);
    console_printk[1] = 5; // the default message level
    struct {
        int level;
        const char *msg;
        const char *text;
        int want_level;
        int want_flags;
    } cases[] = {
        {-1, KERN_EMERG "e\n", "e", 0, LOG_NEWLINE | LOG_PREFIX},
        {-1, KERN_DEBUG "d\n", "d", 7, LOG_NEWLINE | LOG_PREFIX},
        {-1, KERN_DEFAULT "x\n", "x", 5, LOG_NEWLINE | LOG_PREFIX},
        {-1, "plain\n", "plain", 5, LOG_NEWLINE},
        {-1, KERN_CONT "c\n", "c", 5, LOG_NEWLINE},
        // A level given by the caller wins over the marker.
        {2, KERN_INFO "given\n", "given", 2, LOG_NEWLINE | LOG_PREFIX},
        // Only one marker is read; an unknown one stays in the text.
        {-1, "\001z?\n", "\001z?", 5, LOG_NEWLINE},
    };
    for (const auto &c : cases) {
        use_ring(4096);
        emit(c.level, &kTaskA, "%s", c.msg);
        auto r = records();
        ASSERT_EQ(1u, r.size()) << c.text;
        EXPECT_EQ(c.text, r[0].text);
        EXPECT_EQ(c.want_level, r[0].level) << c.text;
        EXPECT_EQ(c.want_flags, r[0].flags) << c.text;
    }
}

TEST_F(LogBuf, DeferredMessagesKeepTheirOwnLevel)
{
    use_ring(4096);
    console_printk[1] = 5;
    struct {
        const char *msg;
        int want_level;
    } cases[] = {
        {KERN_ERR "boom\n", 3},
        {KERN_DEBUG "boom\n", 7},
        {KERN_DEFAULT "boom\n", 5},
        {"boom\n", 4},
    };
    for (const auto &c : cases) {
        use_ring(4096);
        emit(LOGLEVEL_SCHED, &kTaskA, "%s", c.msg);
        auto r = records();
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ("[sched_delayed] boom", r[0].text) << "no marker bytes may stay in the text";
        EXPECT_EQ(c.want_level, r[0].level) << c.msg + 1;
        EXPECT_EQ(LOG_NEWLINE | LOG_PREFIX, r[0].flags);
    }
}

TEST_F(LogBuf, RecursionIsReportedWithTheNextMessage)
{
    use_ring(4096);
    recursion_bug = true;
    int n = emit(-1, &kTaskA, "after\n");
    EXPECT_FALSE(recursion_bug);
    auto r = records();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ("BUG: recent printk recursion!", r[0].text);
    EXPECT_EQ(2, r[0].level);
    EXPECT_EQ((int)(r[0].text.size() + r[1].text.size()), n);
}

const char kDict[] = "SUBSYSTEM=pci\0DEVICE=+pci:0000:00:01.0";

void emit_dict(const char *dict, size_t len, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintk_store(0, 4, dict, len, fmt, ap, &kTaskA);
    va_end(ap);
}

TEST_F(LogBuf, DictionaryMessagesAreWholeLines)
{
    use_ring(4096);
    emit_dict(kDict, sizeof(kDict) - 1, "fragment");
    const printk_log *msg = log_from_idx(0);
    ASSERT_EQ(1u, log_next_seq);
    EXPECT_EQ(LOG_NEWLINE | LOG_PREFIX, msg->flags);
    EXPECT_EQ(std::string(kDict, sizeof(kDict) - 1), std::string(log_dict(msg), msg->dict_len));
}

// ---------------------------------------------------------------- console feed

std::string console_drain(int *levels_seen = nullptr)
{
    std::string out;
    char text[1024];
    int level;
    size_t len = cont_console_text(text, sizeof(text), &level);
    out.append(text, len);
    while (console_next_text(text, sizeof(text), &len, &level)) {
        out.append(text, len);
        if (levels_seen)
            *levels_seen = level;
    }
    return out;
}

TEST_F(LogBuf, ConsoleSeesDroppedCountThenTheOldestRecordLeft)
{
    printk_time = false;
    std::string t = "0123456789abcdefghijklmn";
    for (int i = 0; i < 7; i++) {
        t[0] = (char)('A' + i);
        store(t, 6, LOG_NEWLINE | LOG_PREFIX);
    }
    ASSERT_EQ(2u, log_first_seq);
    char text[1024];
    size_t len;
    int level;
    ASSERT_TRUE(console_next_text(text, sizeof(text), &len, &level));
    EXPECT_EQ("** 2 printk messages dropped ** C123456789abcdefghijklmn\n", std::string(text, len));
    EXPECT_EQ(3u, console_seq);
}

TEST_F(LogBuf, AnOpenLineReachesTheConsoleOnceAcrossItsFlush)
{
    use_ring(4096);
    printk_time = false;
    emit(-1, &kTaskA, KERN_WARNING "abc");
    // Every record printed already: the open line's text goes out now.
    int level = -1;
    char text[1024];
    size_t len = cont_console_text(text, sizeof(text), &level);
    EXPECT_EQ("abc", std::string(text, len));
    EXPECT_EQ(4, level);

    emit(-1, &kTaskA, "def\n");
    ASSERT_EQ(1u, log_next_seq);
    EXPECT_TRUE(log_from_idx(0)->flags & LOG_NOCONS);
    // The tail and the newline, then the record is skipped, once.
    EXPECT_EQ("def\n", console_drain());
    EXPECT_FALSE(log_from_idx(0)->flags & LOG_NOCONS);
    EXPECT_EQ(1u, console_seq);
    EXPECT_EQ(0u, log_cont.len);
    // A reader that starts over sees the whole line in the record.
    console_seq = 0;
    console_idx = 0;
    console_prev = (enum log_flags)0;
    EXPECT_EQ("abcdef\n", console_drain());
}

TEST_F(LogBuf, QueuedRecordsPrintBeforeAnOpenLine)
{
    use_ring(4096);
    printk_time = false;
    emit(-1, &kTaskA, "first\n");
    emit(-1, &kTaskA, "open");
    // The open line's turn comes at the next pass of the printer.
    EXPECT_EQ("first\n", console_drain());
    EXPECT_EQ("open", console_drain());
    EXPECT_EQ("", console_drain());
}

// ---------------------------------------------------------------- boot sizing

TEST_F(LogBuf, LogBufLenOptionKeepsOnlyLargerPowersOfTwo)
{
    log_buf_len = __LOG_BUF_LEN;
    struct {
        const char *opt;
        u32 want;
    } cases[] = {{"100000", 0}, {"131072", 0}, {"1M", 1048576}, {"200k", 262144}, {"0", 0}, {"junk", 0}};
    for (const auto &c : cases) {
        new_log_buf_len = 0;
        char buf[32];
        strcpy(buf, c.opt);
        EXPECT_EQ(0, log_buf_len_setup(buf));
        EXPECT_EQ(c.want, new_log_buf_len) << c.opt;
    }
}

// ---------------------------------------------------------------- dumpers

struct Recorder;
extern std::map<kmsg_dumper *, Recorder *> recorders;

struct Recorder {
    Recorder() { recorders[&d] = this; }
    ~Recorder() { recorders.erase(&d); }
    kmsg_dumper d{};
    int calls = 0;
    enum kmsg_dump_reason last = KMSG_DUMP_UNDEF;
    std::vector<std::string> lines;
    std::vector<std::string> blocks;
    size_t block_size = 0;
};

std::map<kmsg_dumper *, Recorder *> recorders;

void record_dump(kmsg_dumper *d, enum kmsg_dump_reason reason)
{
    Recorder *r = recorders.at(d);
    r->calls++;
    r->last = reason;
    EXPECT_TRUE(d->active);
    char line[256];
    size_t len;
    while (kmsg_dump_get_line(d, false, line, sizeof(line), &len))
        r->lines.emplace_back(line, len);
    if (r->block_size) {
        kmsg_dump_rewind(d);
        std::vector<char> buf(r->block_size);
        while (kmsg_dump_get_buffer(d, false, buf.data(), buf.size(), &len))
            r->blocks.emplace_back(buf.data(), len);
    }
}

TEST_F(LogBuf, DumperRegistrationErrors)
{
    kmsg_dumper none{};
    EXPECT_EQ(-EINVAL, kmsg_dump_register(&none));
    Recorder r;
    r.d.dump = record_dump;
    EXPECT_EQ(-EINVAL, kmsg_dump_unregister(&r.d));
    EXPECT_EQ(0, kmsg_dump_register(&r.d));
    EXPECT_EQ(-EBUSY, kmsg_dump_register(&r.d));
    EXPECT_EQ(0, kmsg_dump_unregister(&r.d));
    EXPECT_EQ(-EINVAL, kmsg_dump_unregister(&r.d));
}

TEST_F(LogBuf, DumpReasonsAndLines)
{
    use_ring(4096);
    printk_time = false;
    for (int i = 0; i < 5; i++)
        store("line " + std::to_string(i));

    Recorder any, oops_only;
    any.d.dump = record_dump;
    oops_only.d.dump = record_dump;
    oops_only.d.max_reason = KMSG_DUMP_OOPS;
    ASSERT_EQ(0, kmsg_dump_register(&any.d));
    ASSERT_EQ(0, kmsg_dump_register(&oops_only.d));

    always_kmsg_dump = false;
    kmsg_dump(KMSG_DUMP_RESTART);
    EXPECT_EQ(0, any.calls);
    EXPECT_EQ(0, oops_only.calls);

    kmsg_dump(KMSG_DUMP_OOPS);
    EXPECT_EQ(1, any.calls);
    EXPECT_EQ(1, oops_only.calls);
    ASSERT_EQ(5u, any.lines.size());
    EXPECT_EQ("line 0\n", any.lines[0]);
    EXPECT_EQ("line 4\n", any.lines[4]);
    EXPECT_FALSE(any.d.active);

    always_kmsg_dump = true;
    kmsg_dump(KMSG_DUMP_EMERG);
    EXPECT_EQ(2, any.calls);
    EXPECT_EQ(KMSG_DUMP_EMERG, any.last);
    EXPECT_EQ(1, oops_only.calls) << "EMERG lies beyond its max_reason";

    // Outside a dump the iterator gives nothing.
    char line[64];
    size_t len = 99;
    EXPECT_FALSE(kmsg_dump_get_line(&any.d, false, line, sizeof(line), &len));
    EXPECT_EQ(0u, len);

    kmsg_dump_unregister(&any.d);
    kmsg_dump_unregister(&oops_only.d);
}

TEST_F(LogBuf, GetBufferWalksBackInBlocksOfWholeLines)
{
    use_ring(4096);
    printk_time = false;
    for (int i = 0; i < 6; i++)
        store("rec" + std::to_string(i)); // "recN\n": 5 bytes rendered

    Recorder r;
    r.d.dump = record_dump;
    // Sizes are reckoned with the syslog prefix: "<6>recN\n" is 8 bytes,
    // so two lines and the terminator's room.
    r.block_size = 17;
    ASSERT_EQ(0, kmsg_dump_register(&r.d));
    kmsg_dump(KMSG_DUMP_OOPS);
    kmsg_dump_unregister(&r.d);

    ASSERT_EQ(3u, r.blocks.size());
    EXPECT_EQ("rec4\nrec5\n", r.blocks[0]);
    EXPECT_EQ("rec2\nrec3\n", r.blocks[1]);
    EXPECT_EQ("rec0\nrec1\n", r.blocks[2]);
}

// Every block kmsg_dump_get_buffer hands out, newest first.  The calls
// are capped, so that an iterator that never ends fails instead of hanging.
struct BlockWalk {
    size_t size = 0;
    bool syslog = false;
    std::vector<std::string> blocks;
    bool ended = false;   // the last call said false
    size_t end_len = 99;  // and the length it gave then
};
BlockWalk *block_walk;

void walk_blocks(kmsg_dumper *d, enum kmsg_dump_reason)
{
    BlockWalk *w = block_walk;
    std::vector<char> buf(w->size + 1, 'X');
    for (int calls = 0; calls < 20; calls++) {
        size_t len = 99;
        if (!kmsg_dump_get_buffer(d, w->syslog, buf.data(), w->size, &len)) {
            w->ended = true;
            w->end_len = len;
            return;
        }
        EXPECT_LE(len, w->size);
        EXPECT_EQ('X', buf[w->size]) << "written past the buffer";
        w->blocks.emplace_back(buf.data(), len);
    }
}

struct StoredRecord {
    const char *text;
    enum log_flags flags;
};

struct BlockCase {
    const char *what;
    std::vector<StoredRecord> records;
    bool syslog;
    size_t size;
    std::vector<std::string> blocks;
};

TEST_F(LogBuf, GetBufferGivesEveryRecordThatFitsThenFalse)
{
    const enum log_flags line = LOG_NEWLINE;
    const enum log_flags fragment = LOG_CONT;
    // Sizes are reckoned with the syslog prefix: "<6>a\n" takes 5 bytes
    // and one more for the terminator, the 20-character record 24 + 1.
    const std::vector<StoredRecord> mixed = {
        {"a", line}, {"0123456789abcdefghij", line}, {"b", line}, {"c", line}};
    const BlockCase cases[] = {
        {"smaller than every record", mixed, false, 5, {}},
        {"exactly one short record", mixed, false, 6, {"c\n", "b\n", "a\n"}},
        {"two short records", mixed, false, 11, {"b\nc\n", "a\n"}},
        {"one byte short of the long record", mixed, false, 24, {"b\nc\n", "a\n"}},
        {"exactly the long record", mixed, false, 25, {"b\nc\n", "0123456789abcdefghij\n", "a\n"}},
        {"larger than everything", mixed, false, 64, {"a\n0123456789abcdefghij\nb\nc\n"}},
        {"the long record in syslog form", mixed, true, 25,
         {"<6>b\n<6>c\n", "<6>0123456789abcdefghij\n", "<6>a\n"}},
        // An open fragment is the last line and has no newline: the
        // rendering wants two bytes after it, not one.
        {"open fragment, one byte short", {{"rec0", line}, {"frag", fragment}}, true, 16,
         {"<6>frag", "<6>rec0\n"}},
        {"open fragment, both fit", {{"rec0", line}, {"frag", fragment}}, true, 17, {"<6>rec0\n<6>frag"}},
        {"open fragment alone, exactly", {{"frag", fragment}}, true, 9, {"<6>frag"}},
        {"open fragment alone, one byte short", {{"frag", fragment}}, true, 8, {}},
    };

    for (const auto &c : cases) {
        use_ring(4096);
        printk_time = false;
        for (const auto &r : c.records)
            store(r.text, 6, r.flags);

        BlockWalk w;
        w.size = c.size;
        w.syslog = c.syslog;
        block_walk = &w;
        kmsg_dumper d{};
        d.dump = walk_blocks;
        ASSERT_EQ(0, kmsg_dump_register(&d));
        kmsg_dump(KMSG_DUMP_OOPS);
        kmsg_dump_unregister(&d);

        EXPECT_EQ(c.blocks, w.blocks) << c.what;
        EXPECT_TRUE(w.ended) << c.what << ": still true after 20 calls";
        EXPECT_EQ(0u, w.end_len) << c.what;
    }
}

TEST_F(LogBuf, DumperFollowsDroppedRecords)
{
    printk_time = false;
    Recorder r;
    r.d.dump = record_dump;
    ASSERT_EQ(0, kmsg_dump_register(&r.d));
    std::string t = "0123456789abcdefghijklmn";
    for (int i = 0; i < 7; i++) {
        t[0] = (char)('A' + i);
        store(t);
    }
    // clear_seq is 0, but records 0 and 1 are gone: start at the oldest.
    kmsg_dump(KMSG_DUMP_PANIC);
    kmsg_dump_unregister(&r.d);
    ASSERT_EQ(5u, r.lines.size());
    EXPECT_EQ('C', r.lines[0][0]);
}

} // namespace

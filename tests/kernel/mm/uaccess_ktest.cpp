// User-space access against real user mappings: a few pages with the user
// bit just below PAGE_OFFSET in the kernel's own page directory, with an
// unmapped page among them.  Copies, clears, strings and single values run
// into the hole and against the address limit; each must report its
// shortfall exactly as promised and never oops.  The library's users of
// the copies (number parsing, bitmaps, FIFOs, iovecs) meet the same hole.
#include <initializer_list>

#include <tovix/bitmap.h>
#include <tovix/gfp.h>
#include <tovix/kfifo.h>
#include <tovix/ktest.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tlbflush.h>

namespace {

//   kFirst .. kHole        two mapped pages
//   kHole .. +4096         unmapped: every access faults
//   kLast .. PAGE_OFFSET   the last user page, mapped: the limit's edge
constexpr unsigned long kLast = PAGE_OFFSET - PAGE_SIZE;
constexpr unsigned long kHole = PAGE_OFFSET - 4 * PAGE_SIZE;
constexpr unsigned long kFirst = kHole - 2 * PAGE_SIZE;
constexpr unsigned long kPages[] = {kFirst, kFirst + PAGE_SIZE, kLast};

template <typename T = char>
T *user(unsigned long addr)
{
    return reinterpret_cast<T *>(addr);
}

// Maps the pages above for one case and takes them away again, leaving the
// kernel's page directory as it was.  All three lie in one 2 MiB region,
// so one page table serves; the top-level entry (and its middle-level
// table) is made only if none was there.
class user_mapping {
public:
    explicit user_mapping(ktest *t)
    {
        KT_EXPECT_EQ(t, read_cr3() & ~0x1ful, __pa(swapper_pg_dir));
        pgd_t *pgd = pgd_offset_k(kFirst);
        if (!pgd_present(*pgd)) {
            pmd_table_ = get_zeroed_page(GFP_KERNEL_CTX);
            if (!pmd_table_)
                return;
            // Top-level entries of PAE tables take the present bit only.
            *pgd = __pgd(__pa(pmd_table_) | _PAGE_PRESENT);
        }
        pmd_ = pmd_offset(pgd, kFirst);
        KT_EXPECT(t, pmd_none(*pmd_));
        if (!pmd_none(*pmd_)) {
            pmd_ = nullptr;
            return;
        }
        pte_table_ = get_zeroed_page(GFP_KERNEL_CTX);
        if (!pte_table_)
            return;
        set_pmd(pmd_, __pmd(__pa(pte_table_) | _PAGE_TABLE));
        for (unsigned int i = 0; i < ARRAY_SIZE(kPages); i++) {
            pages_[i] = alloc_page(GFP_KERNEL_CTX);
            if (!pages_[i])
                return;
            memset(page_address(pages_[i]), 0xee, PAGE_SIZE);
            set_pte(pte_offset_kernel(pmd_, kPages[i]),
                    pfn_pte(page_to_pfn(pages_[i]), __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER |
                                                              _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_NX)));
        }
        // The processor reads the top-level entries again at this reload.
        __flush_tlb();
        ok_ = true;
    }

    ~user_mapping()
    {
        for (unsigned int i = 0; i < ARRAY_SIZE(kPages); i++) {
            if (!pages_[i])
                continue;
            pte_clear(pte_offset_kernel(pmd_, kPages[i]));
            __free_page(pages_[i]);
        }
        if (pte_table_) {
            set_pmd(pmd_, __pmd(0));
            free_page(pte_table_);
        }
        if (pmd_table_) {
            *pgd_offset_k(kFirst) = __pgd(0);
            free_page(pmd_table_);
        }
        __flush_tlb();
    }

    user_mapping(const user_mapping &) = delete;
    user_mapping &operator=(const user_mapping &) = delete;

    bool ok() const { return ok_; }

    // The kernel's own view of a mapped user address.
    char *kernel_view(unsigned long uaddr) const
    {
        for (unsigned int i = 0; i < ARRAY_SIZE(kPages); i++)
            if (uaddr - kPages[i] < PAGE_SIZE)
                return static_cast<char *>(page_address(pages_[i])) + (uaddr - kPages[i]);
        return nullptr;
    }

    // Fills [uaddr, uaddr + n) with a pattern that differs at every offset
    // of a page, through the kernel's view.
    void fill(unsigned long uaddr, unsigned long n) const
    {
        for (unsigned long a = uaddr; a < uaddr + n; a++)
            *kernel_view(a) = pattern(a);
    }
    static char pattern(unsigned long uaddr) { return (char)(uaddr * 7 + (uaddr >> 8) + 1); }

    // Sets [uaddr, uaddr + n) to c; whether it is all c.  Byte by byte:
    // the pages are not adjacent in the kernel's view.
    void set(unsigned long uaddr, char c, unsigned long n) const
    {
        for (unsigned long i = 0; i < n; i++)
            *kernel_view(uaddr + i) = c;
    }
    bool all_are(unsigned long uaddr, char c, unsigned long n) const
    {
        for (unsigned long i = 0; i < n; i++)
            if (*kernel_view(uaddr + i) != c)
                return false;
        return true;
    }

    // Whether [uaddr, uaddr + n) holds the bytes of buf.
    bool holds(unsigned long uaddr, const void *buf, unsigned long n) const
    {
        for (unsigned long i = 0; i < n; i++)
            if (*kernel_view(uaddr + i) != static_cast<const char *>(buf)[i])
                return false;
        return true;
    }

private:
    bool ok_ = false;
    unsigned long pmd_table_ = 0, pte_table_ = 0;
    pmd_t *pmd_ = nullptr;
    struct page *pages_[ARRAY_SIZE(kPages)] = {};
};

// Runs with the address limit at lim, restored afterwards.
struct with_limit {
    explicit with_limit(mm_segment_t lim) : old_(get_fs()) { set_fs(lim); }
    ~with_limit() { set_fs(old_); }
    mm_segment_t old_;
};

// Runs with movsl_mask set, so copies between buffers misaligned to each
// other take the unrolled 64-byte path.
struct with_movsl_mask {
    explicit with_movsl_mask(unsigned long m) : old_(movsl_mask) { movsl_mask = m; }
    ~with_movsl_mask() { movsl_mask = old_; }
    unsigned long old_;
};

#define CASE_FAIL(t, ...) ktest_fail((t), __FILE__, __LINE__, __VA_ARGS__)

// ---- Block copies

struct reader {
    const char *name;
    unsigned long (*copy)(void *, const void *, unsigned long);
    bool clears; // the part not read is cleared (else left as it was)
};

const reader readers[] = {
    {"_copy_from_user", _copy_from_user, true},
    {"__copy_from_user_ll", __copy_from_user_ll, true},
    {"__copy_from_user_ll_nozero", __copy_from_user_ll_nozero, false},
    {"__copy_from_user_ll_nocache", __copy_from_user_ll_nocache, true},
    {"__copy_from_user_ll_nocache_nozero", __copy_from_user_ll_nocache_nozero, false},
    {"copy_from_user_nmi", copy_from_user_nmi, false},
};

// A read of n bytes from `before` bytes below the hole into a buffer at
// offset dst_off.
struct read_case {
    unsigned long before, n, dst_off;
    bool exact; // the source meets the hole on a word boundary: the count is exact
};

const read_case read_cases[] = {
    {60, 100, 0, true}, // 40 not copied, and those 40 bytes cleared
    {64, 100, 0, true},
    {4, 100, 0, true},
    {0, 8, 0, true},
    {100, 100, 0, true},
    {200, 300, 0, true},
    {61, 100, 3, false}, // misaligned: a word across the hole fails whole
    {130, 200, 1, false},
};

// What a read must leave whatever path it took: no fewer bytes reported
// than really failed, the bytes reported copied right, the rest cleared
// or untouched, nothing outside the n bytes touched.
void check_read(ktest *t, const user_mapping &m, const reader &r, const read_case &c, unsigned long mask)
{
    static char buf[320] __aligned(8);
    char *dst = buf + 8 + c.dst_off;
    unsigned long src = kHole - c.before;
    memset(buf, 0x5a, sizeof(buf));
    unsigned long left = r.copy(dst, user<const void>(src), c.n);
    unsigned long shortfall = c.n > c.before ? c.n - c.before : 0;
    // Only the unrolled reads may report more: they touch the source up
    // to 64 bytes ahead of what they copy.
    bool touches = mask && c.n >= 64 && (((unsigned long)dst ^ src) & mask);
    if (left < shortfall || left > c.n || (c.exact && !touches && left != shortfall))
        CASE_FAIL(t, "%s mask %lu before %lu n %lu: %lu not copied, %lu unreadable", r.name, mask, c.before,
                  c.n, left, shortfall);
    if (left > c.n)
        return;
    unsigned long done = c.n - left;
    if (!m.holds(src, dst, done))
        CASE_FAIL(t, "%s mask %lu before %lu: the %lu bytes copied differ", r.name, mask, c.before, done);
    for (unsigned long i = done; i < c.n; i++)
        if (dst[i] != (r.clears ? 0 : 0x5a)) {
            CASE_FAIL(t, "%s mask %lu before %lu: byte %lu of the rest is %#x", r.name, mask, c.before, i,
                      dst[i] & 0xff);
            break;
        }
    if (dst[-1] != 0x5a || dst[c.n] != 0x5a)
        CASE_FAIL(t, "%s mask %lu before %lu: written outside the copy", r.name, mask, c.before);
}

void reads_stop_at_the_hole(ktest *t)
{
    user_mapping m(t);
    if (!m.ok())
        return;
    with_limit u(USER_DS);
    m.fill(kFirst, 2 * PAGE_SIZE);
    for (unsigned long mask : {0ul, 7ul}) {
        with_movsl_mask mm(mask);
        for (const reader &r : readers)
            for (const read_case &c : read_cases)
                check_read(t, m, r, c, mask);
    }
}

// Whole copies, with no fault, on every path: word moves, the unrolled
// blocks, the non-temporal blocks.
void reads_and_writes_without_a_fault(ktest *t)
{
    user_mapping m(t);
    if (!m.ok())
        return;
    with_limit u(USER_DS);
    m.fill(kFirst, 2 * PAGE_SIZE);
    static char buf[1100] __aligned(8);
    for (unsigned long mask : {0ul, 7ul}) {
        with_movsl_mask mm(mask);
        for (unsigned long off : {0ul, 1ul, 3ul})
            for (unsigned long n : {1ul, 7ul, 63ul, 64ul, 65ul, 200ul, 1029ul}) {
                unsigned long src = kFirst + 4096 - 500 + off * 5;
                for (const reader &r : readers) {
                    memset(buf, 0, sizeof(buf));
                    unsigned long left = r.copy(buf + off, user<const void>(src), n);
                    if (left || !m.holds(src, buf + off, n))
                        CASE_FAIL(t, "%s mask %lu off %lu n %lu: %lu not copied", r.name, mask, off, n, left);
                }
                // And back, to another place.
                unsigned long dst = kFirst + 3 + off;
                KT_EXPECT_EQ(t, _copy_to_user(user<void>(dst), buf + off, n), 0);
                KT_EXPECT(t, m.holds(dst, buf + off, n));
            }
    }
}

struct write_case {
    unsigned long before, n, src_off;
    bool exact;
};

void writes_stop_at_the_hole(ktest *t)
{
    user_mapping m(t);
    if (!m.ok())
        return;
    with_limit u(USER_DS);
    static char src[320] __aligned(8);
    for (unsigned int i = 0; i < sizeof(src); i++)
        src[i] = (char)(i * 13 + 5);
    // With movsl_mask set, a source offset that misaligns the two buffers
    // takes the unrolled path; exact counts still hold there.
    const write_case cases[] = {{60, 100, 0, true},   {4, 100, 0, true},   {100, 100, 0, true},
                                {128, 200, 4, true},  {130, 200, 0, false}, {61, 100, 3, false},
                                {130, 200, 1, false}};
    using writer = unsigned long (*)(void *, const void *, unsigned long);
    const writer writers[] = {_copy_to_user, __copy_to_user_ll, copy_to_user};
    for (unsigned long mask : {0ul, 7ul}) {
        with_movsl_mask mm(mask);
        for (writer w : writers)
            for (const write_case &c : cases) {
                unsigned long dst = kHole - c.before;
                m.set(dst, 0x5a, c.before);
                unsigned long left = w(user<void>(dst), src + c.src_off, c.n);
                unsigned long shortfall = c.n > c.before ? c.n - c.before : 0;
                if (left < shortfall || left > c.n || (c.exact && left != shortfall))
                    CASE_FAIL(t, "write mask %lu before %lu n %lu: %lu not copied", mask, c.before, c.n, left);
                else if (!m.holds(dst, src + c.src_off, c.n - left))
                    CASE_FAIL(t, "write mask %lu before %lu: the bytes reported copied differ", mask, c.before);
            }
    }
}

// The checked forms refuse a bad range before touching anything, even
// when part of it could be reached.
void checked_copies_refuse_bad_ranges(ktest *t)
{
    user_mapping m(t);
    if (!m.ok())
        return;
    static char kernel_data[32] = "kernel data";
    char buf[32];
    m.fill(kLast, PAGE_SIZE);
    with_limit u(USER_DS);

    struct {
        unsigned long addr, n;
    } const bad[] = {
        {PAGE_OFFSET - 16, 32},      // runs past the limit; the first 16 bytes are mapped
        {(unsigned long)kernel_data, sizeof(kernel_data)},
        {0xfffffff0ul, 32},          // wraps around the address space
        {1, ~0ul},
    };
    for (const auto &b : bad) {
        unsigned long n = b.n < sizeof(buf) ? b.n : sizeof(buf);
        memset(buf, 0x5a, sizeof(buf));
        KT_EXPECT_EQ(t, _copy_from_user(buf, user<const void>(b.addr), n), n);
        KT_EXPECT(t, !memchr_inv(buf, 0, n));
        KT_EXPECT(t, !access_ok(user<const void>(b.addr), b.n));
    }
    const char saved_last = *m.kernel_view(PAGE_OFFSET - 16);
    memset(buf, 0x77, sizeof(buf));
    KT_EXPECT_EQ(t, _copy_to_user(user<void>(PAGE_OFFSET - 16), buf, 32), 32);
    KT_EXPECT_EQ(t, *m.kernel_view(PAGE_OFFSET - 16), saved_last);
    KT_EXPECT_EQ(t, _copy_to_user(kernel_data, buf, sizeof(buf)), sizeof(buf));
    KT_EXPECT_EQ(t, clear_user(kernel_data, sizeof(kernel_data)), sizeof(kernel_data));
    KT_EXPECT_EQ(t, clear_user(user<void>(PAGE_OFFSET - 16), 32), 32);
    KT_EXPECT_EQ(t, *m.kernel_view(PAGE_OFFSET - 16), saved_last);
    KT_EXPECT_STREQ(t, kernel_data, "kernel data");

    // Up to the limit exactly is fine; an empty range at the limit too.
    KT_EXPECT_EQ(t, _copy_from_user(buf, user<const void>(PAGE_OFFSET - 16), 16), 0);
    KT_EXPECT(t, m.holds(PAGE_OFFSET - 16, buf, 16));
    KT_EXPECT(t, access_ok(user<const void>(PAGE_OFFSET), 0));
    KT_EXPECT(t, access_ok(user<const void>(0), PAGE_OFFSET));
    KT_EXPECT(t, !access_ok(user<const void>(PAGE_OFFSET), 1));

    // With the limit raised, kernel memory is reachable by the same calls.
    with_limit k(KERNEL_DS);
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, _copy_from_user(buf, kernel_data, sizeof(buf)), 0);
    KT_EXPECT_STREQ(t, buf, "kernel data");
    KT_EXPECT_EQ(t, _copy_from_user(buf, user<const void>(0xfffffff0ul), 32), 32);
    KT_EXPECT(t, access_ok(user<const void>(0xc0000000ul), 0x3fffffff));
    KT_EXPECT(t, !access_ok(user<const void>(0xc0000000ul), 0x40000000));
}

void clears_stop_at_the_hole(ktest *t)
{
    user_mapping m(t);
    if (!m.ok())
        return;
    with_limit u(USER_DS);
    for (unsigned long before : {60ul, 61ul, 3ul, 100ul}) {
        unsigned long dst = kHole - before;
        m.set(dst, 0x5a, before);
        unsigned long left = clear_user(user<void>(dst), 100);
        unsigned long shortfall = 100 - before;
        // Aligned to the hole the count is exact; otherwise a word across
        // it is not cleared at all.
        if (left < shortfall || left > shortfall + 3 || (before % 4 == 0 && left != shortfall))
            CASE_FAIL(t, "clear_user %lu before the hole: %lu not cleared", before, left);
        else if (!m.all_are(dst, 0, 100 - left))
            CASE_FAIL(t, "clear_user %lu before the hole: a byte reported cleared is not", before);
        KT_EXPECT_EQ(t, __clear_user(user<void>(dst), 100), left);
    }
    // Whole pages at every alignment.
    for (unsigned long off = 0; off < 4; off++) {
        m.set(kFirst, 0x5a, 2 * PAGE_SIZE);
        KT_EXPECT_EQ(t, clear_user(user<void>(kFirst + off), 2 * PAGE_SIZE - 4), 0);
        KT_EXPECT(t, m.all_are(kFirst + off, 0, 2 * PAGE_SIZE - 4));
        KT_EXPECT_EQ(t, *m.kernel_view(kFirst + off + 2 * PAGE_SIZE - 4), 0x5a);
    }
    // The unchecked form does not look at the limit.
    static char kernel_buf[13];
    memset(kernel_buf, 1, sizeof(kernel_buf));
    KT_EXPECT_EQ(t, __clear_user(kernel_buf, sizeof(kernel_buf)), 0);
    KT_EXPECT(t, !memchr_inv(kernel_buf, 0, sizeof(kernel_buf)));
}

// ---- Single values

template <typename T>
void single_values_of(ktest *t, const user_mapping &m, T value)
{
    const unsigned long size = sizeof(T);
    // A round trip on mapped memory, at every alignment.
    for (unsigned long off = 0; off < 8; off++) {
        T *p = user<T>(kFirst + 100 + off);
        KT_EXPECT_EQ(t, put_user(value, p), 0);
        KT_EXPECT(t, m.holds(kFirst + 100 + off, &value, size));
        T got = 0;
        KT_EXPECT_EQ(t, get_user(got, p), 0);
        KT_EXPECT(t, got == value);
        got = 0;
        KT_EXPECT_EQ(t, __get_user(got, p), 0);
        KT_EXPECT(t, got == value);
        KT_EXPECT_EQ(t, __put_user((T)(value + 1), p), 0);
        KT_EXPECT_EQ(t, get_user(got, p), 0);
        KT_EXPECT(t, got == (T)(value + 1));
    }
    // In the hole, or reaching into it: -EFAULT, and the value read is 0.
    for (unsigned long addr : {kHole, kHole - size / 2, kHole + PAGE_SIZE - size}) {
        if (addr == kHole - size / 2 && size == 1)
            continue;
        T got = value;
        KT_EXPECT_EQ(t, get_user(got, user<const T>(addr)), -EFAULT);
        KT_EXPECT(t, got == 0);
        got = value;
        KT_EXPECT_EQ(t, __get_user(got, user<const T>(addr)), -EFAULT);
        KT_EXPECT(t, got == 0);
        KT_EXPECT_EQ(t, put_user(value, user<T>(addr)), -EFAULT);
        KT_EXPECT_EQ(t, __put_user(value, user<T>(addr)), -EFAULT);
    }
    // The limit: the last whole object below it is fine; one byte higher
    // is refused before any access, so nothing below the limit is written.
    T *last = user<T>(PAGE_OFFSET - size);
    KT_EXPECT_EQ(t, put_user(value, last), 0);
    T got = 0;
    KT_EXPECT_EQ(t, get_user(got, last), 0);
    KT_EXPECT(t, got == value);
    if (size > 1) {
        T *over = user<T>(PAGE_OFFSET - size + 1);
        m.set(PAGE_OFFSET - size + 1, 0x5a, size - 1);
        got = value;
        KT_EXPECT_EQ(t, get_user(got, over), -EFAULT);
        KT_EXPECT(t, got == 0);
        KT_EXPECT_EQ(t, put_user(value, over), -EFAULT);
        KT_EXPECT(t, m.all_are(PAGE_OFFSET - size + 1, 0x5a, size - 1));
    }
    // Kernel memory is out of reach of the checked forms.
    static T kernel_value;
    kernel_value = value;
    got = value;
    KT_EXPECT_EQ(t, get_user(got, &kernel_value), -EFAULT);
    KT_EXPECT(t, got == 0);
    KT_EXPECT_EQ(t, put_user((T)0, &kernel_value), -EFAULT);
    KT_EXPECT(t, kernel_value == value);
}

void single_values(ktest *t)
{
    user_mapping m(t);
    if (!m.ok())
        return;
    with_limit u(USER_DS);
    single_values_of<u8>(t, m, 0xa5);
    single_values_of<u16>(t, m, 0xa55a);
    single_values_of<u32>(t, m, 0xdeadbeef);
    single_values_of<u64>(t, m, 0x0123456789abcdefull);

    // The value converts through the user type: a signed byte widens with
    // its sign, a pointer reads whole.
    *m.kernel_view(kFirst) = (char)0xff;
    int wide = 0;
    KT_EXPECT_EQ(t, get_user(wide, user<const s8>(kFirst)), 0);
    KT_EXPECT_EQ(t, wide, -1);
    KT_EXPECT_EQ(t, put_user(user<char>(0x12345678), user<char *>(kFirst + 8)), 0);
    char *ptr = nullptr;
    KT_EXPECT_EQ(t, get_user(ptr, user<char *const>(kFirst + 8)), 0);
    KT_EXPECT_EQ(t, (unsigned long)ptr, 0x12345678ul);

    // Raised to the whole address space: kernel memory is reachable, an
    // object that wraps is not.
    with_limit k(KERNEL_DS);
    static u32 kernel_word = 0x600dcafe;
    u32 w = 0;
    KT_EXPECT_EQ(t, get_user(w, &kernel_word), 0);
    KT_EXPECT_EQ(t, w, 0x600dcafe);
    KT_EXPECT_EQ(t, put_user(0x12345678u, &kernel_word), 0);
    KT_EXPECT_EQ(t, kernel_word, 0x12345678u);
    u64 q = 1;
    KT_EXPECT_EQ(t, get_user(q, user<const u64>(0xfffffffcul)), -EFAULT);
    KT_EXPECT_EQ(t, q, 0);
    KT_EXPECT_EQ(t, put_user(w, user<u32>(0xfffffffeul)), -EFAULT);
}

// ---- Strings

void strncpy_from_user_cases(ktest *t)
{
    user_mapping m(t);
    if (!m.ok())
        return;
    with_limit u(USER_DS);
    char dst[64];
    memcpy(m.kernel_view(kFirst), "abc", 4);
    const char *abc = user<const char>(kFirst);
    memset(dst, 'Z', sizeof(dst));
    KT_EXPECT_EQ(t, strncpy_from_user(dst, abc, 10), 3);
    KT_EXPECT_STREQ(t, dst, "abc");
    memset(dst, 'Z', sizeof(dst));
    KT_EXPECT_EQ(t, strncpy_from_user(dst, abc, 3), 3);
    KT_EXPECT(t, !memcmp(dst, "abcZ", 4)); // no NUL stored
    KT_EXPECT_EQ(t, strncpy_from_user(dst, abc, 0), 0);
    KT_EXPECT_EQ(t, strncpy_from_user(dst, abc, -5), 0);

    // Bytes beyond count are never written, whole words or not.
    memcpy(m.kernel_view(kFirst), "abcdefghijklmnop", 17);
    for (long count = 1; count < 12; count++) {
        memset(dst, 'Z', sizeof(dst));
        KT_EXPECT_EQ(t, strncpy_from_user(dst, abc, count), count);
        KT_EXPECT(t, !memcmp(dst, "abcdefghijklmnop", count));
        KT_EXPECT_EQ(t, dst[count], 'Z');
    }

    // At every alignment: a string whose NUL is the last byte before the
    // hole is whole; one that runs into the hole is a fault, unless count
    // ends first.
    for (unsigned long len = 0; len < 12; len++) {
        unsigned long s = kHole - len - 1;
        m.set(s, 'q', len);
        *m.kernel_view(kHole - 1) = 0;
        memset(dst, 'Z', sizeof(dst));
        KT_EXPECT_EQ(t, strncpy_from_user(dst, user<const char>(s), 40), (long)len);
        KT_EXPECT_EQ(t, dst[len], 0);
        *m.kernel_view(kHole - 1) = 'q';
        KT_EXPECT_EQ(t, strncpy_from_user(dst, user<const char>(s), 40), -EFAULT);
        KT_EXPECT_EQ(t, strncpy_from_user(dst, user<const char>(s), (long)len + 1), (long)len + 1);
    }
    KT_EXPECT_EQ(t, strncpy_from_user(dst, user<const char>(kHole), 8), -EFAULT);

    // The address limit: it ends a string as a fault does, and a source at
    // or above it is refused.
    memcpy(m.kernel_view(PAGE_OFFSET - 4), "abc", 4);
    KT_EXPECT_EQ(t, strncpy_from_user(dst, user<const char>(PAGE_OFFSET - 4), 10), 3);
    memcpy(m.kernel_view(PAGE_OFFSET - 4), "wxyz", 4);
    KT_EXPECT_EQ(t, strncpy_from_user(dst, user<const char>(PAGE_OFFSET - 4), 10), -EFAULT);
    KT_EXPECT_EQ(t, strncpy_from_user(dst, user<const char>(PAGE_OFFSET - 4), 4), 4);
    KT_EXPECT_EQ(t, strncpy_from_user(dst, user<const char>(PAGE_OFFSET), 4), -EFAULT);
    static const char kernel_text[] = "kernel";
    KT_EXPECT_EQ(t, strncpy_from_user(dst, kernel_text, 10), -EFAULT);
    with_limit k(KERNEL_DS);
    KT_EXPECT_EQ(t, strncpy_from_user(dst, kernel_text, 10), 6);
    KT_EXPECT_STREQ(t, dst, "kernel");
}

void strnlen_user_cases(ktest *t)
{
    user_mapping m(t);
    if (!m.ok())
        return;
    with_limit u(USER_DS);
    memcpy(m.kernel_view(kFirst), "abc", 4);
    const char *abc = user<const char>(kFirst);
    KT_EXPECT_EQ(t, strnlen_user(abc, 10), 4);
    KT_EXPECT_EQ(t, strnlen_user(abc, 4), 4);
    KT_EXPECT(t, strnlen_user(abc, 2) > 2);
    KT_EXPECT_EQ(t, strnlen_user(abc, 0), 0);
    KT_EXPECT_EQ(t, strnlen_user(abc, -1), 0);
    KT_EXPECT_EQ(t, strlen_user(abc), 4);
    KT_EXPECT_EQ(t, strnlen_user(user<const char>(kHole), 10), 0);
    KT_EXPECT_EQ(t, strlen_user(user<const char>(kHole)), 0);

    // At every alignment before the hole.
    for (unsigned long len = 0; len < 12; len++) {
        unsigned long s = kHole - len - 1;
        m.set(s, 'q', len);
        *m.kernel_view(kHole - 1) = 0;
        KT_EXPECT_EQ(t, strnlen_user(user<const char>(s), 100), (long)len + 1);
        KT_EXPECT_EQ(t, strlen_user(user<const char>(s)), (long)len + 1);
        *m.kernel_view(kHole - 1) = 'q';
        KT_EXPECT_EQ(t, strnlen_user(user<const char>(s), 100), 0);
        KT_EXPECT_EQ(t, strlen_user(user<const char>(s)), 0);
        // Bounded before the hole, the scan stops in time.
        KT_EXPECT_EQ(t, strnlen_user(user<const char>(s), (long)len + 1), (long)len + 2);
    }

    // The limit ends the scan: no NUL below it is 0 ("longer than n" only
    // when n ended the scan first).
    memcpy(m.kernel_view(PAGE_OFFSET - 4), "abc", 4);
    KT_EXPECT_EQ(t, strnlen_user(user<const char>(PAGE_OFFSET - 4), 100), 4);
    memcpy(m.kernel_view(PAGE_OFFSET - 4), "wxyz", 4);
    KT_EXPECT_EQ(t, strnlen_user(user<const char>(PAGE_OFFSET - 4), 100), 0);
    KT_EXPECT_EQ(t, strlen_user(user<const char>(PAGE_OFFSET - 4)), 0);
    KT_EXPECT_EQ(t, strnlen_user(user<const char>(PAGE_OFFSET - 4), 4), 5);
    KT_EXPECT_EQ(t, strnlen_user(user<const char>(PAGE_OFFSET - 3), 2), 3);
    KT_EXPECT_EQ(t, strnlen_user(user<const char>(PAGE_OFFSET), 100), 0);
}

// ---- The copy that never sleeps

void copy_from_user_nmi_cases(ktest *t)
{
    user_mapping m(t);
    if (!m.ok())
        return;
    m.fill(kFirst, 2 * PAGE_SIZE);
    int count = preempt_count();
    char buf[100];
    // Its own bound is PAGE_OFFSET, whatever the task's limit.
    with_limit k(KERNEL_DS);
    static const char kernel_data[16] = "kernel";
    memset(buf, 0x5a, sizeof(buf));
    KT_EXPECT_EQ(t, copy_from_user_nmi(buf, kernel_data, sizeof(kernel_data)), sizeof(kernel_data));
    KT_EXPECT_EQ(t, copy_from_user_nmi(buf, user<const void>(PAGE_OFFSET - 8), 9), 9);
    KT_EXPECT_EQ(t, copy_from_user_nmi(buf, user<const void>(0xfffffff0ul), 32), 32);
    KT_EXPECT(t, !memchr_inv(buf, 0x5a, sizeof(buf)));
    KT_EXPECT_EQ(t, copy_from_user_nmi(buf, user<const void>(PAGE_OFFSET - 8), 8), 0);

    // While the head domain runs it copies nothing at all.
    // Allocated, not static: the test image must leave the ISA DMA zone room.
    static oflux_domain *head_domain = static_cast<oflux_domain *>(kzalloc(sizeof(oflux_domain), GFP_KERNEL_CTX));
    KT_EXPECT(t, head_domain != nullptr);
    if (!head_domain)
        return;
    static oflux_percpu_domain_data head_stage;
    head_stage.domain = head_domain;
    memset(buf, 0x5a, sizeof(buf));
    unsigned long flags = hard_local_irq_save();
    oflux_percpu_domain_data *saved = __oflux_current_context();
    __oflux_set_current_context(&head_stage);
    unsigned long left = copy_from_user_nmi(buf, user<const void>(kFirst), 50);
    __oflux_set_current_context(saved);
    hard_local_irq_restore(flags);
    KT_EXPECT_EQ(t, left, 50);
    KT_EXPECT(t, !memchr_inv(buf, 0x5a, sizeof(buf)));

    // Back in the root domain it copies; a fault only shortens the copy.
    KT_EXPECT_EQ(t, copy_from_user_nmi(buf, user<const void>(kFirst), 50), 0);
    KT_EXPECT(t, m.holds(kFirst, buf, 50));
    KT_EXPECT_EQ(t, copy_from_user_nmi(buf, user<const void>(kHole - 20), 50), 30);
    KT_EXPECT_EQ(t, preempt_count(), count);
}

// A copy into an object too small for it is refused and reported, once
// for each place that asks.
void oversized_copy_warns_once(ktest *t)
{
    user_mapping m(t);
    if (!m.ok())
        return;
    with_limit u(USER_DS);
    unsigned long taint = tainted_mask;
    static char small[8];
    volatile unsigned long n = 16;
    for (int round = 0; round < 2; round++) {
        memset(small, 0x5a, sizeof(small));
        ktest_capture_begin();
        unsigned long left = copy_from_user(small, user<const void>(kFirst), n);
        const char *log = ktest_capture_end();
        KT_EXPECT_EQ(t, left, 16);
        KT_EXPECT(t, !memchr_inv(small, 0, sizeof(small)));
        KT_EXPECT_EQ(t, strstr(log, "Buffer overflow detected!\n") != nullptr, round == 0);
    }
    n = 8;
    m.fill(kFirst, 8);
    ktest_capture_begin();
    KT_EXPECT_EQ(t, copy_from_user(small, user<const void>(kFirst), n), 0);
    KT_EXPECT(t, !strstr(ktest_capture_end(), "Buffer overflow"));
    KT_EXPECT(t, m.holds(kFirst, small, 8));
    tainted_mask = taint;
}

// ---- The library's users of the copies, at the hole

void library_users_at_the_hole(ktest *t)
{
    user_mapping m(t);
    if (!m.ok())
        return;
    with_limit u(USER_DS);

    unsigned int v = 7;
    memcpy(m.kernel_view(kHole - 3), "42\n", 3);
    KT_EXPECT_EQ(t, kstrtouint_from_user(user<const char>(kHole - 3), 3, 10, &v), 0);
    KT_EXPECT_EQ(t, v, 42u);
    KT_EXPECT_EQ(t, kstrtouint_from_user(user<const char>(kHole - 3), 4, 10, &v), -EFAULT);
    KT_EXPECT_EQ(t, v, 42u);

    DECLARE_BITMAP(bits, 64);
    memcpy(m.kernel_view(kHole - 2), "ff", 2);
    KT_EXPECT_EQ(t, bitmap_parse_user(user<const char>(kHole - 2), 2, bits, 64), 0);
    KT_EXPECT_EQ(t, bitmap_weight(bits, 64), 8);
    KT_EXPECT_EQ(t, bitmap_parse_user(user<const char>(kHole - 2), 3, bits, 64), -EFAULT);
    memcpy(m.kernel_view(kHole - 4), "1-3,", 4);
    KT_EXPECT_EQ(t, bitmap_parselist_user(user<const char>(kHole - 4), 3, bits, 64), 0);
    KT_EXPECT_EQ(t, bitmap_weight(bits, 64), 3);
    KT_EXPECT_EQ(t, bitmap_parselist_user(user<const char>(kHole - 4), 5, bits, 64), -EFAULT);

    kfifo_static<unsigned char, 64> fifo;
    unsigned int copied = 99;
    m.fill(kHole - 10, 10);
    // A word across the hole may fail whole: up to 3 readable bytes may
    // count as not copied, never an unreadable one as copied.
    KT_EXPECT_EQ(t, kfifo_from_user(&fifo, user<const void>(kHole - 10), 20, &copied), -EFAULT);
    KT_EXPECT(t, copied <= 10 && copied >= 7);
    KT_EXPECT_EQ(t, kfifo_len(&fifo), copied);
    KT_EXPECT(t, m.holds(kHole - 10, fifo.buf, copied));
    unsigned int in = copied;
    // To an 8-byte aligned place 4 bytes before the hole: exactly 4.
    KT_EXPECT_EQ(t, kfifo_to_user(&fifo, user<void>(kHole - 4), 10, &copied), -EFAULT);
    KT_EXPECT_EQ(t, copied, 4u);
    KT_EXPECT_EQ(t, kfifo_len(&fifo), in - 4);

    unsigned char kbuf[16];
    struct iovec iov[2] = {{user<void>(kHole - 20), 8}, {user<void>(kHole - 4), 8}};
    KT_EXPECT_EQ(t, memcpy_fromiovec(kbuf, iov, 12), 0);
    KT_EXPECT_EQ(t, memcpy_fromiovec(kbuf, iov, 4), -EFAULT);
}

} // namespace

KTEST_SUITE(uaccess, KTEST_CASE(reads_stop_at_the_hole), KTEST_CASE(reads_and_writes_without_a_fault),
            KTEST_CASE(writes_stop_at_the_hole), KTEST_CASE(checked_copies_refuse_bad_ranges),
            KTEST_CASE(clears_stop_at_the_hole), KTEST_CASE(single_values), KTEST_CASE(strncpy_from_user_cases),
            KTEST_CASE(strnlen_user_cases), KTEST_CASE(copy_from_user_nmi_cases),
            KTEST_CASE(oversized_copy_warns_once), KTEST_CASE(library_users_at_the_hole));

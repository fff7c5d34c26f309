// The trace ring buffer's record encoding: the length a payload takes on
// the page, and what the payload address and ring_buffer_event_length make
// of each record type, on records laid out by hand as a reader finds them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <tovix/ring_buffer.h>

namespace {

TEST(TraceRingEvent, LengthOnThePage)
{
    struct row {
        unsigned payload, length;
    } rows[] = {
        {0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 12}, {108, 112}, {111, 116}, {112, 116},
        {113, 124}, {116, 124}, {117, 128}, {4068, 4076}, {4069, 4080}, {4072, 4080}, {4073, 4084},
        {4076, 4084},
    };
    for (const row &r : rows)
        EXPECT_EQ(rb_calculate_event_length(r.payload), r.length) << "payload " << r.payload;
    // The largest payload fills a whole data area, and no more.
    EXPECT_EQ(rb_calculate_event_length(BUF_MAX_DATA_SIZE), BUF_PAGE_SIZE);
    EXPECT_EQ(BUF_PAGE_SIZE, 4084u);
    EXPECT_EQ(BUF_MAX_DATA_SIZE, 4076u);
}

// Words as they lie on a page, little-endian: header, then array.
struct words {
    alignas(4) uint32_t w[8] = {};
    ring_buffer_event *event(unsigned at = 0) { return reinterpret_cast<ring_buffer_event *>(&w[at]); }
};

uint32_t header(unsigned type_len, unsigned delta) { return (delta << 5) | type_len; }

TEST(TraceRingEvent, HeaderBitLayout)
{
    words r;
    r.w[0] = header(7, 0x5abcdef);
    EXPECT_EQ(r.event()->type_len, 7u);
    EXPECT_EQ(r.event()->time_delta, 0x5abcdefu);
    r.event()->type_len = RINGBUF_TYPE_PADDING;
    r.event()->time_delta = 1;
    EXPECT_EQ(r.w[0], header(29, 1));
}

TEST(TraceRingEvent, LengthAndDataByType)
{
    struct row {
        const char *what;
        uint32_t w0, w1, w2, w3;
        unsigned length;
        int data_word; // payload's word index, -1 for none checked
    } rows[] = {
        {"small data, one word", header(1, 3), 0, 0, 0, 4, 1},
        {"small data, 28 words", header(28, 0), 0, 0, 0, 112, 1},
        {"large data: array[0] is length less the header", header(0, 9), 120, 0, 0, 116, 2},
        {"largest data", header(0, 0), 4080, 0, 0, 4076, 2},
        {"discarded record", header(RINGBUF_TYPE_PADDING, 1), 12, 0, 0, 16, -1},
        {"null padding", header(RINGBUF_TYPE_PADDING, 0), 0, 0, 0, 0xFFFFFFFFu, -1},
        {"time stamp", header(RINGBUF_TYPE_TIME_STAMP, 0), 0, 0, 0, 16, -1},
        {"time extend before small data", header(RINGBUF_TYPE_TIME_EXTEND, 5), 2, header(2, 0), 0, 8, 3},
        {"time extend before large data", header(RINGBUF_TYPE_TIME_EXTEND, 5), 2, header(0, 0), 200, 196, 4},
    };
    for (const row &r : rows) {
        words w;
        w.w[0] = r.w0;
        w.w[1] = r.w1;
        w.w[2] = r.w2;
        w.w[3] = r.w3;
        EXPECT_EQ(ring_buffer_event_length(w.event()), r.length) << r.what;
        if (r.data_word >= 0)
            EXPECT_EQ(ring_buffer_event_data(w.event()), static_cast<void *>(&w.w[r.data_word])) << r.what;
    }
}

} // namespace

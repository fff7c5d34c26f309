// The console write path against a recording display driver: what lands
// in the screen buffer, which runs reach con_putcs, and what the parser
// answers, for the sequences whose handling is easy to get wrong.
#include <gtest/gtest.h>

#include <string>

#include <tovix/kbd_kern.h>
#include <tovix/notifier.h>
#include <tovix/vt_kern.h>

#include "drivers/tty/vt/vt_parse.h"
#include "parse_env.h"

using vtparse_host::test_console;
using vtparse_host::rec;

namespace {

constexpr unsigned short REPL = 0xFE; // the stand-in font's U+FFFD glyph

TEST(VtParse, ControlsActInsideASequence)
{
    test_console con(20, 5);
    con.write("top");
    con.write("\033[5;1H"); // last row
    // The LF inside the sequence scrolls the screen, then H lands at 1;5.
    con.write("\033[1;\n5H");
    EXPECT_EQ(con.vc.vc_x, 4u);
    EXPECT_EQ(con.vc.vc_y, 0u);
    ASSERT_EQ(rec.scrolls.size(), 1u);
    EXPECT_EQ(con.row_text(0), ""); // "top" scrolled away
    EXPECT_EQ(con.vc.vc_state, (unsigned)ESnormal);
}

TEST(VtParse, SplitAcrossWritesAndSingleByteCsi)
{
    test_console con(20, 5);
    con.write("\033");
    con.write("[");
    con.write("1");
    con.write("2G");
    EXPECT_EQ(con.vc.vc_x, 11u);
    // 0x9B starts a sequence on a translating console.
    con.write("\033%@");
    con.write("\x9b" "3G");
    EXPECT_EQ(con.vc.vc_x, 2u);
    EXPECT_EQ(con.row_text(0), "");
}

TEST(VtParse, Utf8Decoding)
{
    struct {
        const char *in;
        std::vector<unsigned short> glyphs; // row 0 from column 0
    } cases[] = {
        {"\xC3" "A", {REPL, 'A'}},          // cut short: U+FFFD, then the byte itself
        {"\xC0\x80", {REPL}},               // overlong NUL
        {"\xED\xA0\x80", {REPL}},           // surrogate
        {"\xEF\xBF\xBE", {REPL}},           // U+FFFE
        {"\xC3\xA9z", {0xE9, 'z'}},         // é
        {"\x80z", {REPL, 'z'}},             // stray continuation
        {"\xFEz", {REPL, 'z'}},
        {"\xE0\x80\xAF", {REPL}},           // overlong "/"
        {"\xE2\x94\x80", {0xC4}},           // U+2500 through the font map
        {"\xC3\x1b[2Gq", {REPL, 'q'}},      // ESC ends the sequence and still acts
    };
    for (auto &c : cases) {
        test_console con(20, 3);
        con.write(c.in);
        for (size_t i = 0; i < c.glyphs.size(); i++)
            EXPECT_EQ(con.cell(i, 0) & 0xff, c.glyphs[i]) << c.in << " cell " << i;
        EXPECT_EQ(con.vc.vc_x, c.glyphs.size()) << c.in;
    }
}

TEST(VtParse, DoubleWidthWrapsAsOneCharacter)
{
    test_console con(10, 3);
    con.write("\033[10G\xE4\xB8\x80"); // U+4E00 from the last column
    EXPECT_EQ(con.cell(9, 0) & 0xff, 0xDB);
    EXPECT_EQ(con.cell(0, 1) & 0xff, ' ');
    EXPECT_EQ(con.vc.vc_y, 1u);
    EXPECT_EQ(con.vc.vc_x, 1u);
    // The wrap closes the first run: one cell on each row.
    ASSERT_EQ(rec.putcs.size(), 2u);
    EXPECT_EQ(rec.putcs[0].row, 0);
    EXPECT_EQ(rec.putcs[0].col, 9);
    EXPECT_EQ(rec.putcs[0].cells.size(), 1u);
    EXPECT_EQ(rec.putcs[1].row, 1);
    EXPECT_EQ(rec.putcs[1].col, 0);
    EXPECT_EQ(rec.putcs[1].cells.size(), 1u);
}

TEST(VtParse, AutoWrapOffOverwritesTheLastCell)
{
    test_console con(10, 3);
    con.write("\033[?7l0123456789ABC");
    EXPECT_EQ(con.row_text(0), "012345678C");
    EXPECT_EQ(con.vc.vc_y, 0u);
    con.write("\033[?7h\rxxxxxxxxxxyy");
    EXPECT_EQ(con.row_text(0), "xxxxxxxxxx");
    EXPECT_EQ(con.row_text(1), "yy");
}

TEST(VtParse, RunsReachTheDriverPerRowAndNotWhenHidden)
{
    test_console con(10, 3);
    con.write("hello");
    ASSERT_EQ(rec.putcs.size(), 1u);
    EXPECT_EQ(rec.putcs[0].cells.size(), 5u);
    EXPECT_EQ(rec.putcs[0].cells[0], (unsigned short)(0x0700 | 'h'));
    rec.putcs.clear();
    con.write("ab\r\ncd");
    ASSERT_EQ(rec.putcs.size(), 2u);
    EXPECT_EQ(rec.putcs[0].row, 0);
    EXPECT_EQ(rec.putcs[0].col, 5);
    EXPECT_EQ(rec.putcs[1].row, 1);
    EXPECT_EQ(rec.putcs[1].col, 0);
    // Another console shown: cells are written, nothing is drawn.
    struct vc_data other {};
    con.display = &other;
    rec.putcs.clear();
    con.write("zz");
    EXPECT_TRUE(rec.putcs.empty());
    EXPECT_EQ(con.row_text(1), "cdzz");
}

TEST(VtParse, InsertModeShiftsTheRow)
{
    test_console con(10, 3);
    con.write("abc\033[4h\033[1GXY");
    EXPECT_EQ(con.row_text(0), "XYabc");
    con.write("\033[4lZ");
    EXPECT_EQ(con.row_text(0), "XYZbc");
}

TEST(VtParse, SelectGraphicRendition)
{
    struct {
        const char *seq;
        unsigned char color;
        unsigned intensity;
    } cases[] = {
        {"\033[38;5;196m", 0x04, 2},    // red 212: VGA red, bold
        {"\033[38;2;0;0;0m", 0x00, 1},  // black, normal intensity
        {"\033[38;2;255m", 0x07, 1},    // too few: the 2 is consumed, 255 ignored
        {"\033[38;2;60;60;60m", 0x00, 2}, // dark grey is bright black
        {"\033[38;5;15m", 0x07, 2},     // bright white
        {"\033[48;5;21m", 0x17, 1},     // blue background
        {"\033[48;2;255;255;255m", 0x77, 1},
        {"\033[31;42m", 0x24, 1},
        {"\033[5;41;49m", 0x07, 1},     // 49: default background
        {"\033[1;2m", 0x07, 0},
        {"\033[1;22m", 0x07, 1},
        {"\033[32;39m", 0x07, 1},
        {"\033[31;0m", 0x07, 1},
        {"\033[38m", 0x07, 1},          // no sub-mode at all
        {"\033[38;5m", 0x07, 1},        // sub-mode without its colour
    };
    for (auto &c : cases) {
        test_console con(10, 3);
        con.write(c.seq);
        EXPECT_EQ(con.vc.vc_color, c.color) << c.seq + 1;
        EXPECT_EQ(con.vc.vc_intensity, c.intensity) << c.seq + 1;
    }
    test_console con(10, 3);
    con.write("\033[5;7;4;3m");
    EXPECT_TRUE(con.vc.vc_blink && con.vc.vc_reverse && con.vc.vc_underline && con.vc.vc_italic);
    con.write("\033[25;27;24;23m");
    EXPECT_FALSE(con.vc.vc_blink || con.vc.vc_reverse || con.vc.vc_underline || con.vc.vc_italic);
}

TEST(VtParse, ColourFrom256)
{
    struct {
        int i;
        unsigned char r, g, b;
    } cases[] = {
        {1, 0xaa, 0, 0}, {12, 0x55, 0x55, 0xff}, {16, 0, 0, 0}, {21, 0, 0, 212},
        {196, 212, 0, 0}, {231, 212, 212, 212}, {232, 8, 8, 8}, {255, 238, 238, 238},
        {59, 42, 42, 42},
    };
    for (auto &c : cases) {
        struct rgb v;
        rgb_from_256(c.i, &v);
        EXPECT_EQ(v.r, c.r) << c.i;
        EXPECT_EQ(v.g, c.g) << c.i;
        EXPECT_EQ(v.b, c.b) << c.i;
    }
}

TEST(VtParse, ScrollingRegion)
{
    test_console con(10, 5);
    con.write("\033[3;4H\033[2;2r");
    EXPECT_EQ(con.vc.vc_top, 0u);
    EXPECT_EQ(con.vc.vc_bottom, 5u);
    EXPECT_EQ(con.vc.vc_y, 2u); // refused: the cursor stays
    con.write("\033[2;3r");
    EXPECT_EQ(con.vc.vc_top, 1u);
    EXPECT_EQ(con.vc.vc_bottom, 3u);
    EXPECT_EQ(con.vc.vc_x, 0u);
    EXPECT_EQ(con.vc.vc_y, 0u);
    con.write("\033[3;6r");
    EXPECT_EQ(con.vc.vc_bottom, 3u); // beyond the screen: refused
    // Origin mode: rows count from the region, moves stay inside it.
    con.write("\033[?6h\033[2;1H\033[6n");
    EXPECT_EQ(con.vc.vc_y, 2u);
    EXPECT_EQ(rec.replies, "\033[2;1R");
    con.write("\033[9B");
    EXPECT_EQ(con.vc.vc_y, 2u);
    con.write("\033[9A");
    EXPECT_EQ(con.vc.vc_y, 1u);
}

TEST(VtParse, Replies)
{
    struct {
        const char *seq;
        const char *reply;
    } cases[] = {
        {"\033[c", "\033[?6c"}, {"\033Z", "\033[?6c"}, {"\033[1c", ""},
        {"\033[5n", "\033[0n"}, {"\033[4;7H\033[6n", "\033[4;7R"}, {"\033[?6n", ""},
        {"\033[?5n", ""},
    };
    for (auto &c : cases) {
        test_console con(10, 5);
        con.write(c.seq);
        EXPECT_EQ(rec.replies, c.reply) << c.seq + 1;
    }
}

TEST(VtParse, SettermCommands)
{
    struct {
        const char *seq;
        int blank, pitch, duration;
    } cases[] = {
        {"\033[9;0]", 0, 750, 31},      {"\033[9;100]", 3600, 750, 31},
        {"\033[9;5]", 300, 750, 31},    {"\033[11;1999]", 600, 750, 499},
        {"\033[11;2000]", 600, 750, 0}, {"\033[11;100]\033[11]", 600, 750, 31},
        {"\033[10;440]", 600, 440, 31}, {"\033[10;440]\033[10]", 600, 750, 31},
    };
    for (auto &c : cases) {
        test_console con(10, 3);
        blankinterval = 600;
        con.write(c.seq);
        EXPECT_EQ(blankinterval, c.blank) << c.seq + 1;
        EXPECT_EQ((int)con.vc.vc_bell_pitch, c.pitch) << c.seq + 1;
        EXPECT_EQ((int)con.vc.vc_bell_duration, c.duration) << c.seq + 1;
    }
    blankinterval = 600;
    test_console con(10, 3);
    con.write("\033[14;2]");
    EXPECT_EQ(vesa_off_interval, 2 * 60 * 250);
    con.write("\033[12;1]\033[12;5]\033[12;0]"); // only console 0 exists
    EXPECT_EQ(rec.switches, std::vector<int>{0});
    con.write("\033[1;1]\033[4m");
    EXPECT_EQ(con.vc.vc_ulcolor, 4); // ANSI red in VGA order
    con.write("\007");
    ASSERT_EQ(rec.bells.size(), 1u);
    EXPECT_EQ(rec.bells[0], std::make_pair(750u, 31u));
}

TEST(VtParse, PaletteAndOperatingSystemCommands)
{
    test_console con(10, 3);
    con.write("\033]P0ff0000");
    EXPECT_EQ(con.vc.vc_palette[0], 0xff);
    EXPECT_EQ(con.vc.vc_palette[1], 0);
    EXPECT_EQ(con.vc.vc_palette[2], 0);
    EXPECT_EQ(rec.palette_loads, 1);
    // A non-hexadecimal byte abandons the sequence; the rest is text.
    con.write("\033]P1ffx0000");
    EXPECT_EQ(con.vc.vc_palette[3], 170); // entry 1 as it was
    EXPECT_EQ(con.vc.vc_palette[4], 0);
    EXPECT_EQ(con.vc.vc_palette[5], 0);
    EXPECT_EQ(con.row_text(0), "0000");
    con.write("\033]R");
    EXPECT_EQ(rec.palette_resets, 1);
    // A title, line feeds and all, is swallowed up to BEL.
    test_console osc(10, 3);
    osc.write("\033]0;a title\nmore\007ok");
    EXPECT_EQ(osc.row_text(0), "ok");
    EXPECT_EQ(osc.vc.vc_y, 0u);
    EXPECT_TRUE(rec.bells.empty());
}

TEST(VtParse, PrivateModes)
{
    test_console con(10, 3);
    con.write("\033[?25l");
    EXPECT_EQ(con.vc.vc_deccm, 0u);
    con.write("\033[?25h");
    EXPECT_EQ(con.vc.vc_deccm, 1u);
    con.write("\033[?5h\033[?5h");
    EXPECT_EQ(rec.inverts, 1);
    EXPECT_EQ(con.vc.vc_decscnm, 1u);
    con.write("\033[?5l");
    EXPECT_EQ(rec.inverts, 2);
    con.write("\033[?1000h");
    EXPECT_EQ(con.vc.vc_report_mouse, 2u);
    con.write("\033[?9h");
    EXPECT_EQ(con.vc.vc_report_mouse, 1u);
    con.write("\033[?9l");
    EXPECT_EQ(con.vc.vc_report_mouse, 0u);
    con.write("\033[?1;8h");
    EXPECT_EQ(rec.kbd_modes, (1u << VC_CKMODE) | (1u << VC_REPEAT));
    con.write("\033[?3h");
    EXPECT_EQ(con.vc.vc_deccolm, 1u);
    con.write("\033[?2;0;0c");
    EXPECT_EQ(con.vc.vc_cursor_type, 2u);
    con.write("\033[?17;127;16c");
    EXPECT_EQ(con.vc.vc_cursor_type, 17u | 127u << 8 | 16u << 16);
    con.write("\033[?0c");
    EXPECT_EQ(con.vc.vc_cursor_type, 2u);
    con.write("\033[?1;2m");
    EXPECT_EQ(con.vc.vc_complement_mask, 0x0102);
    EXPECT_EQ(rec.selection_clears, 1);
    con.write("\033[?m");
    EXPECT_EQ(con.vc.vc_complement_mask, 0x7700);
    // Any other final character after "?" does nothing.
    con.write("\033[?5C");
    EXPECT_EQ(con.vc.vc_x, 0u);
    EXPECT_EQ(con.vc.vc_ques, 0u);
}

TEST(VtParse, NewLineModeAndKeypad)
{
    test_console con(10, 3);
    con.write("\033[20hab\ncd");
    EXPECT_EQ(con.row_text(1), "cd");
    con.write("\033[20l\nef");
    EXPECT_EQ(con.row_text(2), "  ef");
    con.write("\033=");
    EXPECT_TRUE(rec.kbd_modes & (1u << VC_APPLIC));
    con.write("\033>");
    EXPECT_FALSE(rec.kbd_modes & (1u << VC_APPLIC));
}

TEST(VtParse, ParametersWrapAndOverflow)
{
    test_console con(80, 3);
    con.write("\033[4294967297C"); // 2^32 + 1 wraps to 1
    EXPECT_EQ(con.vc.vc_x, 1u);
    // The sixteenth ";" ends the sequence; what follows is text.
    std::string s = "\033[";
    for (int i = 0; i < 16; i++)
        s += ';';
    con.write("\r" + s + "Z");
    EXPECT_EQ(con.row_text(0), "Z");
    EXPECT_EQ(con.vc.vc_state, (unsigned)ESnormal);
    con.write("\033[[A"); // function-key echo: swallowed
    EXPECT_EQ(con.row_text(0), "Z");
}

TEST(VtParse, TabStops)
{
    test_console con(20, 3);
    con.write("\tX");
    EXPECT_EQ(con.cell(8, 0) & 0xff, 'X');
    con.write("\033[3g\r\tY");
    EXPECT_EQ(con.cell(19, 0) & 0xff, 'Y');
    con.write("\033[1;4H\033H\r\tZ");
    EXPECT_EQ(con.cell(3, 0) & 0xff, 'Z');
    con.write("\033[1;4H\033[0g\r\tW");
    EXPECT_EQ(con.cell(19, 0) & 0xff, 'W');
}

TEST(VtParse, EraseAndEdit)
{
    struct {
        const char *seq;
        const char *row;
    } cases[] = {
        {"\033[1;3H\033[K", "ab"},        {"\033[1;3H\033[1K", "   def"},
        {"\033[1;3H\033[2K", ""},         {"\033[1;3H\033[2X", "ab  ef"},
        {"\033[1;3H\033[2P", "abef"},     {"\033[1;3H\033[99P", "ab"},
        {"\033[1;3H\033[2@", "ab  cdef"}, {"\033[1;3H\033[0@", "ab cdef"},
        {"\033[1;3H\033[5K", "abcdef"},   {"\033[2J", ""},
        {"\033[1;3H\033[1J", "   def"},   {"\033[1;3H\033[J", "ab"},
        {"\033#8", "EEEEEEEEEE"},
    };
    for (auto &c : cases) {
        test_console con(10, 3);
        con.write("abcdef");
        con.write(c.seq);
        EXPECT_EQ(con.row_text(0), c.row) << c.seq + 1;
    }
    test_console con(10, 3);
    con.write("abcdef\033[1;3H\033[2X");
    ASSERT_EQ(rec.clears.size(), 1u);
    EXPECT_EQ(rec.clears[0].col, 2);
    EXPECT_EQ(rec.clears[0].width, 2);
    EXPECT_EQ(con.vc.vc_video_erase_char & 0xff, ' '); // after the alignment test too
}

TEST(VtParse, InsertAndDeleteLines)
{
    test_console con(10, 4);
    con.write("a\r\nb\r\nc\r\nd\033[2;1H\033[L");
    EXPECT_EQ(con.row_text(1), "");
    EXPECT_EQ(con.row_text(2), "b");
    EXPECT_EQ(con.row_text(3), "c");
    ASSERT_FALSE(rec.scrolls.empty());
    EXPECT_EQ(rec.scrolls.back().dir, 2);
    con.write("\033[2M");
    EXPECT_EQ(con.row_text(1), "c");
    EXPECT_EQ(con.row_text(2), "");
    EXPECT_EQ(rec.scrolls.back().dir, 1);
    EXPECT_EQ(rec.scrolls.back().lines, 2u);
}

TEST(VtParse, CharacterSets)
{
    test_console con(10, 3);
    con.write("\033%@\033(0q\033(Bq");
    EXPECT_EQ(con.cell(0, 0) & 0xff, 0xC4);
    EXPECT_EQ(con.cell(1, 0) & 0xff, 'q');
    con.write("\016q\017q"); // SO selects G1, line drawing by default
    EXPECT_EQ(con.cell(2, 0) & 0xff, 0xC4);
    EXPECT_EQ(con.cell(3, 0) & 0xff, 'q');
    // Save and restore carry the designations and the rendition.
    con.write("\033(0\033[1m\0337\033(B\033[0m\033[3;3H\0338");
    EXPECT_EQ(con.vc.vc_x, 4u);
    EXPECT_EQ(con.vc.vc_y, 0u);
    EXPECT_EQ(con.vc.vc_G0_charset, 1u);
    EXPECT_EQ(con.vc.vc_intensity, 2u);
    con.write("q");
    EXPECT_EQ(con.cell(4, 0) & 0xff, 0xC4);
    con.write("\033%G");
    EXPECT_EQ(con.vc.vc_utf, 1u);
}

TEST(VtParse, GlyphsTheFontLacks)
{
    test_console con(10, 3);
    con.write("a\xE2\x80\x8B" "b"); // zero width: nothing drawn
    EXPECT_EQ(con.row_text(0), "ab");
    rec.has_replacement_glyph = false;
    rec.putcs.clear();
    con.write("\xC4\x80" "c"); // U+0100: no glyph, no U+FFFD: inverted "?"
    EXPECT_EQ(con.cell(2, 0), (unsigned short)(0x7000 | '?'));
    EXPECT_EQ(con.cell(3, 0), (unsigned short)(0x0700 | 'c'));
    // The inverted cell is a run of its own.
    ASSERT_EQ(rec.putcs.size(), 2u);
    EXPECT_EQ(rec.putcs[0].cells.size(), 1u);
    EXPECT_EQ(rec.putcs[1].col, 3);
}

TEST(VtParse, ControlBytesOnATranslatingConsole)
{
    test_console con(10, 3);
    // Through the PC table byte 1 is a glyph, not a control; 14 acts even
    // while controls are displayed.
    con.write("\033%@\033[11m\x01\x0e");
    EXPECT_EQ(con.cell(0, 0) & 0xff, 1);
    EXPECT_EQ(con.vc.vc_charset, 1u);
    con.write("\033[10m\x7f");
    EXPECT_EQ(con.vc.vc_x, 1u);       // 127 is dropped
}

int stop_x_notifier(struct notifier_block *, unsigned long event, void *data)
{
    auto *p = static_cast<struct vt_notifier_param *>(data);
    return event == VT_PREWRITE && p->c == 'x' ? NOTIFY_STOP : NOTIFY_OK;
}

TEST(VtParse, PreWriteNotifierDropsCharacters)
{
    test_console con(10, 3);
    struct notifier_block nb {};
    nb.notifier_call = stop_x_notifier;
    atomic_notifier_chain_register(&vt_notifier_list, &nb);
    con.write("axbx");
    atomic_notifier_chain_unregister(&vt_notifier_list, &nb);
    EXPECT_EQ(con.row_text(0), "ab");
}

TEST(VtParse, WritesThatTakeNothing)
{
    test_console con(10, 3);
    con.tty.stopped = 1;
    EXPECT_EQ(con.write("abc"), 0);
    con.tty.stopped = 0;
    EXPECT_EQ(con.write("abc"), 3);
    con.tty.driver_data = nullptr;
    EXPECT_EQ(con.write("abc"), 0);
    con.tty.driver_data = &con.vc;
    vc_cons[0].d = nullptr;
    EXPECT_EQ(con.write("abc"), 0);
    vc_cons[0].d = &con.vc;
    EXPECT_EQ(con.row_text(0), "abc");
    EXPECT_EQ(vtparse_host::console_lock_depth, 0); // every early return dropped the lock
}

TEST(VtParse, ResetRestoresEveryMode)
{
    test_console con(10, 3);
    con.write("\033[?7l\033[1;31m\033[4h\033[?6h\033[2;3r\033(0\033%@\033[3gtext\033c");
    EXPECT_EQ(con.vc.vc_decawm, 1u);
    EXPECT_EQ(con.vc.vc_decim, 0u);
    EXPECT_EQ(con.vc.vc_decom, 0u);
    EXPECT_EQ(con.vc.vc_intensity, 1u);
    EXPECT_EQ(con.vc.vc_color, 0x07);
    EXPECT_EQ(con.vc.vc_top, 0u);
    EXPECT_EQ(con.vc.vc_bottom, 3u);
    EXPECT_EQ(con.vc.vc_G0_charset, 0u);
    EXPECT_EQ(con.vc.vc_utf, 1u);
    EXPECT_EQ(con.vc.vc_tab_stop[0], 0x01010100u);
    EXPECT_EQ(rec.kbd_resets, 1);
    EXPECT_EQ(con.row_text(0), "");
    EXPECT_EQ(con.vc.vc_x + con.vc.vc_y, 0u);
}

TEST(VtParse, KeyboardLights)
{
    test_console con(10, 3);
    con.write("\033[0q\033[1q\033[2q\033[3q\033[4q");
    EXPECT_EQ(rec.leds, (std::vector<int>{0, 1, 2, 4}));
}

TEST(VtParse, DoubleWidthTable)
{
    struct {
        u32 cp;
        bool wide;
    } cases[] = {{0x10FF, false}, {0x1100, true}, {0x115F, true}, {0x1160, false}, {0x2329, true},
                 {0x303F, false}, {0x4E00, true}, {0xD7A3, true}, {0xD7A4, false}, {0xFFE6, true},
                 {0xFFE7, false}, {0x3FFFD, true}, {0x3FFFE, false}, {0x41, false}};
    for (auto &c : cases)
        EXPECT_EQ(vt_is_double_width(c.cp), c.wide) << std::hex << c.cp;
}

} // namespace

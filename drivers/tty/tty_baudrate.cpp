// Line speeds in the control flags: the speed codes of the output and input
// fields, the table that maps them to bits per second, and the encoding of
// a requested speed back into the flags.  Pure arithmetic on a settings
// record: no locks, no allocation (the host tests build it as it stands).
#include <tovix/tty_termios.h>

namespace {

constexpr speed_t baud_table[] = {0,      50,      75,      110,     134,     150,     200,     300,
                                  600,    1200,    1800,    2400,    4800,    9600,    19200,   38400,
                                  57600,  115200,  230400,  460800,  500000,  576000,  921600,  1000000,
                                  1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

constexpr tcflag_t baud_bits[] = {B0,       B50,      B75,      B110,     B134,     B150,     B200,
                                  B300,     B600,     B1200,    B1800,    B2400,    B4800,    B9600,
                                  B19200,   B38400,   B57600,   B115200,  B230400,  B460800,  B500000,
                                  B576000,  B921600,  B1000000, B1152000, B1500000, B2000000, B2500000,
                                  B3000000, B3500000, B4000000};

constexpr int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(n_baud_table == 31);
static_assert(sizeof(baud_bits) / sizeof(baud_bits[0]) == 31);

} // namespace

extern "C" {

speed_t tty_termios_baud_rate(struct ktermios *termios)
{
    unsigned int cbaud = termios->c_cflag & CBAUD;
    if (cbaud == BOTHER)
        return termios->c_ospeed;
    if (cbaud & CBAUDEX) {
        cbaud &= ~CBAUDEX;
        // An extension code with no low bits names no speed: read it as B0.
        if (cbaud < 1 || cbaud + 15 > (unsigned int)n_baud_table)
            termios->c_cflag &= ~CBAUDEX;
        else
            cbaud += 15;
    }
    return baud_table[cbaud];
}

speed_t tty_termios_input_baud_rate(struct ktermios *termios)
{
    unsigned int cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
    if (cbaud == B0)
        return tty_termios_baud_rate(termios);
    if (cbaud == BOTHER)
        return termios->c_ispeed;
    if (cbaud & CBAUDEX) {
        cbaud &= ~CBAUDEX;
        if (cbaud < 1 || cbaud + 15 > (unsigned int)n_baud_table)
            termios->c_cflag &= ~(CBAUDEX << IBSHIFT);
        else
            cbaud += 15;
    }
    return baud_table[cbaud];
}

// A speed within 2% of a table entry takes that entry's code; one that
// matches none is kept as "other speed" in c_ospeed/c_ispeed.  A record
// already on "other speed" gets no tolerance, so a user's exact odd speed
// survives being encoded again.
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
    int ofound = -1, ifound = -1;
    speed_t oclose = obaud / 50, iclose = ibaud / 50;
    bool ibinput = false;

    if ((termios->c_cflag & CBAUD) == BOTHER)
        oclose = 0;
    if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
        iclose = 0;
    if ((termios->c_cflag >> IBSHIFT) & CBAUD)
        ibinput = true;

    if (obaud == 0)
        ibaud = 0;
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;
    termios->c_cflag &= ~CBAUD;
    termios->c_cflag &= ~(CBAUD << IBSHIFT);

    for (int i = 0; i < n_baud_table; i++) {
        if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
            termios->c_cflag |= baud_bits[i];
            ofound = i;
        }
        if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
            // Input at the output's speed stays implicit unless the
            // caller had asked for a separate input speed.
            if (ofound == i && !ibinput) {
                ifound = i;
            } else {
                ifound = i;
                termios->c_cflag |= (baud_bits[i] << IBSHIFT);
            }
        }
    }

    if (ofound == -1)
        termios->c_cflag |= BOTHER;
    if (ifound == -1 && (ibaud != obaud || ibinput))
        termios->c_cflag |= (BOTHER << IBSHIFT);
}

} // extern "C"

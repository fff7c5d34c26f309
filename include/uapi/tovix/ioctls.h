// Command numbers of the ioctl calls every file answers, and those of
// regular files and filesystems.
#pragma once

#define FIONREAD 0x541B // bytes readable (int)
#define FIONBIO 0x5421  // non-blocking mode on/off (int)
#define FIONCLEX 0x5450 // clear close-on-exec
#define FIOCLEX 0x5451  // set close-on-exec
#define FIOASYNC 0x5452 // asynchronous notification on/off (int)
#define FIOQSIZE 0x5460 // bytes used by the inode (64-bit)

#define FIBMAP 1  // logical block to device block (int)
#define FIGETBSZ 2 // the filesystem's block size (int)

#define FIFREEZE 0xC0045877u // freeze the filesystem
#define FITHAW 0xC0045878u   // thaw it

#define FS_IOC_FIEMAP 0xC020660Bu // extent map (struct fiemap)

// Preallocation (struct space_resv), in its 32- and 64-bit forms.
#define FS_IOC_RESVSP 0x402C5828u
#define FS_IOC_RESVSP64 0x402C582Au

// Terminals.  The settings calls copy the records of <tovix/termbits.h>.
#define TTY_GET_SETTINGS 0x5401        // struct termios out
#define TTY_SET_SETTINGS 0x5402        // struct termios in
#define TTY_SET_SETTINGS_DRAIN 0x5403  // ... after the output drained
#define TTY_SET_SETTINGS_FLUSH 0x5404  // ... after the output drained and the input was flushed
#define TTY_GET_TERMIO 0x5405          // struct termio out
#define TTY_SET_TERMIO 0x5406          // struct termio in
#define TTY_SET_TERMIO_DRAIN 0x5407
#define TTY_SET_TERMIO_FLUSH 0x5408
#define TTY_SEND_BREAK 0x5409          // int: 0 sends a quarter-second break
#define TTY_FLOW_CONTROL 0x540A        // int: TCOOFF, TCOON, TCIOFF, TCION
#define TTY_FLUSH 0x540B               // int: TCIFLUSH, TCOFLUSH, TCIOFLUSH
#define TTY_SET_EXCLUSIVE 0x540C
#define TTY_CLEAR_EXCLUSIVE 0x540D
#define TTY_SET_CTTY 0x540E            // int: steal from another session (privileged)
#define TTY_GET_PGRP 0x540F            // pid_t out: the foreground group
#define TTY_SET_PGRP 0x5410            // pid_t in
#define TTY_OUTPUT_QUEUED 0x5411       // int out: bytes not yet sent
#define TIOCSTI 0x5412                 // char in: pushed as if received
#define TTY_GET_WINSIZE 0x5413         // struct winsize out
#define TTY_SET_WINSIZE 0x5414         // struct winsize in
#define TTY_GET_MODEM 0x5415           // int out: TIOCM_* bits
#define TTY_SET_MODEM_BITS 0x5416      // int in: bits to set
#define TTY_CLEAR_MODEM_BITS 0x5417    // int in: bits to clear
#define TTY_SET_MODEM 0x5418           // int in: the new bits
#define TTY_GET_SOFT_CARRIER 0x5419    // int out
#define TTY_SET_SOFT_CARRIER 0x541A    // int in
#define TTY_INPUT_QUEUED FIONREAD      // int out: bytes a read would find
#define TTY_REDIRECT_CONSOLE 0x541D
#define SERIAL_GET_INFO 0x541E         // struct serial_struct out
#define SERIAL_SET_INFO 0x541F         // struct serial_struct in
#define PTY_PACKET_MODE 0x5420        // int in: a master's packet mode on/off
#define TTY_SET_NONBLOCKING FIONBIO
#define TTY_DROP_CTTY 0x5422
#define TTY_SET_LDISC 0x5423           // int in: a line discipline number
#define TTY_GET_LDISC 0x5424           // int out
#define TTY_SEND_BREAK_TENTHS 0x5425   // int: tenths of a second (0: a quarter second)
#define TTY_BREAK_ON 0x5427
#define TTY_BREAK_OFF 0x5428
#define TTY_GET_SID 0x5429             // pid_t out: the session the terminal controls
#define TTY_GET_SETTINGS2 0x802C542Au  // struct termios2 out
#define TTY_SET_SETTINGS2 0x402C542Bu  // struct termios2 in
#define TTY_SET_SETTINGS2_DRAIN 0x402C542Cu
#define TTY_SET_SETTINGS2_FLUSH 0x402C542Du
#define TTY_GET_TERMIOX 0x5432         // struct termiox out
#define TTY_SET_TERMIOX 0x5433
#define TTY_SET_TERMIOX_FLUSH 0x5434
#define TTY_SET_TERMIOX_DRAIN 0x5435
#define TTY_GET_DEVICE 0x80045432u     // unsigned int out: the device number, user encoding
#define PTY_GET_NUMBER 0x80045430u    // unsigned int out: a master's pair number
#define PTY_SET_LOCK 0x40045431u      // int in: non-zero locks the slave against opens
#define PTY_SEND_SIGNAL 0x40045436u   // by value: a signal for the slave's foreground group
#define TTY_VHANGUP 0x5437             // hang the terminal up (privileged)
#define PTY_GET_PACKET_MODE 0x80045438u // int out
#define PTY_GET_LOCK 0x80045439u      // int out
#define TTY_GET_EXCLUSIVE 0x80045440u  // int out
#define SERIAL_AUTOCONFIG 0x5453
#define SERIAL_GET_WILD 0x5454
#define SERIAL_SET_WILD 0x5455
#define TTY_GET_LOCKED_SETTINGS 0x5456 // struct termios out: the lock mask
#define TTY_SET_LOCKED_SETTINGS 0x5457 // struct termios in (privileged)
#define SERIAL_GET_LSR 0x5459          // int out: transmitter empty
#define TTY_WAIT_MODEM_CHANGE 0x545C   // int in: the TIOCM_* lines to wait for
#define TTY_GET_ICOUNT 0x545D          // struct serial_icounter_struct out

// Modem lines (TTY_GET_MODEM and the setters; the setters take only
// DTR, RTS, OUT1, OUT2 and LOOP).
#define TIOCM_LE 0x001
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_ST 0x008
#define TIOCM_SR 0x010
#define TIOCM_CTS 0x020
#define TIOCM_CAR 0x040
#define TIOCM_RNG 0x080
#define TIOCM_DSR 0x100
#define TIOCM_CD TIOCM_CAR
#define TIOCM_RI TIOCM_RNG
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000

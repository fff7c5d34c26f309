// The events poll reports for a file and that files' wake-ups carry as keys.
#pragma once

#define POLLIN 0x0001     // data to read
#define POLLPRI 0x0002    // urgent data to read
#define POLLOUT 0x0004    // writing will not block
#define POLLERR 0x0008    // error
#define POLLHUP 0x0010    // hung up
#define POLLNVAL 0x0020   // not an open file
#define POLLRDNORM 0x0040 // normal data to read
#define POLLRDBAND 0x0080 // priority data to read
#define POLLWRNORM 0x0100 // normal data may be written
#define POLLWRBAND 0x0200 // priority data may be written
#define POLLMSG 0x0400
#define POLLRDHUP 0x2000 // the peer shut its writing down

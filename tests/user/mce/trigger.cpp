// The program the machine-check trigger starts when events were logged:
// it leaves a mark for the session to find.
#include "../runtime/ulib.h"

int main(int, char **, char **)
{
    long fd = sys_open("/tmp/mce-trigger-ran", O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        sys_close((int)fd);
    print("mce trigger ran\n");
    return 0;
}

// The terminal lock (`legacy_mutex`).  Holding it also holds a reference,
// so the terminal cannot be freed under its holder; of two terminals the
// lower address is locked first.
#include <tovix/tty.h>

#include <tovix/bug.h>
#include <tovix/printk.h>

extern "C" {

void tty_lock(struct tty_struct *tty)
{
    if (tty->magic != TTY_MAGIC) {
        pr_err("L Bad %p\n", tty);
        WARN_ON(1);
        return;
    }
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

void tty_unlock(struct tty_struct *tty)
{
    if (tty->magic != TTY_MAGIC) {
        pr_err("U Bad %p\n", tty);
        WARN_ON(1);
        return;
    }
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}

void tty_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    if (tty < tty2) {
        tty_lock(tty);
        tty_lock(tty2);
    } else {
        if (tty2 && tty2 != tty)
            tty_lock(tty2);
        tty_lock(tty);
    }
}

void tty_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    tty_unlock(tty);
    if (tty2 && tty2 != tty)
        tty_unlock(tty2);
}

} // extern "C"

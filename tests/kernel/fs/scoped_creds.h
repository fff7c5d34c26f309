// A scope of a test case run with changed credentials: a copy of the
// current ones, adjusted by the case, stands in for them until the scope
// ends.
#pragma once

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/uidgid.h>

class scoped_creds {
public:
    template <typename Adjust>
    explicit scoped_creds(Adjust adjust)
    {
        new_ = prepare_creds();
        if (!new_)
            return;
        adjust(new_);
        old_ = override_creds(new_);
    }
    ~scoped_creds()
    {
        if (!new_)
            return;
        revert_creds(old_);
        put_cred(new_);
    }
    scoped_creds(const scoped_creds &) = delete;
    scoped_creds &operator=(const scoped_creds &) = delete;

    // False when no copy could be made: the scope runs as before.
    bool ok() const { return new_ != nullptr; }

private:
    const struct cred *old_ = nullptr;
    struct cred *new_ = nullptr;
};

// An ordinary user (fsuid = fsgid = uid) with no capability but, when
// asked, CAP_FOWNER.
struct as_user : scoped_creds {
    explicit as_user(uid_t uid, bool fowner = false)
        : scoped_creds([=](struct cred *c) {
              c->fsuid = KUIDT_INIT(uid);
              c->fsgid = KGIDT_INIT(uid);
              c->cap_effective = CAP_EMPTY_SET;
              if (fowner)
                  cap_raise(c->cap_effective, CAP_FOWNER);
          })
    {
    }
};

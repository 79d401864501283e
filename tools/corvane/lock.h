// The lock against a second daemon on the same configuration file: a file
// in the runtime directory, named after the file's real path, held with
// flock and holding the daemon's pid.
#ifndef CORVANE_LOCK_H
#define CORVANE_LOCK_H

struct Lock {
    int fd = -1;
    char path[4096] = "";
};

// False, with the cause logged, when another daemon holds it or it cannot
// be taken.
bool take_lock(Lock& lock, const char* config);
void drop_lock(Lock& lock);

#endif

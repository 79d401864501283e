// The installation's service framework: parses its own options, turns
// signals into control commands, and runs the service in the foreground.
#ifndef CORVANE_SERVICE_H
#define CORVANE_SERVICE_H

enum yasr_service_cmd_enum {
    YASR_SERVICE_START = 0,
    YASR_SERVICE_STOP = 1,
    YASR_SERVICE_PAUSE = 2,
    YASR_SERVICE_RESUME = 3,
    YASR_SERVICE_REFRESH = 4,
};
typedef enum yasr_service_cmd_enum yasr_service_cmd;

typedef int (*yasr_service_start)(int argc, char** argv, void* arg);
typedef void (*yasr_service_ctrl)(yasr_service_cmd cmd, void* arg);

// Runs the service in the foreground. Call it from main before any other
// thread exists; name is the program name in usage and error messages,
// display_name the one in the --version line; arg is passed to every call
// of start and ctrl (the service's own object).
//
// Options: --config FILE (or --config=FILE) hands FILE to configmsg_setfile
// before start runs; --help and --version print to stdout and return 0
// without calling start; anything else, or --config without a file, prints
// usage to stderr and returns 64. Then start(argc, argv, arg) is called on the
// calling thread with the command line unchanged, and its status returned.
// 71: the control thread could not be set up (the cause is on stderr).
//
// SIGTERM, SIGINT and SIGHUP are blocked in the calling thread before
// anything else, so every thread that start creates has them blocked too; a
// control thread takes them from a signalfd and calls ctrl once for each
// (SIGTERM, SIGINT: YASR_SERVICE_STOP; SIGHUP: YASR_SERVICE_REFRESH), one
// call at a time, also for a signal that came while start was setting up.
// Like all standard signals, one sent again before the first is taken counts
// once. When start returns the control thread is joined (no ctrl call runs
// after this returns), signals still pending are discarded and the caller's
// mask is restored, but with the control signals left blocked: one that
// arrives as the process ends must not replace its exit status. SIGPIPE is
// ignored, so that writing to a stderr whose reader has gone fails instead of
// ending the service; so are SIGUSR1 and SIGUSR2, which mean nothing to it.
// The framework's descriptors are close-on-exec: a child of the service undoes
// the set-up by emptying its signal mask and setting every disposition back
// to its default.
int service_start(const char* name, const char* display_name, int argc, char** argv,
                  yasr_service_start start, yasr_service_ctrl ctrl, void* arg);

#endif

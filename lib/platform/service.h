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

typedef int (*yasr_service_start)(int argc, char** argv);
typedef void (*yasr_service_ctrl)(yasr_service_cmd cmd);

// Options: --config FILE, --help, --version. Calls start(argc, argv) on the
// calling thread and returns its status; ctrl is called from a control
// thread of the framework (never from a signal handler): SIGTERM and SIGINT
// give YASR_SERVICE_STOP, SIGHUP gives YASR_SERVICE_REFRESH.
int service_start(const char* name, const char* display_name, int argc, char** argv,
                  yasr_service_start start, yasr_service_ctrl ctrl, int flags);

#endif

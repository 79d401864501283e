#include "daemon.h"

int main(int argc, char** argv) {
    Daemon daemon;
    return service_start("corvane", "corvane", argc, argv, Daemon::start, Daemon::control, &daemon);
}

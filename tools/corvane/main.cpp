/*
 * Starts the daemon through service_start, passing it sch_main and service_ctrl.
 */
#include "corvane.h"

int main(int argc, char** argv) {
    return service_start("corvane", "corvane", argc, argv, sch_main, service_ctrl, 0);
}

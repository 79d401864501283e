// The daemon's entry points, shared by main and the daemon's unit tests.
#ifndef CORVANE_DAEMON_H
#define CORVANE_DAEMON_H

#include "service.h"

int sch_main(int argc, char** argv);
void service_ctrl(yasr_service_cmd cmd);
void service_refresh(void* p);
void scan_schedule_cb(const char* name, const char* sched);

// The function a refresh re-reads the configuration with: configmsg_refresh
// unless another is set (a test that holds a refresh under way); null
// restores it.
void sch_set_refresh_reader(int (*reader)(void));

#endif

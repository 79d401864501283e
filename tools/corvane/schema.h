// The daemon's settings as the configuration reader sees them: every
// table and key the daemon knows (the reader warns about the others), and
// the log's set-up from [log]. Shared with corvane-check, so that both
// know the same names.
#ifndef CORVANE_SCHEMA_H
#define CORVANE_SCHEMA_H

#include <string>

#include "config.h"
#include "placement.h"

// The top level of the daemon's file, for configmsg_setschema.
const config_known* daemon_schema();

// Sets the log up from "log.target" ("stderr", the default, "syslog" or
// "journal") and "log.level" (0-7, default 7) of the configuration loaded;
// a bad value is warned about and replaced by its default. Called again
// after a refresh it applies the new values. 0 on success, 1 when nothing
// is loaded.
int log_setup(const char* name);

// This node's name: "cluster.node" of the configuration loaded, else the
// host's name.
std::string node_name();

#endif

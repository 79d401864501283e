// The parsed configuration in force, for a component that reads a table of
// its own with the TOML library (the [cluster] settings), so that the file
// is never parsed twice. The [schedule] table is not in it.
#ifndef CORVANE_CONFIG_DOC_H
#define CORVANE_CONFIG_DOC_H

#include <toml++/toml.h>

#include "config.h"

// Null when c is null; valid until the next refresh or configmsg_free.
const toml::table* config_document(struct config_cache* c);

#endif

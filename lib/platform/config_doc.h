// The parsed configuration in force, for a component that reads a table of
// its own with the TOML library (the [cluster] settings), so that the file
// is never parsed twice. The [schedule] table is not in it.
#ifndef CORVANE_CONFIG_DOC_H
#define CORVANE_CONFIG_DOC_H

#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "config.h"

// Null when c is null; valid until the next refresh or configmsg_free.
const toml::table* config_document(struct config_cache* c);

// For the tests that hold the fast path of the common schedule line to
// toml++'s own verdict: text parsed as a read parses it, or with fast
// false by toml++ alone, into a cache of the caller's (configmsg_discard
// frees it); null when refused, configmsg_refusal() saying why.
struct config_cache* configmsg_parse(const std::string& text, bool fast);
// The schedule entries of a cache not yet scanned, in file order: each
// name with its line, or "\x01" when its value is not a string.
std::vector<std::pair<std::string, std::string>> config_entries(const struct config_cache* c);

#endif

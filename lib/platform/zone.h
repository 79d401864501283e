// The time zone that local times are in, as the C library picks it: TZ when
// set, else /etc/localtime. The C library takes a TZ it cannot read for UTC
// without a word; these say which zone is in force and warn about that.
#ifndef CORVANE_ZONE_H
#define CORVANE_ZONE_H

#include <string>

// The name of the zone in force: TZ's zone (without a leading ':'; a path
// under the zone directory as its name there), the zone /etc/localtime
// names, "UTC" when TZ is empty, unknown, or neither is there.
std::string zone_name();

// False when TZ is set to something the C library cannot use: no zone file
// of that name (under $TZDIR, else /usr/share/zoneinfo) and, without a
// leading ':', no POSIX TZ rule with an offset ("CET-1CEST", "UTC0").
bool zone_known();

// Empty when zone_known(), else a warning for the operator that names TZ.
std::string zone_warning();

#endif

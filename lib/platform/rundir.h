// The daemon's runtime directory, where its control socket and its lock
// live: $RUNTIME_DIRECTORY (systemd's RuntimeDirectory=; the first when it
// lists several), else /run/corvane for root, else $XDG_RUNTIME_DIR/corvane,
// else corvane-UID under $TMPDIR (default /tmp). The daemon and its client
// name the same place this way.
#ifndef CORVANE_RUNDIR_H
#define CORVANE_RUNDIR_H

#include <string>

std::string rundir_path();
// The control socket's default path for the daemon on the configuration
// file config: rundir_path() + "/control" for the build's default file,
// else "/control-" and 16 hex digits of the FNV-1a hash of its real path
// (its path as given when it has none), as the lock is named: daemons on
// two files have a socket each, and two names of one file share one.
std::string rundir_control_socket(const std::string& config);
// Makes dir (mode 0755) when it is missing. True when it is a directory of
// this user's, not a symlink, that no one else may write to, so that what
// the daemon puts there stays its own; else false with errno set (ENOTDIR,
// EPERM, or why it could not be made or looked at).
bool rundir_own_directory(const std::string& dir);

#endif

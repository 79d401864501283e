// The installation's configuration: one TOML file, read whole at init and
// at each refresh. Keys are TOML paths ("local.watcher.enable" is the key
// `enable` of the table [local.watcher]); schedule entries are the values
// of the table [schedule], reached only through configmsg_scanschedule.
// A file that group or others can write, that is owned by neither root nor
// the effective user, that is not a regular file, that is not valid TOML,
// or that has a NUL in any key or string is refused whole. Causes are
// logged through tavlog at severity 3 (on stderr until the log is set up).
// Not thread-safe: one context at a time.
#ifndef CORVANE_CONFIG_H
#define CORVANE_CONFIG_H

struct config_cache;  // a snapshot of the loaded configuration

// Called once per schedule entry with its name and its line; the line is
// null when the entry's value is not a string.
typedef void configmsg_scheduleproc_t(const char* name, const char* sched);

// Names the file to read, before configmsg_init. Without it the file is
// $CORVANE_CONFIG (when set and not empty), else /etc/corvane/corvane.toml;
// a null path returns to that.
void configmsg_setfile(const char* path);

// Loads the file. 0 on success; otherwise the cause is logged.
int configmsg_init(const char* reserved, int flags, const char* argv0);
// Sets the log up from "log.target" ("stderr", the default, or "syslog")
// and "log.level" (0-7, default 7); a bad value is warned about and
// replaced by its default. 0 on success, 1 when nothing is loaded.
int configmsg_initlog(const char* reserved, const char* name);
// Reports every schedule entry of the loaded configuration, in file order.
void configmsg_scanschedule(configmsg_scheduleproc_t* proc);
// The file that init read (as named, not resolved); empty before init.
const char* configmsg_path(void);
// Re-reads the file that init read. 0 on success; otherwise the previous
// configuration stays in force and the cause is logged.
int configmsg_refresh(void);
// Releases the configuration; every string it handed out goes with it.
void configmsg_free(void);

// Null before configmsg_init; the same pointer from then until
// configmsg_free, its contents replaced at each refresh.
config_cache* config_getdefaultcache(void);
// Each returns `def` when the key is absent, or, with a logged warning,
// when its value has another type.
int config_get_switch(config_cache* c, const char* key, int def);
// The string stays valid until configmsg_free, across refreshes.
const char* config_get_string(config_cache* c, const char* key, const char* def);
// An integer that does not fit an int has the wrong type.
int config_get_int(config_cache* c, const char* key, int def);

#endif

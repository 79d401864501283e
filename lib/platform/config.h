// The installation's configuration: one TOML file, read whole at init and
// at each refresh. Keys are TOML paths ("local.watcher.enable" is the key
// `enable` of the table [local.watcher]); schedule entries are the values
// of the table [schedule].
#ifndef CORVANE_CONFIG_H
#define CORVANE_CONFIG_H

struct config_cache;  // a snapshot of the loaded configuration

// Called once per schedule entry with its name and its line; the line is
// null when the entry's value is not a string.
typedef void configmsg_scheduleproc_t(const char* name, const char* sched);

// Names the file to read, before configmsg_init. Without it the file is
// $CORVANE_CONFIG, else /etc/corvane/corvane.toml.
void configmsg_setfile(const char* path);

// Loads the file. 0 on success; otherwise the cause is on stderr.
int configmsg_init(const char* reserved, int flags, const char* argv0);
// Sets the log up from "log.target" and "log.level". 0 on success.
int configmsg_initlog(const char* reserved, const char* name);
// Reports every schedule entry of the loaded configuration, in file order.
void configmsg_scanschedule(configmsg_scheduleproc_t* proc);
// Re-reads the file. 0 on success; otherwise the previous configuration
// stays in force and the cause is logged.
int configmsg_refresh(void);
// Releases the configuration; every string it handed out goes with it.
void configmsg_free(void);

config_cache* config_getdefaultcache(void);
// Each returns `def` when the key is absent, or, with a logged warning,
// when its value has another type.
int config_get_switch(config_cache* c, const char* key, int def);
// The string stays valid until configmsg_free.
const char* config_get_string(config_cache* c, const char* key, const char* def);
int config_get_int(config_cache* c, const char* key, int def);

#endif

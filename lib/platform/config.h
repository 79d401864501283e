// The installation's configuration: one TOML file, read whole at init and
// at each refresh. Keys are TOML paths ("local.watcher.enable" is the key
// `enable` of the table [local.watcher]); schedule entries are the values
// of the table [schedule], reached only through configmsg_scanschedule,
// and the options of the tables [job.NAME] through configmsg_scanjobs.
//
// Refused whole: a file that group or others can write, that is owned by
// neither root nor the effective user, that is not a regular file, that is
// larger than CONFIG_MAX_SIZE, that nests tables, arrays or dotted keys
// more than CONFIG_MAX_DEPTH levels deep, that is not valid TOML, that has
// a NUL in any key or string, whose `schedule` is not a table, or that
// cannot be read in the memory there is. Causes are logged through tavlog
// at severity 3 (on stderr until the log is set up); every key or table the
// daemon does not know is warned about at severity 4, with its line and
// column when a schema names what is known (configmsg_setschema). Not
// thread-safe: one context at a time.
#ifndef CORVANE_CONFIG_H
#define CORVANE_CONFIG_H

#include <stddef.h>

#include <atomic>

// Generous: a million schedule entries take about 50 MB.
#define CONFIG_MAX_SIZE (256u << 20)
#define CONFIG_MAX_DEPTH 64

// What configmsg_refresh returns.
enum {
    CONFIGMSG_REFRESHED = 0,  // a new text is in force
    CONFIGMSG_REFUSED = 1,    // the previous configuration stays in force
    CONFIGMSG_UNCHANGED = 2,  // the file holds exactly the text in force: nothing was parsed
    CONFIGMSG_SETTLING = 3,   // rewritten in place moments ago: ask again after
                              // configmsg_settle_ms(); nothing changed yet
};

struct config_cache;  // a snapshot of the loaded configuration

// Called once per schedule entry with its name, its line and the scan's
// argument; the line is null when the entry's value is not a string.
typedef void configmsg_scheduleproc_t(const char* name, const char* sched, void* arg);

// The value of one option, for configmsg_scanjobs.
enum config_type {
    CONFIG_STRING,  // str
    CONFIG_INT,     // num
    CONFIG_BOOL,    // num, 0 or 1
    CONFIG_TABLE,   // pairs: key, value, key, value, ..., null; a value that
                    // is not a string is null
    CONFIG_ARRAY,   // pairs: num elements, each a string or null when it is
                    // not one, then null
    CONFIG_OTHER,   // any other type; what names it
};
struct config_value {
    enum config_type type;
    const char* str;
    long long num;
    const char* const* pairs;
    const char* what;  // "a string", "an integer", "a floating-point number", ...
    unsigned line, column;
};
// Called once per key of a [job.NAME] table with the job's name, the key,
// its value and the scan's argument; the strings last for the call. Keys outside the known options
// have already been warned about.
typedef void configmsg_jobproc_t(const char* job, const char* key, const struct config_value* v,
                                 void* arg);

// The names a table knows, ending in a null name: a key's name with null
// keys for a value, or the known names of the table it names. "*" stands
// for any name; config_free_keys lets anything stand in a table.
struct config_known {
    const char* name;
    const struct config_known* keys;
};
extern const struct config_known config_free_keys[];
// The known names of the top level, before configmsg_init; keys and tables
// outside them are warned about. Null (the default): nothing is.
void configmsg_setschema(const struct config_known* root);

// Names the file to read, before configmsg_init. Without it the file is
// $CORVANE_CONFIG (when set and not empty), else CORVANE_DEFAULT_CONFIG
// (a build setting, /etc/corvane/corvane.toml unless set); a null path
// returns to that.
void configmsg_setfile(const char* path);
// The file init chose, for records such as "configuration FILE unchanged";
// "" before init.
const char* configmsg_getfile(void);

// Loads the file. 0 on success; otherwise the cause is logged. Once
// *cancel (may be null) turns true the read stops within 64 KB of the parse
// (or 50 ms of a file changing under it) and returns -1, logging nothing.
int configmsg_init(const char* reserved, int flags, const char* argv0,
                   const std::atomic<bool>* cancel = nullptr);
// Reports every schedule entry of the text read last, in file order, once:
// the scan releases the entries (each caller keeps what it needs), so a
// second scan reports nothing until a refresh reads a new text. The daemon
// scans after init and after each CONFIGMSG_REFRESHED, corvane-check once
// after init; an unchanged or refused refresh leaves nothing to scan.
void configmsg_scanschedule(configmsg_scheduleproc_t* proc, void* arg);
// The number of entries the next scan reports.
size_t configmsg_schedule_size(void);
// The same scan a slice at a time: reports the entries from *next on, and
// stops at the first multiple of 64 entries reached once CLOCK_MONOTONIC
// shows until_ns (ns), setting *next to where the next slice begins.
// False once the last entry is reported, when the entries go as after the
// whole scan; true while some are left.
bool configmsg_scanschedule_some(size_t* next, long long until_ns, configmsg_scheduleproc_t* proc,
                                 void* arg);
// Reports every key of every [job.NAME] table, jobs and keys in file order.
// A `job.NAME` that is not a table has been warned about and is left out.
void configmsg_scanjobs(configmsg_jobproc_t* proc, void* arg);
// Re-reads the file that init read: CONFIGMSG_REFRESHED, CONFIGMSG_REFUSED
// (the cause is logged), CONFIGMSG_UNCHANGED (same size and hash as the
// text in force, which is not kept), or CONFIGMSG_SETTLING for a
// file rewritten in place (the inode read last, held open for that) with a
// new text and modified less than two seconds ago: it may still be being
// written, so the caller asks again after configmsg_settle_ms(), and a
// file still changing three seconds after the first ask is refused. Never
// waits itself.
int configmsg_refresh(void);
// configmsg_refresh in two halves, for a daemon that reads on a thread of
// its own while its loop goes on. configmsg_read reads, checks and parses
// the file into a cache of its own, leaving the one in force alone, and
// returns configmsg_refresh's verdict, *fresh getting the new cache for
// CONFIGMSG_REFRESHED only. Once *cancel (may be null) turns true it stops
// within 64 KB of the parse and returns CONFIGMSG_REFUSED, logging nothing.
// One read at a time; meanwhile the other thread may use the configuration
// in force but must not replace or free it, nor read it anew.
int configmsg_read(struct config_cache** fresh, const std::atomic<bool>* cancel);
// Puts a cache from configmsg_read in force, as configmsg_refresh does; or
// frees it unused.
void configmsg_install(struct config_cache* fresh);
void configmsg_discard(struct config_cache* fresh);
// Milliseconds after which a CONFIGMSG_SETTLING refresh should be asked again.
long configmsg_settle_ms(void);
// The cause logged for the latest refusal of a file, "" before any.
const char* configmsg_refusal(void);
// The warnings said about the text in force: its unknown keys, and the
// values of the wrong type its keys were asked for since.
unsigned configmsg_warnings(void);
// Releases the configuration; every string it handed out goes with it.
void configmsg_free(void);

// Null before configmsg_init; the same pointer from then until
// configmsg_free, its contents replaced at each refresh.
struct config_cache* config_getdefaultcache(void);
// Each returns `def` when the key is absent, or, with a logged warning,
// when its value has another type.
int config_get_switch(struct config_cache* c, const char* key, int def);
// The string stays valid until configmsg_free, across refreshes.
const char* config_get_string(struct config_cache* c, const char* key, const char* def);
// An integer that does not fit an int has the wrong type.
int config_get_int(struct config_cache* c, const char* key, int def);
// An array of strings, null-terminated; null when the key is absent, or,
// with a logged warning, when it is not an array of strings. Valid until
// configmsg_free, across refreshes.
const char* const* config_get_strings(struct config_cache* c, const char* key);

#endif

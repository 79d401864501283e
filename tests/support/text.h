// A little text handling for logs, /proc files and the job probe's records.
#pragma once

#include <string>
#include <vector>

inline constexpr size_t npos = std::string::npos;

// Appearances of what in text, not overlapping.
size_t count(const std::string& text, const std::string& what);
// The lines of text without their newlines; a last line without one counts.
std::vector<std::string> lines(const std::string& text);
// A log record whose message is exactly msg: the record ends with it.
inline std::string record(const std::string& msg) { return msg + "\n"; }
// The number after "name:" on a line of a /proc status file; 0 when absent.
long long status_field(const std::string& status, const std::string& name);
// Whitespace-separated words.
std::vector<std::string> words(const std::string& line);

// Polls the file until text appears at or after from; the end of that
// appearance, or npos when the deadline (wall clock, as wall_ns) passed
// first.
size_t wait_text(const std::string& path, const std::string& text, size_t from, long long deadline);

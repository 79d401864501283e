// Durations as the configuration writes them: integer seconds, or a text
// of numbers with units from the largest down, each unit once: "90s",
// "15m", "2h", "1h30m", "1d12h". One reading for every duration option
// (timeouts, delays), in the daemon and in corvane-check alike.
#ifndef CORVANE_DURATION_H
#define CORVANE_DURATION_H

// True with the seconds in *seconds when text is such a duration (no
// sign, no spaces, at least one unit); false for anything else, an
// overflow too.
bool duration_parse(const char* text, long long* seconds);

// What a duration option says it takes, for the reason of a refusal.
#define DURATION_FORMS "seconds, or a duration such as \"90s\", \"15m\", \"2h\" or \"1h30m\""

#endif

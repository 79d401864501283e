#!/usr/bin/python3
"""The next runs of crontab schedules, as croniter (Debian's
python3-croniter) counts them: an evaluator of cron's own rules that owes
nothing to corvane.

    cron_runs.py FILE N REF...

reads lines "NAME<TAB>SCHEDULE" (five fields, or a macro such as @daily)
from FILE and prints, for each line and each reference instant
REF (UTC, ISO 8601), "NAME<TAB>REF<TAB>" and the N runs after REF, each as
2024-01-01T00:05:00+00:00, separated by blanks.
"""
import sys
from datetime import datetime, timezone

from croniter import croniter


def croniter_runs(schedule, start, n):
    it = croniter(schedule, start)
    return [it.get_next(datetime) for _ in range(n)]


def runs(schedule, start, n):
    fields = schedule.split()
    if len(fields) == 5 and not fields[2].startswith("*") and not fields[4].startswith("*"):
        expanded = croniter(schedule).expanded
        # croniter 1.3.5 takes a day field that lists every day (1-31,
        # 0-7) for "*", and so only the other one then counts. Cron counts
        # both as restricted: a day matches when either does.
        if expanded[2] == ["*"] or expanded[4] == ["*"]:
            by_month = " ".join(fields[:4] + ["*"])
            by_week = " ".join(fields[:2] + ["*", fields[3], fields[4]])
            both = croniter_runs(by_month, start, n) + croniter_runs(by_week, start, n)
            return sorted(set(both))[:n]
    return croniter_runs(schedule, start, n)


def main():
    n = int(sys.argv[2])
    refs = sys.argv[3:]
    with open(sys.argv[1], encoding="utf-8") as f:
        table = f.readlines()
    for line in table:
        name, schedule = line.rstrip("\n").split("\t", 1)
        for ref in refs:
            start = datetime.fromisoformat(ref).astimezone(timezone.utc).replace(tzinfo=None)
            shown = " ".join(t.strftime("%Y-%m-%dT%H:%M:%S+00:00") for t in runs(schedule, start, n))
            print(f"{name}\t{ref}\t{shown}")


main()

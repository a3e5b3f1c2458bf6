"""Date and time codes computed with Python's datetime, as an independent reference for
the pages' formatter. Reads a JSON array of instants (milliseconds since 1970, UTC) on
standard input and writes one object of code -> text per instant, in the local time of
the TZ environment variable."""
import calendar
import datetime
import json
import sys

SUFFIX = {1: "st", 2: "nd", 3: "rd", 21: "st", 22: "nd", 23: "rd", 31: "st"}


def offset(t, colon):
    minutes = int(t.utcoffset().total_seconds()) // 60
    sign = "+" if minutes >= 0 else "-"
    hours, mins = divmod(abs(minutes), 60)
    return f"{sign}{hours:02d}{':' if colon else ''}{mins:02d}"


def codes(ms):
    seconds, millis = divmod(ms, 1000)
    t = datetime.datetime.fromtimestamp(seconds).astimezone()
    iso_year, iso_week, iso_day = t.isocalendar()
    hour12 = t.hour % 12 or 12
    return {
        "d": f"{t.day:02d}",
        "j": str(t.day),
        "D": t.strftime("%a"),
        "l": t.strftime("%A"),
        "N": str(iso_day),
        "w": str(iso_day % 7),
        "S": SUFFIX.get(t.day, "th"),
        "z": str(t.timetuple().tm_yday - 1),
        "W": f"{iso_week:02d}",
        "m": f"{t.month:02d}",
        "n": str(t.month),
        "M": t.strftime("%b"),
        "F": t.strftime("%B"),
        "t": str(calendar.monthrange(t.year, t.month)[1]),
        "Y": str(t.year),
        "y": f"{t.year % 100:02d}",
        "o": str(iso_year),
        "L": "1" if calendar.isleap(t.year) else "0",
        "H": f"{t.hour:02d}",
        "G": str(t.hour),
        "h": f"{hour12:02d}",
        "g": str(hour12),
        "A": "AM" if t.hour < 12 else "PM",
        "a": "am" if t.hour < 12 else "pm",
        "i": f"{t.minute:02d}",
        "s": f"{t.second:02d}",
        "v": f"{millis:03d}",
        "u": f"{millis * 1000:06d}",
        "P": offset(t, True),
        "O": offset(t, False),
        "U": str(seconds),
        "T": t.tzname() or "",
    }


json.dump([codes(ms) for ms in json.load(sys.stdin)], sys.stdout)

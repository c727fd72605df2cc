#!/usr/bin/env python3
"""Stand-in for the whisper.cpp command-line program, for tests only.

Reads its control file "fake_whisper.json" beside itself:
  {"mode": "object" | "array" | "exit1" | "nofile" | "garbage" | "sleep",
   "log": FILE,        one JSON line per run: {"argv": [...]}
   "keep": FOLDER,     the WAV given with -f is copied there as input.wav
   "language": TEXT,   the language of the object form (default "de")
   "segments": [[FROM, TO, TEXT], ...]   seconds; replaces the fixed segments
   "seconds": N}       sleep: waits N seconds, then answers like object
The output goes to BASE.json, BASE being the argument of -of:
  object   {"result": {"language": "de"}, "transcription": [...]}
  array    the bare list of segments
  exit1    prints "whisper: model failed to load" and exits 1
  nofile   exits 0 and writes nothing
  garbage  writes text that is no JSON
"""

import json
import os
import shutil
import sys
import time

SEGMENTS = [
    {"timestamps": {"from": "00:00:00,000", "to": "00:00:01,000"}, "offsets": {"from": 0, "to": 1000},
     "text": "Hallo"},
    {"timestamps": {"from": "00:00:01,000", "to": "00:00:01,500"}, "offsets": {"from": 1000, "to": 1500},
     "text": ""},
    {"timestamps": {"from": "00:00:01,500", "to": "00:00:02,750"}, "offsets": {"from": 1500, "to": 2750},
     "text": " Welt"},
    {"timestamps": {"from": "00:00:02,750", "to": "00:00:03,000"}, "offsets": {"from": 2750, "to": 3000},
     "text": "   "},
]


def stamp(seconds):
    ms = int(round(seconds * 1000))
    return "%02d:%02d:%02d,%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)


def segments_of(control):
    if "segments" not in control:
        return SEGMENTS
    return [{"timestamps": {"from": stamp(a), "to": stamp(b)},
             "offsets": {"from": int(round(a * 1000)), "to": int(round(b * 1000))}, "text": t}
            for a, b, t in control["segments"]]


def arg_after(argv, flag):
    return argv[argv.index(flag) + 1] if flag in argv else ""


def main():
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    with open(os.path.join(here, "fake_whisper.json")) as f:
        control = json.load(f)
    argv = sys.argv[1:]
    if control.get("log"):
        with open(control["log"], "a") as f:
            f.write(json.dumps({"argv": argv}) + "\n")
    wav = arg_after(argv, "-f")
    if control.get("keep") and wav:
        shutil.copyfile(wav, os.path.join(control["keep"], "input.wav"))
    mode = control.get("mode", "object")
    out = arg_after(argv, "-of") + ".json"
    print("whisper_init_from_file: loading model", flush=True)
    if mode == "exit1":
        print("whisper: model failed to load", file=sys.stderr)
        return 1
    if mode == "nofile":
        return 0
    if mode == "sleep":
        time.sleep(control.get("seconds", 60))  # a long transcription: only a kill ends it early
    segments = segments_of(control)
    with open(out, "w") as f:
        if mode == "garbage":
            f.write("not json at all")
        elif mode == "array":
            json.dump(segments, f)
        else:
            json.dump({"result": {"language": control.get("language", "de")}, "transcription": segments}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())

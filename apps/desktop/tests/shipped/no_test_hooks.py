"""A shipped build reads no hook of the end-to-end tests.

Each source that holds a hook is compiled as a shipped build compiles it (the test build's own
command without FENNU_E2E_HOOKS); its object must name none of the hooks' variables and keep
none of their signal handlers. The same source compiled with the switch must show them, so the
check is proven to see what it looks for.

Arguments: the build folder's compile_commands.json, then the sources.
"""

import json
import os
import shlex
import subprocess
import sys
import tempfile

VARIABLES = [b"FENNU_E2E_MANIFEST", b"FENNU_E2E_LAUNCHER_LOG", b"FENNU_E2E_TOAST_MS",
             b"FENNU_E2E_PICKS", b"FENNU_E2E_MODELS"]
# The desktop's inert watch_voice_signal stays: only the handlers that act are hooks.
HANDLERS = ["relaunch_on_signal", "start_voice_note_on_signal", "RecordingLauncher",
            "ScriptedPickers"]


def command_for(commands, source):
    for entry in commands:
        if os.path.realpath(entry["file"]) == os.path.realpath(source):
            args = entry.get("arguments") or shlex.split(entry["command"])
            return entry["directory"], args
    sys.exit(f"no compile command for {source}")


def compile_object(directory, args, hooks, out):
    kept = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT"):
            skip = True
            continue
        if arg in ("-MD", "-MMD", "-DFENNU_E2E_HOOKS"):
            continue
        kept.append(arg)
    kept += ["-DFENNU_E2E_HOOKS"] if hooks else ["-UFENNU_E2E_HOOKS"]
    kept += ["-o", out]
    subprocess.run(kept, cwd=directory, check=True)
    with open(out, "rb") as f:
        data = f.read()
    symbols = subprocess.run(["nm", "-C", out], capture_output=True, text=True, check=True).stdout
    found = [v.decode() for v in VARIABLES if v in data]
    found += [h for h in HANDLERS if h in symbols]
    return found


def main():
    with open(sys.argv[1]) as f:
        commands = json.load(f)
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        for i, source in enumerate(sys.argv[2:]):
            directory, args = command_for(commands, source)
            shipped = compile_object(directory, args, False, os.path.join(tmp, f"{i}-shipped.o"))
            tested = compile_object(directory, args, True, os.path.join(tmp, f"{i}-tested.o"))
            name = os.path.basename(source)
            if shipped:
                print(f"{name}: a shipped build keeps {', '.join(shipped)}")
                failed = True
            if not tested:
                print(f"{name}: the test build shows no hook, so the check sees nothing")
                failed = True
            elif not shipped:
                print(f"{name}: test build {', '.join(tested)}; shipped build none")
    sys.exit(1 if failed else 0)


main()

#!/usr/bin/env python3
"""A stand-in for "powershell.exe" that carries out the elevated removal of
plug-in bundles the way Windows PowerShell would, and hands every other call
(the product-version read) to the detection tests' stand-in.

The removal call has exactly four arguments:
  -NoProfile -NonInteractive -Command <elevation command>
where the elevation command starts the system's Windows PowerShell elevated
on a Base64 UTF-16LE script, waits for it and exits with its exit code. The
script may hold only statements of the form
  if (Test-Path -LiteralPath '<path>') { Remove-Item -LiteralPath '<path>' -Recurse -Force -ErrorAction Stop }
joined with "; ". They run in order; a removal that fails ends the script
with exit code 1 (its message goes to the elevated console, not captured).

Environment:
  ZELVO_FAKE_POWERSHELL_DELEGATE   the stand-in that answers every other call
  ZELVO_FAKE_ELEVATION_LOG         a file to which each removal call appends
                                   {"args": [...], "script": "..."} as a line
  ZELVO_FAKE_ELEVATION_EXIT        when set and not empty: the script is not
                                   run and the call ends with this exit code
  ZELVO_FAKE_ELEVATION_STDERR      printed on standard error with the above
"""

import base64
import binascii
import json
import os
import re
import shutil
import sys

PREFIX = ('$process = Start-Process -FilePath "$env:SystemRoot\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"'
          " -Verb RunAs -Wait -PassThru -ArgumentList @('-NoProfile','-NonInteractive','-EncodedCommand','")
SUFFIX = "'); exit $process.ExitCode"

# PowerShell takes the typographic single quotes for quotes too.
QUOTES = "'\u2018\u2019\u201a\u201b"
LITERAL = "'((?:[^%s]|[%s]{2})*)'" % (QUOTES, QUOTES)
STATEMENT = re.compile(
    r"if \(Test-Path -LiteralPath %s\) \{ Remove-Item -LiteralPath %s -Recurse -Force -ErrorAction Stop \}"
    % (LITERAL, LITERAL))
DOUBLED = re.compile("[%s]([%s])" % (QUOTES, QUOTES))


def refuse(message, code=1):
    sys.stderr.write(message + "\n")
    sys.exit(code)


def unquote(text):
    return DOUBLED.sub(lambda m: m.group(1), text)


def parse_script(script):
    """The (tested path, removed path) pairs of the script's statements."""
    pairs = []
    position = 0
    while True:
        match = STATEMENT.match(script, position)
        if not match:
            refuse("The stand-in PowerShell cannot run this script: %r" % script[position:])
        pairs.append((unquote(match.group(1)), unquote(match.group(2))))
        position = match.end()
        if position == len(script):
            return pairs
        if not script.startswith("; ", position):
            refuse("The stand-in PowerShell expected '; ' at %d of the script." % position)
        position += 2


def remove_item(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.remove(path)


def run_elevated(command):
    if not command.startswith(PREFIX) or not command.endswith(SUFFIX):
        refuse("The stand-in PowerShell was given an unexpected elevation command.")
    encoded = command[len(PREFIX):len(command) - len(SUFFIX)]
    try:
        script = base64.b64decode(encoded, validate=True).decode("utf-16-le")
    except (binascii.Error, UnicodeDecodeError) as error:
        refuse("The encoded command is not Base64 UTF-16LE text: %s" % error)

    log = os.environ.get("ZELVO_FAKE_ELEVATION_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"args": sys.argv[1:], "script": script}) + "\n")

    forced = os.environ.get("ZELVO_FAKE_ELEVATION_EXIT")
    if forced:
        sys.stderr.write(os.environ.get("ZELVO_FAKE_ELEVATION_STDERR", ""))
        sys.exit(int(forced))

    for tested, removed in parse_script(script):
        if not os.path.exists(tested):
            continue
        try:
            remove_item(removed)
        except OSError:
            # -ErrorAction Stop ends the elevated script; its message stays in
            # its own console.
            sys.exit(1)
    sys.exit(0)


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[:3] == ["-NoProfile", "-NonInteractive", "-Command"] and \
            args[3].startswith("$process = Start-Process"):
        run_elevated(args[3])
    delegate = os.environ.get("ZELVO_FAKE_POWERSHELL_DELEGATE")
    if not delegate:
        refuse("The stand-in PowerShell has no delegate for this call.")
    os.execv(delegate, [delegate] + args)


if __name__ == "__main__":
    main()

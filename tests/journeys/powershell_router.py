#!/usr/bin/env python3
"""The journeys' answer to every "powershell.exe" call that is not an
elevated removal (those the install tests' stand-in carries out itself before
it hands the rest here): the version read goes to the detection tests'
stand-in, anything else (the folder chooser) to the external tests' stand-in.

  ZELVO_JOURNEY_VERSION_READER   the detection tests' "powershell.exe"
  ZELVO_JOURNEY_OTHER_POWERSHELL the external tests' "powershell.exe"
"""

import os
import sys

args = sys.argv[1:]
version_read = len(args) == 6 and args[:3] == ["-NoProfile", "-NonInteractive", "-Command"] and args[4] == "--"
target = os.environ["ZELVO_JOURNEY_VERSION_READER" if version_read else "ZELVO_JOURNEY_OTHER_POWERSHELL"]
os.execv(target, [target] + args)

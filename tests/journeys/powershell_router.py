#!/usr/bin/env python3
"""The journeys' answer to every "powershell.exe" call that is not an
elevated removal (those the install tests' stand-in carries out itself before
it hands the rest here): the folder chooser (the one call in a
single-threaded apartment, "-STA") goes to the external tests' stand-in,
anything else (the version read) to the detection tests' stand-in.

  ZELVO_JOURNEY_VERSION_READER   the detection tests' "powershell.exe"
  ZELVO_JOURNEY_FOLDER_CHOOSER   the external tests' "powershell.exe"
"""

import os
import sys

args = sys.argv[1:]
folder_chooser = args[:2] == ["-NoProfile", "-STA"]
target = os.environ["ZELVO_JOURNEY_FOLDER_CHOOSER" if folder_chooser else "ZELVO_JOURNEY_VERSION_READER"]
os.execv(target, [target] + args)

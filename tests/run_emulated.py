#!/usr/bin/env python3
"""Starts a test program of a cross build under the build's emulator.

usage: run_emulated.py EMULATOR... PROGRAM [ARGUMENTS...]

The process first makes itself a child subreaper, which it stays across
the exec into the emulator, and says so in ZLX_TEST_SUBREAPER=1: qemu-user
refuses that request from the program it runs, and the tests that start a
daemon need it to wait for the daemon as their orphan.
"""
import ctypes
import os
import sys

PR_SET_CHILD_SUBREAPER = 36

if len(sys.argv) < 2:
    sys.stderr.write(__doc__)
    sys.exit(2)
if ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0:
    os.environ["ZLX_TEST_SUBREAPER"] = "1"
os.execvp(sys.argv[1], sys.argv[1:])

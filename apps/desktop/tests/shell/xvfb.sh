#!/usr/bin/env bash
# Runs a test program under a virtual display of its own. A random first display number keeps
# parallel tests from racing for the same one.
exec xvfb-run -a -n $((100 + RANDOM % 4000)) -s "-screen 0 1600x1000x24 -nolisten tcp" "$@"

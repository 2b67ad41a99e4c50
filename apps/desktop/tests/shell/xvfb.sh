#!/usr/bin/env bash
# Runs a test program under a virtual display of its own. The server picks a free display number
# itself and tells it through a file descriptor: numbers chosen beforehand can race, and a test
# that lost the race ran on another test's display until that one's server went away. Without
# -noreset the server resets each time its last client goes, and a program started at that moment
# (the agent again right after a test killed it) now and then cannot open the display.
set -u
number_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$number_file" >/dev/null 2>&1 &
server=$!
stop_server() { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$number_file"; }
trap stop_server EXIT
trap 'exit 143' TERM INT
for _ in $(seq 1200); do
  [ -s "$number_file" ] && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "xvfb.sh: the virtual display did not start" >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -s "$number_file" ]; then
  echo "xvfb.sh: the virtual display did not start within a minute" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$number_file")"
"$@"

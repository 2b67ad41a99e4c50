#!/usr/bin/env bash
# Runs a test program in a network namespace of its own with nothing but a loopback device that is
# down, so TDLib's connection attempts never leave the machine. Under the leak checker, what TDLib
# itself never frees is not this program's leak.
export LSAN_OPTIONS="suppressions=$(dirname "$(readlink -f "$0")")/lsan.supp"
if unshare -n true 2>/dev/null; then
  exec unshare -n "$@"
fi
if unshare -r -n true 2>/dev/null; then
  exec unshare -r -n "$@"
fi
echo "offline.sh: cannot make a network namespace (unshare -n needs root or user namespaces)" >&2
exit 1

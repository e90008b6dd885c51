#!/bin/sh
# Runs one process-level test (its command and arguments) in a PID and mount namespace of its
# own, with a /proc of its own: the program ends every other instance it can see, so it must
# see this test's instances only, and none of another test, checkout or demo on the machine.
# The shell stays the namespace's first process, which reaps what its children leave behind;
# when the test ends, the kernel ends whatever still runs in the namespace. Needs root.
exec unshare --pid --fork --mount-proc --kill-child sh -c '"$@"; exit $?' isolated "$@"

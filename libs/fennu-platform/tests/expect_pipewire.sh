#!/bin/sh
# Runs a test program that run_with_pulse.sh was asked to give a private PipeWire, failing where
# the server it got is another.
if [ -n "${FENNU_PULSE_READY:-}" ] && ! pactl info 2>/dev/null | grep -q '^Server Name: .*PipeWire'; then
    echo "the private sound server is not PipeWire: $(pactl info 2>&1 | grep '^Server Name')" >&2
    exit 1
fi
exec "$@"

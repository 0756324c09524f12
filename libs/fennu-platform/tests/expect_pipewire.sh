#!/bin/sh
# Runs a test program that run_with_pulse.sh was asked to give a private PipeWire, failing where
# the server it got is another. pactl's labels are read untranslated.
if [ -n "${FENNU_PULSE_READY:-}" ]; then
    server=$(LC_ALL=C LANGUAGE='' pactl info 2>&1 | grep '^Server Name:')
    case $server in
        *PipeWire*) ;;
        *) echo "the private sound server is not PipeWire: $server" >&2; exit 1 ;;
    esac
fi
exec "$@"

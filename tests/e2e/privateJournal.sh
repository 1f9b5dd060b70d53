#!/bin/sh
# Runs a command the way systemd runs a unit with StandardOutput=journal and
# SyslogLevelPrefix=true: its standard output and error on one stream of a
# journal, JOURNAL_STREAM naming that stream. The journal is a journald of
# its own, whose sockets and files live on tmpfs mounts of this mount
# namespace only, so the machine's journal (if it has one) is never touched.
# Run it as root under `unshare -m --propagation private`.
#
#   privateJournal.sh SECONDS IDENTIFIER QUERIES COMMAND [ARG...]
#
# The command is stopped with SIGTERM after SECONDS. Then each line of the
# file QUERIES is run as a shell command line against the journal (e.g.
# "journalctl -p warning -o cat"), its output after a line "== <the query>"
# and, when it fails, a line "!! exit <status>".
set -eu
seconds=$1 identifier=$2 queries=$3
shift 3

mkdir -p /run/systemd/journal /run/log
mount -t tmpfs tmpfs /run/systemd/journal
mount -t tmpfs tmpfs /run/log
mount -t tmpfs tmpfs /var/log
SYSTEMD_LOG_TARGET=console /lib/systemd/systemd-journald 2>/dev/null &
journald=$!
trap 'kill $journald 2>/dev/null; wait $journald 2>/dev/null || true' EXIT
i=0
while [ ! -S /run/systemd/journal/stdout ]; do
  i=$((i + 1))
  if [ "$i" -gt 300 ]; then echo "privateJournal: journald did not come up" >&2; exit 2; fi
  sleep 0.1
done

# systemd-cat connects its standard output and error to the journal's stream;
# the inner shell names that stream in JOURNAL_STREAM as systemd does for a
# unit ("device:inode" of its standard output), then becomes the command.
status=0
systemd-cat --level-prefix=true -t "$identifier" \
  sh -c 'JOURNAL_STREAM=$(stat -L -c "%d:%i" /proc/$$/fd/1) exec timeout -s TERM "$0" "$@"' \
  "$seconds" "$@" || status=$?
# journald has written what it was given once a client's own entry is in.
logger --journald <<END || true
MESSAGE=privateJournal: flushed
SYSLOG_IDENTIFIER=privateJournal
END
i=0
until journalctl -q -t privateJournal -o cat 2>/dev/null | grep -q flushed; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then break; fi
  sleep 0.1
done

while IFS= read -r query; do
  [ -n "$query" ] || continue
  echo "== $query"
  sh -c "$query" 2>&1 || echo "!! exit $?"
done < "$queries"
echo "== command exit $status"

#!/usr/bin/env bash
# What quarantine metadata at the reader's byte bound costs to read: `quarantine list --json`
# and `status` over one crafted 16 MiB metadata file and over 200 entries of it, each shape of
# bench/make_crafted_metadata.py, with wall time and peak memory beside their targets.
#
# usage: bench/metadata_bench.sh PROGRAM [SHAPES...]   (default: every shape)
#
# Environment: METADATA_ENTRIES (the many-entry count, default 200). Prints one row a figure
# and "targets missed: ..." (exit 1) or "every target met".
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
engine="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
shift
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(zeros arrays objects members nested string escapes)
many="${METADATA_ENTRIES:-200}"
work="$(mktemp -d "${TMPDIR:-/tmp}/pt-metadata.XXXXXX")"
trap 'rm -rf "$work"' EXIT

missed=()
row() {  # label, seconds, KiB, wall target (s)
  local verdict=met
  if awk -v s="$2" -v k="$3" -v t="$4" 'BEGIN {exit !(s > t || k > 200 * 1000)}'; then
    verdict=MISSED
    missed+=("$1")
  fi
  printf '  %-44s %7.2f s (<= %s s) %7.1f MB (<= 200 MB)  %s\n' "$1" "$2" "$4" "$(awk -v k="$3" 'BEGIN {print k * 1.024 / 1000}')" "$verdict"
}
measure() {  # state dir, command words...: prints "seconds KiB"
  local state="$1"; shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$engine" --state-dir "$state" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/time"
}

echo "crafted quarantine metadata at the byte bound (16 MiB), load average $(cut -d' ' -f1-3 /proc/loadavg)"
for shape in "${shapes[@]}"; do
  for count in 1 "$many"; do
    state="$work/$shape-$count"
    /usr/bin/python3 "$here/make_crafted_metadata.py" "$state" "$shape" "$count"
    # Every entry is a hard link to one file: reading one warms them all.
    cat "$(find "$state"/quarantine/entries -name metadata.json -print -quit)" >/dev/null
    # One entry well under a second; many in a few seconds.
    limit=$([ "$count" = 1 ] && echo 0.5 || echo 5)
    for command in "quarantine list --json" "status"; do
      read -r seconds kib < <(measure "$state" $command)
      row "$shape, $count entr$([ "$count" = 1 ] && echo y || echo ies), $command" "$seconds" "$kib" "$limit"
    done
    rm -rf "$state"
  done
done
if [ ${#missed[@]} -gt 0 ]; then
  echo "targets missed: $(IFS=';'; echo "${missed[*]}")"
  exit 1
fi
echo "every target met"

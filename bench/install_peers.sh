#!/usr/bin/env bash
# Installs the peer tools the benchmark measures itself against (a signature scanner and a
# pattern-rule scanner) from Debian's packages when they are missing. They are comparisons
# only: nothing of the program or its tests uses them.
set -euo pipefail
missing=()
command -v clamscan >/dev/null || missing+=(clamav)
command -v yara >/dev/null || missing+=(yara)
[ ${#missing[@]} -eq 0 ] && exit 0
as_root=()
[ "$(id -u)" = 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Another build on the machine may hold the package lock for a while: wait for it.
install() { "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null; }
install || { "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq && install; }
for tool in clamscan yara; do
  command -v "$tool" >/dev/null || { echo "install_peers: $tool is still missing" >&2; exit 2; }
done

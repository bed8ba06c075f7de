#!/bin/bash
# Runs bench_nfs with nfs-ganesha 4.3 (VFS back end) as the reference server,
# all inside a network and mount namespace of its own: loopback only, rpcbind
# and ganesha on private state folders, the export on a tmpfs. Installs
# nfs-ganesha when it is missing (it is a yardstick only, not a dependency).
# Usage: bench/nfs-ganesha.sh [BUILD_DIR] [bench_nfs arguments...]
set -euo pipefail
build=${1:-build}
shift || true
if ! command -v ganesha.nfsd >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nfs-ganesha nfs-ganesha-vfs >/dev/null
fi
bench=$(realpath "$build/bench/bench_nfs")
exec unshare -n -m bash -s "$bench" "$@" <<'INNER'
set -euo pipefail
bench=$1
shift
ip link set lo up
for d in /run/rpcbind /var/lib/nfs/ganesha /run/ganesha; do
  mkdir -p "$d"
  mount -t tmpfs tmpfs "$d"
done
work=$(mktemp -d)
mount -t tmpfs -o size=3g tmpfs "$work"
mkdir -p "$work/export"
rpcbind -f &
rpcbind_pid=$!
cat >"$work/ganesha.conf" <<CONF
NFS_CORE_PARAM { NFS_Port = 2049; MNT_Port = 20048; Protocols = 3; Enable_NLM = false; Enable_RQUOTA = false; }
NFSV4 { Graceless = true; }
EXPORT {
  Export_Id = 1; Path = $work/export; Pseudo = /export; Access_Type = RW;
  Squash = No_Root_Squash; Protocols = 3; Transports = TCP; SecType = sys;
  FSAL { Name = VFS; }
}
LOG { Default_Log_Level = WARN; }
CONF
ganesha.nfsd -F -f "$work/ganesha.conf" -L "$work/ganesha.log" -p "$work/ganesha.pid" &
ganesha_pid=$!
for _ in $(seq 100); do
  rpcinfo -t 127.0.0.1 100003 3 >/dev/null 2>&1 && break
  sleep 0.1
done
status=0
GANESHA_PORT=2049 GANESHA_MNT_PORT=20048 GANESHA_EXPORT=$work/export GANESHA_PID=$ganesha_pid \
  "$bench" "$@" || status=$?
kill "$ganesha_pid" "$rpcbind_pid" 2>/dev/null || true
wait || true
umount "$work" || umount -l "$work"
rmdir "$work"
exit $status
INNER

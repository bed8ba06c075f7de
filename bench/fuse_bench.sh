#!/usr/bin/env bash
# The repository as a mounted volume against yardsticks measured in the same
# run on the same tmpfs: gocryptfs, cryfs, and the same FUSE bridge over a
# plain folder (the bridge's own cost). Runs as root.
#
#   bench/fuse_bench.sh [BUILD_DIR]
#   VORREL_BENCH_ONLY=fio bench/fuse_bench.sh [BUILD_DIR]   (the disk pattern alone)
#
# Workloads: sequential write and read of VORREL_BENCH_MB MiB (random and
# text-like data), fio's virtual-machine disk pattern, ls -l of 5,000 entries,
# peak RSS of each server during a copy of VORREL_BENCH_COPY_MB MiB, and the
# pack pool's speed-up (1, 2 and all threads). Prints one line per figure and
# the ratios at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "error: run as root (mounts)"; exit 1; }
build=${1:-build}
repotool=$(realpath "$build/tools/repotool/repotool")
size_mb=${VORREL_BENCH_MB:-1024}
copy_mb=${VORREL_BENCH_COPY_MB:-4096}
fio_seconds=${VORREL_BENCH_FIO_SECONDS:-20}
fio_size=${VORREL_BENCH_FIO_SIZE:-1g}
only=${VORREL_BENCH_ONLY:-}
if [ "$only" = fio ]; then
  systems=${VORREL_BENCH_SYSTEMS:-"vorrel cryfs"}
else
  systems=${VORREL_BENCH_SYSTEMS:-"vorrel folder gocryptfs cryfs"}
fi
cores=$(nproc)

# The yardsticks are used here only; they are not dependencies of the program.
need=()
for p in gocryptfs cryfs fio; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/vorrel-fusebench-XXXXXX)
mount -t tmpfs -o size=$((size_mb * 3 + copy_mb + 3072))m tmpfs "$work"
server_pid=""
cleanup() {
  set +e
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  for m in "$work"/mnt; do umount -l "$m" 2>/dev/null; done
  sleep 0.5
  umount -l "$work" 2>/dev/null
  rmdir "$work" 2>/dev/null
}
trap cleanup EXIT

echo "pw-for-benchmarks" >"$work/password"
mkdir -p "$work/mnt"
if [ "$only" = fio ]; then
  size_mb=0
  copy_mb=0
fi
echo "making ${size_mb} MiB of random and of text-like data"
head -c $((size_mb << 20)) /dev/urandom >"$work/random.bin"
# Printable lines, compressible by about a quarter, and not deduplicated.
head -c $((size_mb * 3 << 18)) /dev/urandom | base64 -w 76 | head -c $((size_mb << 20)) >"$work/text.bin" || true

declare -A fig

# Starts system $1 on $work/mnt; sets server_pid (the process whose RSS counts).
start() {
  local sys=$1 pool=${2:-}
  rm -rf "$work/store"
  mkdir -p "$work/store"
  case $sys in
  vorrel)
    "$repotool" init "$work/store/repo" --flags 0x82 --password-file "$work/password" >/dev/null
    env ${pool:+VORREL_PACK_THREADS=$pool} "$repotool" mount "$work/store/repo" "$work/mnt" \
      --password-file "$work/password" >"$work/server.log" 2>&1 &
    server_pid=$!
    ;;
  folder)
    mkdir -p "$work/store/folder"
    "$repotool" mount-folder "$work/store/folder" "$work/mnt" >"$work/server.log" 2>&1 &
    server_pid=$!
    ;;
  gocryptfs)
    mkdir -p "$work/store/cipher"
    gocryptfs -init -q -passfile "$work/password" "$work/store/cipher" >/dev/null 2>&1
    gocryptfs -fg -q -passfile "$work/password" "$work/store/cipher" "$work/mnt" >"$work/server.log" 2>&1 &
    server_pid=$!
    ;;
  cryfs)
    mkdir -p "$work/store/base"
    CRYFS_FRONTEND=noninteractive CRYFS_NO_UPDATE_CHECK=true cryfs -f --allow-replaced-filesystem --config "$work/store/cryfs.config" \
      "$work/store/base" "$work/mnt" <"$work/password" >"$work/server.log" 2>&1 &
    server_pid=$!
    ;;
  esac
  for _ in $(seq 600); do
    mountpoint -q "$work/mnt" && return 0
    sleep 0.1
  done
  echo "error: $sys did not mount"; cat "$work/server.log"; exit 1
}

stop() {
  umount "$work/mnt" 2>/dev/null || umount -l "$work/mnt"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  rm -rf "$work/store"
}

# MB/s of a command that moves $2 MiB.
rate() {
  local mib=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$mib / ($t1 - $t0)" | bc -l | xargs printf "%.1f"
}

fio_vm() {
  fio --name=vm --filename="$work/mnt/disk.img" --rw=randrw --rwmixread=70 --bs=4k --size="$fio_size" --fsync=64 \
    --runtime="$fio_seconds" --time_based --ioengine=psync --output-format=terse --terse-version=3 |
    awk -F';' '{printf "%d %d", $8, $49}'
}

peak_rss_mb() {
  awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$1/status"
}

if [ "$only" = fio ]; then
  for sys in $systems; do
    start "$sys"
    read -r r w < <(fio_vm) || true
    fig[$sys.fio.read]=$r
    fig[$sys.fio.write]=$w
    stop
    echo "$sys fio.read $r"
    echo "$sys fio.write $w"
  done
  for y in $systems; do
    [ "$y" = vorrel ] && continue
    [[ " $systems " == *" vorrel "* ]] || continue
    for k in fio.read fio.write; do
      a=${fig[vorrel.$k]} b=${fig[$y.$k]}
      [ -n "$a" ] && [ -n "$b" ] && [ "$b" != 0 ] && echo "vorrel/$y $k $(echo "$a / $b" | bc -l | xargs printf "%.2f")"
    done
  done
  exit 0
fi

for sys in $systems; do
  echo "== $sys"
  start "$sys"
  for kind in random text; do
    fig[$sys.write.$kind]=$(rate "$size_mb" dd if="$work/$kind.bin" of="$work/mnt/$kind.bin" bs=1M conv=fsync status=none)
  done
  # Read from a fresh mount: nothing of the files is cached by the kernel or the server.
  umount "$work/mnt"; wait "$server_pid" 2>/dev/null || true
  case $sys in
  vorrel) "$repotool" mount "$work/store/repo" "$work/mnt" --password-file "$work/password" >"$work/server.log" 2>&1 & ;;
  folder) "$repotool" mount-folder "$work/store/folder" "$work/mnt" >"$work/server.log" 2>&1 & ;;
  gocryptfs) gocryptfs -fg -q -passfile "$work/password" "$work/store/cipher" "$work/mnt" >"$work/server.log" 2>&1 & ;;
  cryfs) CRYFS_FRONTEND=noninteractive CRYFS_NO_UPDATE_CHECK=true cryfs -f --allow-replaced-filesystem --config "$work/store/cryfs.config" \
      "$work/store/base" "$work/mnt" <"$work/password" >"$work/server.log" 2>&1 & ;;
  esac
  server_pid=$!
  for _ in $(seq 600); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
  for kind in random text; do
    fig[$sys.read.$kind]=$(rate "$size_mb" dd if="$work/mnt/$kind.bin" of=/dev/null bs=1M status=none)
    cmp -s "$work/$kind.bin" "$work/mnt/$kind.bin" || { echo "error: $sys returned different bytes"; exit 1; }
  done
  rm -f "$work/mnt/random.bin" "$work/mnt/text.bin"
  read -r r w < <(fio_vm) || true
  fig[$sys.fio.read]=$r
  fig[$sys.fio.write]=$w
  rm -f "$work/mnt/disk.img"
  mkdir "$work/mnt/many"
  (cd "$work/mnt/many" && seq 5000 | xargs touch)
  t0=$(date +%s.%N)
  ls -l "$work/mnt/many" >/dev/null
  t1=$(date +%s.%N)
  fig[$sys.ls]=$(echo "($t1 - $t0) * 1000" | bc -l | xargs printf "%.0f")
  rm -rf "$work/mnt/many"
  stop
  # Peak memory of the server while it takes a large copy.
  start "$sys"
  (head -c $((copy_mb << 20)) /dev/urandom | dd of="$work/mnt/big" bs=1M status=none) || true
  sync "$work/mnt/big" || true
  fig[$sys.rss]=$(peak_rss_mb "$server_pid")
  stop
  for k in write.random write.text read.random read.text fio.read fio.write ls rss; do
    echo "$sys $k ${fig[$sys.$k]}"
  done
done

if [[ " $systems " == *" vorrel "* ]]; then
  echo "== pack pool: sequential write of random data and the disk pattern by thread count"
  for n in 1 2 "$cores"; do
    start vorrel "$n"
    fig[pool.$n.write]=$(rate "$size_mb" dd if="$work/random.bin" of="$work/mnt/random.bin" bs=1M conv=fsync status=none)
    rm -f "$work/mnt/random.bin"
    read -r r w < <(fio_vm) || true
    fig[pool.$n.fio]="$r $w"
    stop
    echo "pool $n threads: write ${fig[pool.$n.write]} MB/s, fio read/write IOPS ${fig[pool.$n.fio]}"
  done
fi

echo "== ratios (vorrel / yardstick; ls and rss: lower is better)"
for y in gocryptfs cryfs folder; do
  [[ " $systems " == *" $y "* && " $systems " == *" vorrel "* ]] || continue
  for k in write.random write.text read.random read.text fio.read fio.write ls rss; do
    a=${fig[vorrel.$k]} b=${fig[$y.$k]}
    [ -n "$a" ] && [ -n "$b" ] && [ "$b" != 0 ] && echo "vorrel/$y $k $(echo "$a / $b" | bc -l | xargs printf "%.2f")"
  done
done

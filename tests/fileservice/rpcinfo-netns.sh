# Runs inside a network namespace of its own (unshare -n -m): rpcbind on a
# private /run/rpcbind, the NFS server over folder $2 (repotool $1), the
# server's programs registered with rpcbind, then rpcinfo against each.
set -e
bash "$(dirname "$0")/../common/drop-inherited-fuse"
ip link set lo up
mkdir -p /run/rpcbind && mount -t tmpfs tmpfs /run/rpcbind
rpcbind -f & RB=$!
sleep 0.3
"$1" nfs-serve-folder "$2" --port 0 > "$2/../port" &
SV=$!
for i in $(seq 50); do [ -s "$2/../port" ] && break; sleep 0.05; done
P=$(awk '{print $2}' "$2/../port")
python3 - "$P" <<'PY'
import socket, struct, sys
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for prog, vers in ((100003, 3), (100003, 2), (100005, 3), (100005, 1), (100011, 1)):
    call = struct.pack(">IIIIIIIIIIIIII", 1, 0, 2, 100000, 2, 1, 0, 0, 0, 0, prog, vers, 6, port)
    s.sendto(call, ("127.0.0.1", 111))
    s.recv(100)
PY
rc=0
rpcinfo -n $P -t 127.0.0.1 100003 3 || rc=1
rpcinfo -n $P -t 127.0.0.1 100005 3 || rc=1
rpcinfo -n $P -t 127.0.0.1 100011 1 || rc=1
kill $SV $RB
wait || true
exit $rc

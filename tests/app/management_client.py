"""A raw client of the management channel: literal records, replies compared
to the byte.

  management_client.py PORT protocol   checks the record handling against a
                                       server whose session is active (17 -> 1)
  management_client.py PORT probe      sends command 17 and prints the reply in
                                       hex, or "closed" when the server closed
  management_client.py PORT CODE [U32] sends one command (a u32 argument when
                                       given) and prints the reply in hex
"""
import socket
import struct
import sys

RPC_ID = 0x12344321
GUARD = 60  # seconds; only against a hang, never what is measured


def record(payload, last=True):
    return struct.pack(">I", len(payload) | (0x80000000 if last else 0)) + payload


def request(code, *words):
    return struct.pack(">II", RPC_ID, code & 0xFFFFFFFF) + b"".join(struct.pack(">I", w) for w in words)


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_reply(sock):
    header = read_exact(sock, 4)
    if header is None:
        return None
    (word,) = struct.unpack(">I", header)
    if not word & 0x80000000:
        raise SystemExit("a reply in more than one fragment")
    return read_exact(sock, word & 0x7FFFFFFF)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
    s.settimeout(GUARD)
    return s


failures = []


def expect(what, got, want):
    if got != want:
        failures.append("%s: got %s, want %s" % (what, got.hex() if got else got, want.hex() if want else want))


def protocol(port):
    active = request(17)
    active_reply = struct.pack(">IIII", RPC_ID, 17, 0, 1)
    with connect(port) as s:
        # A wrong id and an unknown code get nothing; the connection stays.
        s.sendall(record(struct.pack(">II", 0x43211234, 17)))
        s.sendall(record(request(0x63)))
        # Too short for its argument (command 21 wants a u32), and a string
        # longer than the record (command 6): nothing either.
        s.sendall(record(request(21)))
        s.sendall(record(request(6, 40) + b"abcd"))
        s.sendall(record(active))
        expect("the first reply after four refused requests", read_reply(s), active_reply)
        # Two requests in one segment: two replies, in order.
        s.sendall(record(request(12)) + record(request(13)))
        expect("12 of a pair", read_reply(s), struct.pack(">IIII", RPC_ID, 12, 0, 0))
        expect("13 of a pair", read_reply(s), struct.pack(">IIII", RPC_ID, 13, 0, 0))
        # One request in three fragments, and one of exactly 64 KiB.
        s.sendall(record(active[:3], False) + record(active[3:6], False) + record(active[6:]))
        expect("a request in three fragments", read_reply(s), active_reply)
        s.sendall(record(active + bytes(0x10000 - len(active))))
        expect("a request of 64 KiB", read_reply(s), active_reply)
        # Command 9 takes its argument and answers 0.
        s.sendall(record(request(9, 7)))
        expect("9", read_reply(s), struct.pack(">III", RPC_ID, 9, 0))
    with connect(port) as s:
        # A fragment header above 64 KiB closes the connection.
        s.sendall(struct.pack(">I", 0x80010001) + active)
        got = read_reply(s)
        if got is not None:
            failures.append("a header of 0x10001 bytes was answered: %s" % got.hex())
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


def one(port, code, words):
    try:
        with connect(port) as s:
            s.sendall(record(request(code, *words)))
            reply = read_reply(s)
    except (ConnectionResetError, BrokenPipeError):
        reply = None
    print("closed" if reply is None else reply.hex())


def main():
    port = int(sys.argv[1])
    what = sys.argv[2]
    if what == "protocol":
        protocol(port)
    elif what == "probe":
        one(port, 17, [])
    else:
        one(port, int(what), [int(w) for w in sys.argv[3:]])


main()

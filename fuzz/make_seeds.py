#!/usr/bin/env python3
"""Writes the seeds of the binary fuzz targets, built here from the message
layouts (the text targets' seeds are written by hand). Run from anywhere:
    fuzz/make_seeds.py
It writes its files into fuzz/<target>/seeds/ (others there, inputs the
fuzzers found, stay) of kavrin_dhcp, kavrin_rtnl,
kavrin_engine_client, kavrin_engine_streams, zephrin_jsonrpc, zephrin_hwsim
and zephrin_wireless_dump."""
import base64
import json
import os
import struct

TOP = os.path.dirname(os.path.abspath(__file__))


def seeds(target, files):
    d = os.path.join(TOP, target, "seeds")
    os.makedirs(d, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def record(flags, data):
    """The targets' record: a flags byte, a 2-byte big-endian length, the bytes."""
    return bytes([flags]) + struct.pack("!H", len(data)) + data


# ---- kavrin_dhcp: DHCP messages of the exchange with transaction id
# 0x3903f326 and hardware address 02:00:00:00:00:01 (RFC 2131 figure 1).
XID = 0x3903F326
MAC = bytes([2, 0, 0, 0, 0, 1])


def dhcp_option(code, data):
    out = b""
    while True:  # RFC 3396: long values in pieces of 255 bytes
        piece, data = data[:255], data[255:]
        out += bytes([code, len(piece)]) + piece
        if not data:
            return out


def dhcp(xid, mtype, yiaddr=b"\xc0\x00\x02\x0a", opts=b"", op=2, mac=MAC, sname=b"", file=b"", server=b"\xc0\x00\x02\x01"):
    m = struct.pack("!BBBBIHH", op, 1, 6, 0, xid, 0, 0x8000) + b"\0" * 4 + yiaddr + server + b"\0" * 4
    m += mac + b"\0" * 10 + sname.ljust(64, b"\0") + file.ljust(128, b"\0") + b"\x63\x82\x53\x63"
    m += dhcp_option(53, bytes([mtype])) + dhcp_option(54, server) + opts + b"\xff"
    return m.ljust(300, b"\0")


def checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4_udp(payload, src=b"\xc0\x00\x02\x01", dst=b"\xff\xff\xff\xff"):
    ulen = 8 + len(payload)
    pseudo = src + dst + struct.pack("!BBH", 0, 17, ulen)
    udp = struct.pack("!HHHH", 67, 68, ulen, 0) + payload
    udp = struct.pack("!HHHH", 67, 68, ulen, checksum(pseudo + udp) or 0xFFFF) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + ulen, 1, 0, 64, 17, 0, src, dst)
    return ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:] + udp


def dhcp_seeds():
    # RFC 3397's example search list: "eng.apple.com", then "marketing"
    # and a pointer to "apple.com".
    search = bytes.fromhex("03656e67056170706c6503636f6d00096d61726b6574696e67c004")
    full = (dhcp_option(51, struct.pack("!I", 300)) + dhcp_option(1, b"\xff\xff\xff\x00")
            + dhcp_option(3, b"\xc0\x00\x02\x01\xc0\x00\x02\x02") + dhcp_option(6, b"\xc0\x00\x02\x35\xc6\x33\x64\x35")
            + dhcp_option(15, b"example.org\0") + dhcp_option(119, search)
            + dhcp_option(121, bytes([24, 10, 0, 0, 192, 0, 2, 1, 0, 192, 0, 2, 1])))
    offer, ack = dhcp(XID, 2, opts=full), dhcp(XID, 5, opts=full)
    wrap = lambda m, flags=1: record(flags, m)
    long_search = dhcp_option(119, b"".join(bytes([60]) + b"a" * 60 for _ in range(4)) + b"\0" + b"\x03com\0" * 40)
    other_server = dhcp(XID, 5, opts=full, server=b"\xc0\x00\x02\x09")
    return {
        "offer-ack": wrap(offer) + wrap(ack),
        "offer-ack-partial-checksum": wrap(offer, 3) + wrap(ack, 3),
        "offer-nak-retry": wrap(offer) + wrap(dhcp(XID, 6)) + wrap(dhcp(XID + 1, 2, opts=full)) + wrap(dhcp(XID + 1, 5, opts=full)),
        "others-first": (wrap(dhcp(XID + 7, 2, opts=full)) + wrap(dhcp(XID, 2, opts=full, mac=bytes(6)))
                         + wrap(dhcp(XID, 1, op=1)) + wrap(offer) + wrap(other_server) + wrap(ack)),
        "long-options": wrap(offer) + wrap(dhcp(XID, 5, opts=dhcp_option(1, b"\xff\xff\xfe\x00") + long_search
                                                + dhcp_option(15, b"x y\nnameserver 1.2.3.4"))),
        "overload": wrap(offer) + wrap(dhcp(XID, 5, opts=dhcp_option(52, b"\x03") + dhcp_option(1, b"\xff\xff\xff\x00"),
                                            sname=bytes([3, 4, 192, 0, 2, 1, 255]), file=bytes([6, 4, 192, 0, 2, 53, 255]))),
        "bad-mask": wrap(offer) + wrap(dhcp(XID, 5, opts=dhcp_option(1, b"\xff\x00\xff\x00"))),
        "no-address": wrap(dhcp(XID, 2, yiaddr=b"\0\0\0\0")) + wrap(offer) + wrap(dhcp(XID, 5, yiaddr=b"\0\0\0\0", opts=full)),
        "cut": wrap(offer[:239]) + wrap(offer[:250] + b"\x77\x40") + wrap(offer),
        "raw-exchange": record(0, ipv4_udp(offer)) + record(0, ipv4_udp(ack)),
        "raw-bad-headers": (record(0, ipv4_udp(offer)[:6] + b"\x20\x00" + ipv4_udp(offer)[8:])
                            + record(0, ipv4_udp(offer)[:20]) + record(0, b"\x46" + ipv4_udp(offer)[1:])
                            + record(2, ipv4_udp(offer)[:-1] + b"\x01")),
    }


# ---- kavrin_rtnl: netlink answers (host byte order, 4-byte alignment).
def pad(b):
    return b + b"\0" * ((4 - len(b) % 4) % 4)


def nlattr(t, data):
    return pad(struct.pack("=HH", 4 + len(data), t) + data)


def nlmsg(t, flags, body):
    return pad(struct.pack("=IHHII", 16 + len(body), t, flags, 0, 0) + body)


NLMSG_ERROR, NLMSG_DONE, RTM_NEWLINK, RTM_NEWROUTE = 2, 3, 16, 24
NLM_F_MULTI, NLM_F_CAPPED, NLM_F_ACK_TLVS = 2, 0x100, 0x200


def nl_ack(err=0, ext=b"", flags=NLM_F_CAPPED):
    echoed = struct.pack("=IHHII", 32, RTM_NEWLINK, 5, 0, 0)
    return nlmsg(NLMSG_ERROR, flags | (NLM_F_ACK_TLVS if ext else 0), struct.pack("=i", err) + echoed + ext)


def nl_link(index=3, name=b"lnk0a\0", kind=b"veth\0", flags=0x1003, oper=6, peer=7):
    ifi = struct.pack("=BBHiII", 0, 0, 1, index, flags, 0)
    attrs = (nlattr(3, name) + nlattr(4, struct.pack("=I", 1500)) + nlattr(1, MAC) + nlattr(16, bytes([oper]))
             + nlattr(5, struct.pack("=i", peer)))
    if kind:
        attrs += nlattr(18, nlattr(1, kind))  # IFLA_LINKINFO { IFLA_INFO_KIND }
    return nlmsg(RTM_NEWLINK, 0, ifi + attrs)


def nl_route(dst=b"\xc6\x33\x64\x00", dlen=24, oif=3, gw=b"\xc0\x00\x02\x01", table=254, family=2, multipath=False):
    rtm = struct.pack("=BBBBBBBBI", family, dlen, 0, 0, table if table < 256 else 252, 3, 0, 1, 0)
    a = (nlattr(1, dst) if dst else b"") + nlattr(15, struct.pack("=I", table)) + nlattr(6, struct.pack("=I", 100))
    if multipath:
        hop = nlattr(5, gw)
        a += nlattr(9, struct.pack("=HBBi", 8 + len(hop), 0, 0, oif) + hop + struct.pack("=HBBi", 8, 0, 0, 4))
    else:
        a += nlattr(4, struct.pack("=i", oif)) + nlattr(5, gw)
    return nlmsg(RTM_NEWROUTE, NLM_F_MULTI, rtm + a)


def rtnl_seeds():
    done = nlmsg(NLMSG_DONE, NLM_F_MULTI, struct.pack("=i", 0))
    read = lambda b, flags=1: record(flags, b)  # flag 1: stamp the request's sequence number
    v6 = nl_route(family=10, dst=b"\x20\x01" + b"\0" * 14, dlen=64, gw=b"\xfe\x80" + b"\0" * 13 + b"\x01")
    return {
        "link-by-name": b"\x00" + read(nl_link()) + read(nl_ack()),
        "link-by-index-one-read": b"\x01" + read(nl_link(name=b"eth0\0", kind=None, flags=0, oper=2) + nl_ack()),
        "link-bridge": b"\x01" + read(nl_link(kind=b"bridge\0")) + read(nl_ack()),
        "link-missing": b"\x00" + read(nl_ack(-19)),
        "routes": (b"\x02" + read(nl_route() + nl_route(dst=None, dlen=0) + nl_route(oif=4))
                   + read(v6 + nl_route(table=1000) + nl_route(multipath=True) + done)
                   + read(nl_ack()) + read(nl_ack()) + read(nl_ack(-3))),
        "add-address-exists": b"\x03" + read(nl_ack(-17, nlattr(1, b"File exists\0"))),
        "add-route-ext-ack": b"\x0c" + read(nl_ack(-22, nlattr(1, b"Nexthop has invalid gateway\0") + nlattr(2, struct.pack("=I", 40)), flags=0)),
        "add-route-default": b"\x04" + read(nl_ack(-101, nlattr(1, b"Network is unreachable\0"))),
        "set-up-down": b"\x05" + read(nl_ack()) + b"\x0d" + read(nl_ack(-1)),
        "delete-link": b"\x06" + read(nl_link()) + read(nl_ack()),
        "veth": b"\x07" + read(nl_ack(-17, nlattr(1, b""))),
        "stale-seq": b"\x00" + read(nl_link(), 0) + read(nl_link() + nl_ack()),
        "empty-reads": b"\x04" + read(b"") + read(b"", 3) + read(nl_ack()),
        "from-process": b"\x00" + read(nl_link(), 3) + read(nl_ack(-1), 3) + read(nl_link()) + read(nl_ack()),
        "overrun-noop": b"\x01" + read(nlmsg(4, 0, b"") + nlmsg(1, 0, b"")) + read(nl_link()) + read(nl_ack()),
    }


# ---- kavrin_engine_client, kavrin_engine_streams: the engine's answers.
def engine_seeds():
    inspect = {"Id": "0123456789ab", "Created": "2024-01-02T03:04:05.123456789Z", "Path": "/bin/sh", "Args": ["-c", "sleep 1"],
               "State": {"Status": "running", "Running": True, "Paused": False, "Restarting": False, "OOMKilled": False,
                         "Dead": False, "Pid": 4242, "ExitCode": 0, "Error": "", "StartedAt": "2024-01-02T03:04:05Z",
                         "FinishedAt": "0001-01-01T00:00:00Z"},
               "Image": "sha256:feed", "Name": "/n1", "RestartCount": 0, "Driver": "overlay2", "Platform": "linux",
               "Config": {"Hostname": "n1", "Domainname": "", "User": "", "Tty": True, "OpenStdin": True,
                          "Env": ["ORRERY_NODE_PATH=a/b", "A=1"], "Cmd": ["sh"], "Image": "nginx:latest", "WorkingDir": "",
                          "Entrypoint": None, "Labels": {"k": "v"}, "StopSignal": "SIGTERM"},
               "GraphDriver": {"Name": "overlay2", "Data": {"UpperDir": "/var/lib/docker/overlay2/x/diff", "MergedDir": "/m"}},
               "Mounts": [{"Type": "bind", "Source": "/s", "Destination": "/d", "Mode": "", "RW": True, "Propagation": "rprivate"}],
               "NetworkSettings": {"SandboxID": "abc", "SandboxKey": "/var/run/docker/netns/abc",
                                   "Networks": {"none": {"NetworkID": "n", "EndpointID": "e", "Gateway": "", "IPAddress": "",
                                                         "IPPrefixLen": 0, "MacAddress": ""}}},
               "SizeRw": 1024, "SizeRootFs": 4096}
    summaries = [{"Id": "0123456789ab", "Names": ["/n1"], "Image": "nginx:latest", "ImageID": "sha256:feed", "Command": "sh",
                  "Created": 1700000000, "State": "running", "Status": "Up 2 minutes", "SizeRw": 12, "SizeRootFs": 34,
                  "Labels": {"a": "b"}}]
    stats = {"read": "2024-01-02T03:04:05.000000001Z", "preread": "2024-01-02T03:04:04Z", "pids_stats": {"current": 3},
             "blkio_stats": {"io_service_bytes_recursive": [{"major": 8, "minor": 0, "op": "read", "value": 4096},
                                                            {"major": 8, "minor": 0, "op": "Write", "value": 8192}]},
             "cpu_stats": {"cpu_usage": {"total_usage": 2000000, "percpu_usage": [1000000, 1000000], "usage_in_kernelmode": 1,
                                         "usage_in_usermode": 2}, "system_cpu_usage": 900000000, "online_cpus": 2},
             "precpu_stats": {"cpu_usage": {"total_usage": 1000000}, "system_cpu_usage": 800000000, "online_cpus": 2},
             "memory_stats": {"usage": 1048576, "max_usage": 2097152, "limit": 536870912, "stats": {"cache": 0}},
             "name": "/n1", "id": "0123456789ab"}
    image = {"Id": "sha256:feed", "RepoTags": ["nginx:latest"], "RepoDigests": ["nginx@sha256:beef"], "Parent": "",
             "Created": "2024-01-01T00:00:00Z", "Architecture": "amd64", "Os": "linux", "Size": 1234567}
    events = [{"status": "die", "id": "0123456789ab", "from": "nginx", "Type": "container", "Action": "die",
               "Actor": {"ID": "0123456789ab", "Attributes": {"exitCode": "0", "name": "n1"}}, "scope": "local",
               "time": 1700000000, "timeNano": 1700000000123456789},
              {"Type": "container", "Action": "start", "Actor": {"ID": "x", "Attributes": {}}, "time": 1}]
    pull = ['{"status":"Pulling from library/nginx","id":"latest"}',
            '{"status":"Pulling fs layer","progressDetail":{},"id":"6c048d449544"}',
            '{"status":"Downloading","progressDetail":{"current":36445,"total":1064399},"progress":"[=\\u003e   ]  36.45kB/1.064MB","id":"6c048d449544"}',
            '{"status":"Download complete","progressDetail":{},"id":"6c048d449544"}',
            '{"status":"Extracting","progressDetail":{"current":1064399,"total":1064399},"id":"6c048d449544"}',
            '{"status":"Pull complete","progressDetail":{},"id":"6c048d449544"}',
            '{"status":"Digest: sha256:61cf4c156673be765c46a0113dfb5912dd65825b7bbcecf574576926967e2c27"}',
            '{"status":"Status: Downloaded newer image for nginx:latest"}']
    pull_error = ['{"status":"Pulling from library/nope","id":"latest"}',
                  '{"errorDetail":{"code":1,"message":"manifest unknown"},"error":"manifest unknown"}']
    load = ['{"stream":"Loaded image: nginx:latest\\n"}', "not json", '{"status":5}']
    J = lambda v: json.dumps(v, separators=(",", ":")).encode()

    def to_close(body):
        return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body

    def sized(status, reason, body):
        return ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (status, reason, len(body))).encode() + body

    def chunked(lines):
        out = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        for line in lines:
            b = (line + "\r\n").encode()
            out += b"%x\r\n" % len(b) + b + b"\r\n"
        return out + b"0\r\n\r\n"

    def frame(stream, payload):
        return bytes([stream, 0, 0, 0]) + struct.pack("!I", len(payload)) + payload

    upgraded = b"HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n"
    client = {
        "inspect": (0, to_close(J(inspect))),
        "inspect-404": (0, sized(404, "Not Found", b'{"message":"No such container: 0123456789ab"}')),
        "list": (1, to_close(J(summaries))), "stats": (2, to_close(J(stats))), "image": (3, to_close(J(image))),
        "image-500": (3, sized(500, "Internal Server Error", b'{"message":"driver failed"}')),
        "wait": (4, to_close(J({"StatusCode": 137, "Error": {"Message": "container exited"}}))),
        "exec-inspect": (5, to_close(J({"ID": "e1", "Running": False, "ExitCode": 0, "Pid": 0, "ContainerID": "0123456789ab"}))),
        "image-remove": (6, to_close(J([{"Untagged": "nginx:latest"}, {"Deleted": "sha256:feed"}]))),
        "exec-create": (7, sized(201, "Created", J({"Id": "e1", "Warnings": []}))),
        "stop-304": (8, b"HTTP/1.1 304 Not Modified\r\n\r\n"),
        "start-204": (9, b"HTTP/1.1 204 No Content\r\n\r\n"),
        "start-302": (9, sized(302, "Found", b'{"message":"moved elsewhere"}')),
        "events": (10, chunked([json.dumps(e, separators=(",", ":")) for e in events] + ["", "  "])),
        "events-bad": (10, to_close(b'{"Type":"container"}\n{"Action":5}\n')),
        "pull": (11, chunked(pull)), "pull-error": (11, to_close("\n".join(pull_error).encode())),
        "load": (12, to_close("\r\n".join(load).encode())),
        "attach": (13, upgraded + frame(1, b"out\n") + frame(2, b"err\n") + frame(1, b"") + frame(3, b"exec failed")),
        "attach-200": (13, b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\n" + frame(1, b"hello")[:10]),
        "exec-attach": (14, b"HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\nraw tty bytes\r\n"),
        "http10": (0, b"HTTP/1.0 200 OK\r\n\r\n" + J(inspect)),
    }
    seeds("kavrin_engine_client", {k: bytes([op]) + b for k, (op, b) in client.items()})
    streams = {
        "events": (0, 5, ("\n".join(json.dumps(e) for e in events) + "\r\n\r\n").encode()),
        "events-one-byte": (0, 0, (json.dumps(events[0]) + "\r\n").encode()),
        "pull": (1, 16, "\r\n".join(pull).encode()), "pull-error": (1, 255, "\n".join(pull_error).encode()),
        "frames": (2, 2, frame(1, b"out\n") + frame(2, b"err\n") + frame(0, b"in") + frame(1, b"")),
        "frame-cut": (2, 3, frame(1, b"hello")[:10]), "frame-syserr": (2, 7, frame(3, b"exec failed")),
        "frame-bad-stream": (2, 255, frame(9, b"x")),
    }
    seeds("kavrin_engine_streams", {k: bytes([op, piece]) + b for k, (op, piece, b) in streams.items()})


# ---- Zephrin: the radio side's messages.
def leb128(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def rpc_frame(text):
    b = text.encode() if isinstance(text, str) else text
    return leb128(len(b)) + b


def genl(cmd, attrs, nltype=0x1D, total=None):
    """A generic-netlink message: 16-byte header, 4-byte genl header, attributes."""
    body = bytes([cmd, 1, 0, 0]) + attrs
    length = 16 + len(body) if total is None else total
    return struct.pack("<IHHII", length, nltype, 0, 1, 0) + body


def la(t, payload):  # little-endian attribute, as the radio side writes them
    return pad(struct.pack("<HH", 4 + len(payload), t) + payload)


def hwsim_frame(signal=-30, freq=2437, frame=None, extra=b""):
    frame = frame if frame is not None else bytes.fromhex("08020000ffffffffffff020000000001020000000001") + b"payload"
    return genl(2, la(2, MAC) + la(3, frame) + la(4, struct.pack("<I", 0)) + la(5, struct.pack("<I", 3))
                + la(6, struct.pack("<i", signal)) + la(19, struct.pack("<I", freq)) + extra)


def text(s):
    return s.encode() + b"\0"


def wireless_dump(interfaces):
    entries = b""
    for name, stations in interfaces:
        members = (la(1, text(name)) + la(2, text("02:00:00:00:00:01")) + la(3, text("managed")) + la(4, text("lab"))
                   + la(5, text("2437 MHz")) + la(6, text("20.00 dBm")))
        st = b""
        for mac, signal in stations:
            st += la(1, la(1, text(mac)) + la(2, text("02:00:00:00:00:01")) + la(3, text("120 ms")) + la(4, text("1000"))
                     + la(5, text("10")) + la(6, text("2000")) + la(7, text("20")) + la(8, struct.pack("<i", signal))
                     + la(9, text("54.0 MBit/s")) + la(10, text("6.0 MBit/s")) + la(11, text("33 seconds"))
                     + la(12, struct.pack("<i", signal - 1)) + la(13, text("30.5Mbps")))
        if st:
            members += la(7, st)
        entries += la(1, members)
    return genl(2, la(1, entries), nltype=17)


def zephrin_seeds():
    frame = hwsim_frame()
    b64 = base64.b64encode(frame).decode()
    calls = [
        '{"jsonrpc":"2.0","id":1,"method":"ping"}',
        '{"jsonrpc":"2.0","id":"a","method":"sendFrame","params":"%s"}' % b64,
        '{"jsonrpc":"2.0","method":"macRequest","params":{"count":2}}',
        '{"jsonrpc":"2.0","id":0,"result":{"interfaces":[]}}',
        '{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no radio"}}',
        '{"jsonrpc":"2.0","id":7,"result":null}',
        '{"jsonrpc":"2.0","id":3,"method":"hostnameRequest","params":null}',
        '{"jsonrpc":"2.0","id":4,"method":"wirelessDump","params":"%s"}' % base64.b64encode(wireless_dump([("wlan0", [])])).decode(),
    ]
    stream = b"".join(rpc_frame(c) for c in calls)
    seeds("zephrin_jsonrpc", {
        "calls-at-once": b"\0" + stream,
        "calls-byte-by-byte": b"\1" + stream[:400],
        "calls-in-pieces": b"\x07" + stream,
        "bad-prefix": b"\0" + rpc_frame(calls[0]) + b"\xff" * 11,
        "too-long": b"\0" + leb128((1 << 20) + 1) + b"{",
        "neither-kind": b"\0" + rpc_frame('{"jsonrpc":"2.0","id":1}'),
        "bad-id": b"\0" + rpc_frame('{"id":-1,"method":"ping"}') + rpc_frame('{"id":1.5,"result":1}'),
        "bad-json": b"\3" + rpc_frame(calls[0]) + rpc_frame("{\"id\":"),
        "cut": b"\2" + stream[:-5],
        "batch-array": b"\0" + rpc_frame("[" + calls[0] + "]"),
    })
    seeds("zephrin_hwsim", {
        "frame-base64": b"\0" + b64.encode(),
        "frame-base64-lines": b"\0" + base64.encodebytes(frame),
        "frame": b"\1" + frame,
        "frame-two-signals": b"\1" + hwsim_frame(extra=la(6, struct.pack("<i", -90))),
        "frame-short-signal": b"\1" + hwsim_frame(extra=la(6, b"\x01\x02")),
        "frame-no-payload": b"\1" + genl(2, la(6, struct.pack("<i", -40)) + la(3, b"")),
        "frame-bad-attribute": b"\1" + hwsim_frame()[:40] + b"\x03\x00\x03\x00",
        "frame-total-short": b"\1" + genl(2, la(3, b"abcd") + la(6, struct.pack("<i", -40)), total=24),
        "frame-total-long": b"\1" + genl(2, la(3, b"abcd"), total=4096),
        "frame-nested-type": b"\1" + genl(2, la(0x8000 | 3, b"abcd") + la(0x4000 | 6, struct.pack("<i", -40))),
        "bad-base64": b"\0" + b"AAAA=AAA",
    })
    answer = {"interfaces": [{"name": "wlan0", "mac": "02:00:00:00:00:01", "type": "managed", "ssid": "lab",
                              "channel": "2437 MHz", "tx_power": "20.00 dBm",
                              "stations": [{"node_id": "n1", "adapter_mac": "02:00:00:00:00:01", "client_mac": "aa:bb:cc:00:00:01",
                                            "inactive_time": "120 ms", "rx_bytes": "1000", "rx_packets": "10",
                                            "tx_bytes": "2000", "tx_packets": "20", "signal": -60,
                                            "tx_bitrate": "54.0 MBit/s", "rx_bitrate": "6.0 MBit/s",
                                            "connected_time": "33 seconds", "last_ack_signal": -61,
                                            "expected_throughput": "30.5Mbps", "added_at": "2025-06-01T12:00:00.25Z",
                                            "interface_name": "wlan0", "interface_type": "managed", "interface_ssid": "lab",
                                            "interface_channel": "2437 MHz", "interface_tx_power": "20.00 dBm"}]}]}
    seeds("zephrin_wireless_dump", {
        "dump": b"\0" + wireless_dump([("wlan0", [("aa:bb:cc:00:00:01", -60), ("aa:bb:cc:00:00:02", -70)]), ("wlan1", [])]),
        "dump-empty": b"\0" + wireless_dump([]),
        "dump-wrong-command": b"\0" + genl(1, la(1, b"")),
        "dump-cut": b"\0" + wireless_dump([("wlan0", [("aa:bb:cc:00:00:01", -60)])])[:-9],
        "answer": b"\1" + json.dumps(answer, separators=(",", ":")).encode(),
        "answer-offset-time": b"\1" + b'{"interfaces":[{"name":"w","stations":[{"node_id":"n","signal":-5,"last_ack_signal":-7,"expected_throughput":"1Mbps","added_at":"2024-03-01T10:20:30.5+02:00"}]}]}',
        "answer-null": b"\1" + b'{"interfaces":null}',
        "answer-case": b"\1" + b'{"INTERFACES":[{"Name":"w","STATIONS":[{"Signal":1.0,"added_at":"0001-01-01T00:00:00Z"}]}]}',
        "answer-bad-time": b"\1" + b'{"interfaces":[{"stations":[{"added_at":"2024-02-30T25:00:00Z"}]}]}',
    })


if __name__ == "__main__":
    zephrin_seeds()
    seeds("kavrin_dhcp", dhcp_seeds())
    seeds("kavrin_rtnl", rtnl_seeds())
    engine_seeds()

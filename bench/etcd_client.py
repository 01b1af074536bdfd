#!/usr/bin/python3
"""The etcd half of bench/etcd_compare, and its table.

A small client of etcd 3.4's native gRPC API without generated stubs: the
messages are encoded here by hand and sent as raw bytes through grpcio
(Debian's python3-grpcio). One process per client, each with its own
connection to the leader, so that Python is not the limit.

  etcd_client.py leader ENDPOINT...          prints the leader's endpoint
  etcd_client.py row --name NAME --endpoint E --clients N (--seconds S | --count N)
                 [--metrics URL] [--pid LEADER_PID] [--members PID,PID,PID] [--out FILE]
  etcd_client.py worker ENDPOINT KEY COUNT   (started by "row"; see below)
  etcd_client.py table QUORUMD_TSV ETCD_TSV  prints the comparison table
  etcd_client.py vault-table --quorumd TSV... --etcd TSV...
                 prints vault_bench's comparison table over alternating rounds

A row starts its workers, waits until each has connected and put its first
value ("ready"), then tells them all when to stop ("go END"); each runs
compare-and-put txns on its own key (value equals the current one, then put
the next) and prints its latencies in microseconds. The row writes
"<name>\\t<p50 ms>\\t<p99 ms>\\t<ops/s>" and, from the leader's /metrics, its
WAL fsyncs per txn and the time inside them (and, given its pid, its CPU time
per txn; given every member's pid, leader first, each one's CPU time per txn
and their sum).
"""

import os
import subprocess
import sys
import time
import urllib.request

VALUE_BYTES = 100


# --- protobuf, by hand -----------------------------------------------------------

def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, data):
    return varint((number << 3) | 2) + varint(len(data)) + data


def parse(data):
    """The fields of a message: {number: [value, ...]} (ints and bytes)."""
    fields = {}
    i = 0
    while i < len(data):
        key, i = read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = read_varint(data, i)
        elif wire == 2:
            length, i = read_varint(data, i)
            value = data[i:i + length]
            i += length
        elif wire == 1:
            value, i = data[i:i + 8], i + 8
        elif wire == 5:
            value, i = data[i:i + 4], i + 4
        else:
            raise ValueError("unknown wire type %d" % wire)
        fields.setdefault(number, []).append(value)
    return fields


def read_varint(data, i):
    shift = 0
    value = 0
    while True:
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, i
        shift += 7


def put_op(key, value):
    # RequestOp.request_put (2) = PutRequest{key 1, value 2}
    return field_bytes(2, field_bytes(1, key) + field_bytes(2, value))


def txn(key, current, nxt):
    """TxnRequest: compare value(key) == current (result EQUAL = 0, target
    VALUE = 3), success put key = nxt; without `current`, no compare."""
    body = b""
    if current is not None:
        compare = field_varint(2, 3) + field_bytes(3, key) + field_bytes(7, current)
        body += field_bytes(1, compare)
    return body + field_bytes(2, put_op(key, nxt))


def value_of(caller, generation):
    text = ("%d:%d:" % (caller, generation)).encode()
    return text + b"v" * (VALUE_BYTES - len(text))


# --- commands ----------------------------------------------------------------------

def channel(endpoint):
    import grpc
    return grpc.insecure_channel(endpoint)


def leader(endpoints):
    import grpc
    deadline = time.time() + 60
    while True:
        for endpoint in endpoints:
            try:
                status = channel(endpoint).unary_unary("/etcdserverpb.Maintenance/Status")(
                    b"", timeout=5)
            except grpc.RpcError:
                continue
            fields = parse(status)
            header = parse(fields.get(1, [b""])[0])
            member = header.get(2, [0])[0]
            lead = fields.get(4, [0])[0]
            if lead and member == lead:
                return endpoint
        if time.time() > deadline:
            raise SystemExit("etcd_client: no leader among " + " ".join(endpoints))
        time.sleep(0.2)


def worker(endpoint, key, count):
    """Puts a first value, says "ready", waits for "go END" on stdin, then
    runs compare-and-put txns until END (or COUNT of them) and prints the
    latencies in microseconds on one line."""
    call = channel(endpoint).unary_unary("/etcdserverpb.KV/Txn")
    caller = abs(hash(key)) % 100000
    generation = 0
    current = value_of(caller, generation)
    call(txn(key, None, current), timeout=30)
    print("ready", flush=True)
    words = sys.stdin.readline().split()
    end = float(words[1])
    latencies = []
    while time.time() < end and (count <= 0 or len(latencies) < count):
        generation += 1
        nxt = value_of(caller, generation)
        start = time.perf_counter()
        answer = call(txn(key, current, nxt), timeout=30)
        latencies.append((time.perf_counter() - start) * 1e6)
        if parse(answer).get(2, [0])[0] != 1:
            raise SystemExit("etcd_client: txn on %s did not succeed" % key.decode())
        current = nxt
    print(" ".join("%.1f" % x for x in latencies), flush=True)


def metrics(url):
    """The leader's WAL fsync count and seconds."""
    count = total = 0.0
    with urllib.request.urlopen(url, timeout=10) as response:
        for line in response.read().decode().splitlines():
            if line.startswith("etcd_disk_wal_fsync_duration_seconds_count"):
                count = float(line.split()[-1])
            elif line.startswith("etcd_disk_wal_fsync_duration_seconds_sum"):
                total = float(line.split()[-1])
    return count, total


def cpu_seconds(pid):
    """A process's user and system CPU seconds, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[int(p * (len(values) - 1))]


def row(args):
    options = dict(zip(args[::2], args[1::2]))
    endpoint = options["--endpoint"]
    clients = int(options["--clients"])
    seconds = float(options.get("--seconds", 0))
    count = int(options.get("--count", 0))
    name = options.get("--name", "row")
    me = os.path.abspath(__file__)
    workers = [subprocess.Popen([sys.executable, me, "worker", endpoint, "key%d" % i, str(count)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
               for i in range(clients)]
    for w in workers:
        if w.stdout.readline().strip() != "ready":
            raise SystemExit("etcd_client: a worker did not start")
    before = metrics(options["--metrics"]) if "--metrics" in options else None
    pid = int(options.get("--pid", 0))
    cpu_before = cpu_seconds(pid) if pid else 0
    members = [int(x) for x in options["--members"].split(",")] if "--members" in options else []
    members_before = [cpu_seconds(m) for m in members]
    begin = time.time()
    end = begin + (seconds if seconds > 0 else 3600)
    for w in workers:
        w.stdin.write("go %f\n" % end)
        w.stdin.flush()
    latencies = []
    for w in workers:
        line = w.stdout.readline()
        latencies.extend(float(x) for x in line.split())
    elapsed = time.time() - begin
    if any(w.wait() != 0 for w in workers):
        raise SystemExit("etcd_client: a worker of row %s failed" % name)
    after = metrics(options["--metrics"]) if before else None
    cpu = cpu_seconds(pid) - cpu_before if pid else None
    members_cpu = [cpu_seconds(m) - b for m, b in zip(members, members_before)]
    ops = len(latencies) / elapsed if elapsed > 0 else 0
    p50, p99 = percentile(latencies, 0.5) / 1000, percentile(latencies, 0.99) / 1000
    print("%-44s n=%7d  p50 %8.3f ms  p99 %8.3f ms  %9.0f ops/s" %
          ("etcd " + name, len(latencies), p50, p99, ops), flush=True)
    lines = ["%s\t%f\t%f\t%f" % (name, p50, p99, ops)]
    if before and latencies:
        syncs = (after[0] - before[0]) / len(latencies)
        ms = (after[1] - before[1]) * 1000 / len(latencies)
        print("  leader: %.2f WAL fsyncs per txn, %.3f ms in them" % (syncs, ms), flush=True)
        lines.append("fsync_%s\t%f" % (name, syncs))
        lines.append("fsync_ms_%s\t%f" % (name, ms))
    if cpu is not None and latencies:
        ms = cpu * 1000 / len(latencies)
        print("  leader: CPU %.3f ms per txn" % ms, flush=True)
        lines.append("cpu_ms_%s\t%f" % (name, ms))
    if members_cpu and latencies:
        ms = [x * 1000 / len(latencies) for x in members_cpu]
        print("  members: CPU %s ms per txn (leader first); all %.3f ms" %
              (" / ".join("%.3f" % x for x in ms), sum(ms)), flush=True)
        lines.append("cpu_members_ms_%s\t%s" % (name, "\t".join("%f" % x for x in ms + [sum(ms)])))
    if "--out" in options:
        with open(options["--out"], "a") as out:
            out.write("\n".join(lines) + "\n")


# --- the table ----------------------------------------------------------------------

def load(path):
    figures = {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) >= 2:
                figures[parts[0]] = [float(x) for x in parts[1:]]
    return figures


def table(quorumd_path, etcd_path):
    q = load(quorumd_path)
    e = load(etcd_path) if os.path.exists(etcd_path) else {}

    def cell(value, unit):
        if value is None:
            return "-"
        return ("%.0f" % value) if unit == "ops/s" else ("%.3f" % value if unit == "ms" else
                                                          "%.2f" % value)

    def line(label, qv, ev, unit):
        ratio = "%.2f" % (qv / ev) if qv is not None and ev else "-"
        print("| %-52s | %-6s | %12s | %12s | %7s |" % (label, unit, cell(qv, unit),
                                                         cell(ev, unit), ratio))

    def get(figures, name, index):
        values = figures.get(name)
        return values[index] if values and len(values) > index else None

    print("| %-52s | %-6s | %12s | %12s | %7s |" % ("row", "figure", "quorumd", "etcd",
                                                   "q/etcd"))
    print("|" + "-" * 54 + "|--------|" + "-" * 14 + "|" + "-" * 14 + "|---------|")
    rows = [
        ("sequential", "seq", "seq"),
        ("16 clients, 1 vault", "c16v1", "c16"),
        ("64 clients, 1 vault", "c64v1", "c64"),
        ("16 clients, 16 vaults", "c16v16", "c16"),
        ("64 clients, 16 vaults", "c64v16", "c64"),
    ]
    for suffix, note in (("", ""), ("-t2down", ", T2 stopped")):
        for label, qname, ename in rows:
            order = ([("p50", 0, "ms"), ("p99", 1, "ms"), ("ops/s", 2, "ops/s")]
                     if qname == "seq" else
                     [("ops/s", 2, "ops/s"), ("p50", 0, "ms"), ("p99", 1, "ms")])
            for figure, index, unit in order:
                line("%s%s %s" % (label, note, figure), get(q, qname + suffix, index),
                     get(e, ename, index), unit)
    for label, name in (("baseline: sqlite WAL FULL commit", "base_sqlite"),
                        ("baseline: TCP loopback round trip", "base_tcp"),
                        ("baseline: Arbiter_Info to Q (group RPC)", "base_info")):
        for figure, index in (("p50", 0), ("p99", 1)):
            line("%s %s" % (label, figure), get(q, name, index), None, "ms")
    for suffix, note in (("", ""), ("-t2down", ", T2 stopped")):
        line("fsyncs/decision T1%s (etcd: leader WAL)" % note, get(q, "fsync_t" + suffix, 0),
             get(e, "fsync_seq", 0), "count")
        line("fsyncs/decision Q%s" % note, get(q, "fsync_q" + suffix, 0), None, "count")
    line("fsyncs/txn etcd leader WAL, 64 clients", None, get(e, "fsync_c64", 0), "count")
    # Where a sequential decision's time goes (per decision, in ms).
    for suffix, note in (("", ""), ("-t2down", ", T2 stopped")):
        line("in fsync/decision T1%s (etcd: leader WAL)" % note,
             get(q, "fsync_ms_t" + suffix, 0), get(e, "fsync_ms_seq", 0), "ms")
        line("in fsync/decision Q%s (strace -w)" % note, get(q, "fsync_ms_q" + suffix, 0),
             None, "ms")
        line("CPU/decision T1%s (etcd: leader)" % note, get(q, "cpu_ms_t" + suffix, 0),
             get(e, "cpu_ms_seq", 0), "ms")
        line("CPU/decision Q%s" % note, get(q, "cpu_ms_q" + suffix, 0), None, "ms")
        line("mean sequential decision%s" % note, get(q, "mean_ms_seq" + suffix, 0), None, "ms")
    print()
    seq_q, seq_e = get(q, "seq", 0), get(e, "seq", 0)
    ops_q, ops_e = get(q, "c64v1", 2), get(e, "c64", 2)
    if seq_q is not None and seq_e:
        print("goal, sequential p50 <= 1/2 of etcd's: %.3f ms vs %.3f ms (limit %.3f): %s" %
              (seq_q, seq_e, seq_e / 2, "met" if seq_q <= seq_e / 2 else "NOT met"))
    if ops_q is not None and ops_e:
        print("goal, 64-client ops/s >= 1.5x etcd's: %.0f vs %.0f (limit %.0f): %s" %
              (ops_q, ops_e, ops_e * 1.5, "met" if ops_q >= ops_e * 1.5 else "NOT met"))
    if not e:
        print("(no etcd figures: see the etcd side's error above)")


def vault_table(args):
    """vault_bench beside etcd, over rounds that alternated the two: every
    cell holds the range of the rounds' figures, the ratio the range of each
    round's quorumd / etcd."""
    sides = {"--quorumd": [], "--etcd": []}
    current = None
    for arg in args:
        if arg in sides:
            current = sides[arg]
        elif current is not None:
            current.append(arg)
        else:
            raise SystemExit(__doc__)
    q_rounds = [load(p) for p in sides["--quorumd"]]
    e_rounds = [load(p) if os.path.exists(p) else {} for p in sides["--etcd"]]

    def values(rounds, name, index):
        out = []
        for figures in rounds:
            v = figures.get(name) if name else None
            out.append(v[index] if v and len(v) > index else None)
        return out

    def fmt(value, unit):
        return ("%.0f" % value) if unit == "ops/s" else ("%.3f" % value if unit == "ms" else
                                                          "%.2f" % value)

    def cell(vals, unit):
        vals = [v for v in vals if v is not None]
        if not vals:
            return "-"
        lo, hi = min(vals), max(vals)
        return fmt(lo, unit) if fmt(lo, unit) == fmt(hi, unit) else "%s-%s" % (fmt(lo, unit),
                                                                               fmt(hi, unit))

    def line(label, unit, qv, ev):
        ratios = [a / b for a, b in zip(qv, ev) if a is not None and b]
        ratio = cell(ratios, "x") if ratios else "-"
        print("| %-52s | %-6s | %17s | %17s | %11s |" % (label, unit, cell(qv, unit),
                                                         cell(ev, unit), ratio))

    print("%d round(s), quorumd and etcd alternating; a cell is the range over the rounds, "
          "the ratio quorumd/etcd per round" % len(q_rounds))
    print("| %-52s | %-6s | %17s | %17s | %11s |" % ("row", "figure", "quorumd", "etcd",
                                                     "q/etcd"))
    print("|" + "-" * 54 + "|--------|" + "-" * 19 + "|" + "-" * 19 + "|" + "-" * 13 + "|")
    rows = [
        ("sequential", "seq", "seq"),
        ("16 clients, 1 vault", "c16v1", "c16"),
        ("16 clients, 16 vaults", "c16v16", "c16"),
        ("64 clients, 1 vault", "c64v1", "c64"),
        ("64 clients, 16 vaults", "c64v16", "c64"),
    ]
    for label, qname, ename in rows:
        order = ([("p50", 0, "ms"), ("p99", 1, "ms"), ("ops/s", 2, "ops/s")]
                 if qname == "seq" else
                 [("ops/s", 2, "ops/s"), ("p50", 0, "ms"), ("p99", 1, "ms")])
        for figure, index, unit in order:
            line("%s %s" % (label, figure), unit, values(q_rounds, qname, index),
                 values(e_rounds, ename, index))
    for label, qname, ename in rows:
        q, e = "cpu_members_ms_" + qname, "cpu_members_ms_" + ename
        line("%s CPU/op, all 3" % label, "ms", values(q_rounds, q, 3), values(e_rounds, e, 3))
        for member, who in ((0, "A (etcd: leader)"), (1, "B (etcd: follower)"),
                            (2, "C (etcd: follower)")):
            line("  CPU/op %s" % who, "ms", values(q_rounds, q, member),
                 values(e_rounds, e, member))
    for label, qname, ename in rows:
        line("%s fsyncs/op A (etcd: leader WAL)" % label, "count",
             values(q_rounds, "fsync_a_" + qname, 0), values(e_rounds, "fsync_" + ename, 0))
    line("sequential fsyncs/op B (strace)", "count", values(q_rounds, "fsync_b", 0),
         [None] * len(e_rounds))
    line("etcd leader: ms in WAL fsync per txn, seq", "ms", [None] * len(q_rounds),
         values(e_rounds, "fsync_ms_seq", 0))
    for label, name in (("baseline: sqlite WAL FULL commit", "base_sqlite"),
                        ("baseline: TCP loopback round trip", "base_tcp"),
                        ("baseline: message-service round trip", "base_echo")):
        for figure, index in (("p50", 0), ("p99", 1)):
            line("%s %s" % (label, figure), "ms", values(q_rounds, name, index),
                 [None] * len(e_rounds))
    # One sequential operation: its floor (a round trip and two commits) and
    # node A's CPU beside what is left beyond the floor.
    split = [v if v and len(v) >= 5 else None for v in (r.get("split_seq_ms") for r in q_rounds)]
    for label, pick in (("seq split: 1 round trip + 2 commits (floor)",
                         lambda v: v[1] + v[2]),
                        ("seq split: beyond the floor", lambda v: v[0] - v[1] - v[2]),
                        ("seq split: A's consensus loop CPU/op", lambda v: v[3]),
                        ("seq split: A's message-service thread CPU/op", lambda v: v[4])):
        line(label, "ms", [pick(v) if v else None for v in split], [None] * len(e_rounds))
    print()

    def goal(text, qv, ev, test):
        pairs = [(a, b) for a, b in zip(qv, ev) if a is not None and b]
        if not pairs:
            return
        met = sum(1 for a, b in pairs if test(a, b))
        print("goal, %s: met in %d of %d round(s) (%s)" %
              (text, met, len(pairs), "; ".join("%.3f vs %.3f" % p for p in pairs)))

    goal("sequential p50 <= 1/2 of etcd's (ms)", values(q_rounds, "seq", 0),
         values(e_rounds, "seq", 0), lambda a, b: a <= b / 2)
    for qname, label in (("c64v1", "1 vault"), ("c64v16", "16 vaults")):
        goal("64 clients, %s, ops/s >= 1.5x etcd's" % label, values(q_rounds, qname, 2),
             values(e_rounds, "c64", 2), lambda a, b: a >= 1.5 * b)
        goal("64 clients, %s, p99 <= etcd's (ms)" % label, values(q_rounds, qname, 1),
             values(e_rounds, "c64", 1), lambda a, b: a <= b)
        goal("64 clients, %s, CPU/op all 3 <= etcd's (ms)" % label,
             values(q_rounds, "cpu_members_ms_" + qname, 3),
             values(e_rounds, "cpu_members_ms_c64", 3), lambda a, b: a <= b)
    if not any(e_rounds):
        print("(no etcd figures: see the etcd side's error above)")


def main(argv):
    if len(argv) >= 2 and argv[1] == "leader":
        print(leader(argv[2:]))
    elif len(argv) >= 2 and argv[1] == "row":
        row(argv[2:])
    elif len(argv) == 5 and argv[1] == "worker":
        worker(argv[2], argv[3].encode(), int(argv[4]))
    elif len(argv) == 4 and argv[1] == "table":
        table(argv[2], argv[3])
    elif len(argv) >= 2 and argv[1] == "vault-table":
        vault_table(argv[2:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)

#!/usr/bin/python3
"""A command-line client for kelo's socket, written against the protocol alone.

    socket_client.py <socket path> protocol   run the protocol and method checks
    socket_client.py <socket path> listen     run the listen checks
    socket_client.py <socket path> load N     N clients at once, one status each,
                                              while one client stays silent
    socket_client.py <socket path> send TEXT  send TEXT and a newline, print the answer

Standard library only. Prints one line per failed check and exits 1 when
any failed; prints "ok <n> checks" otherwise.
"""

import json
import socket
import sys
import threading
import time

U64_MAX = 18446744073709551615
failures = []
count = 0


def check(cond, what):
    global count
    count += 1
    if not cond:
        failures.append(what)


def exchange(path, data, shutdown_write=False, timeout=30):
    """Sends bytes on a fresh connection and reads until EOF. Returns the bytes read."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass
    if shutdown_write:
        s.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
    s.close()
    return got


def keys_sorted_everywhere(value):
    if isinstance(value, dict):
        keys = list(value)
        return keys == sorted(keys, key=lambda k: k.encode("utf-8")) and all(
            keys_sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(keys_sorted_everywhere(v) for v in value)
    return True


def call(path, method, params=None, rid=1, with_params=True):
    request = {"jsonrpc": "2.0", "id": rid, "method": method}
    if with_params and params is not None:
        request["params"] = params
    return answer_of(exchange(path, (json.dumps(request) + "\n").encode()), f"{method} {params}")


def answer_of(raw, what):
    """Checks the response envelope; returns (id, result or None, error or None)."""
    check(raw.endswith(b"\n") and raw.count(b"\n") == 1, f"{what}: one line ending in a newline, got {raw!r}")
    if not raw:
        return None, None, None
    # Dicts keep the order in which the members were written.
    body = json.loads(raw.decode("utf-8"))
    keys = list(body)
    check(keys in (["jsonrpc", "id", "result"], ["jsonrpc", "id", "error"]), f"{what}: member order {keys}")
    compact = json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode("utf-8") + b"\n"
    check(raw == compact, f"{what}: not compact JSON: {raw!r}")
    check(body["jsonrpc"] == "2.0", f"{what}: jsonrpc")
    if "error" in body:
        check(list(body["error"]) == ["code", "message"], f"{what}: error members {list(body['error'])}")
        return body["id"], None, body["error"]
    check(keys_sorted_everywhere(body["result"]), f"{what}: result keys not sorted: {raw!r}")
    return body["id"], body["result"], None


def expect_error(path, data, code, message, rid, what, shutdown_write=False):
    raw = exchange(path, data, shutdown_write)
    got_id, result, error = answer_of(raw, what)
    check(error is not None and error["code"] == code, f"{what}: code, got {raw!r}")
    if message is not None and error is not None:
        check(error["message"] == message, f"{what}: message {error['message']!r}")
    check(got_id == rid, f"{what}: id {got_id!r}, wanted {rid!r}")


def protocol_errors(path):
    parse_error = "Parse error: invalid JSON"
    missing = "Invalid request: missing method"
    cases = [
        (b"{not json\n", -32700, parse_error, None),
        (b"\r\n", -32700, parse_error, None),
        (b"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"status\"} trailing\n", -32700, parse_error, None),
        (b"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"st\xffus\"}\n", -32700, parse_error, None),
        (b"[{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"status\"}]\n", -32600, missing, None),
        (b"{\"jsonrpc\":\"2.0\",\"id\":5}\n", -32600, missing, 5),
        (b"{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":5}\n", -32600, missing, 5),
        (b"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"nope\"}\n", -32601, "Method not found: nope", 7),
        (b"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"STATUS\"}\n", -32601, "Method not found: STATUS", 7),
        (b"{\"jsonrpc\":\"2.0\",\"method\":\"status\"}\n", -32602, "Invalid params", None),
        (b"{\"jsonrpc\":\"2.0\",\"id\":-4,\"method\":\"status\"}\n", -32602, "Invalid params", None),
        (b"{\"jsonrpc\":\"2.0\",\"id\":\"4\",\"method\":\"status\"}\n", -32602, "Invalid params", None),
        (b"{\"id\":8,\"method\":\"status\"}\n", -32602, "Invalid params", 8),
        (b"{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"status\",\"params\":{}}\n", -32602, "Invalid params", 8),
        (b"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"trigger_dictation\",\"params\":{\"mode\":\"loud\"}}\n",
         -32602, "Invalid params", 9),
        (b"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"vault_recent\",\"params\":{\"limit\":-1}}\n",
         -32602, "Invalid params", 9),
    ]
    for data, code, message, rid in cases:
        expect_error(path, data, code, message, rid, f"request {data!r}")
    # Over one mebibyte without a newline: refused, then the connection is closed.
    expect_error(path, b"{\"a\":\"" + b"x" * (1 << 20) + b"\"}\n", -32600, None, None, "an over-long line")
    # An answer to a request that ends with EOF instead of a newline.
    rid, result, _ = answer_of(
        exchange(path, b"{\"jsonrpc\":\"2.0\",\"id\":11,\"method\":\"status\"}", shutdown_write=True), "EOF-ended")
    check(rid == 11 and result is not None, "a request ended by EOF is answered")
    # Two lines on one connection: one answer, to the first.
    raw = exchange(path, b"{\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"status\"}\n"
                         b"{\"jsonrpc\":\"2.0\",\"id\":13,\"method\":\"status\"}\n")
    check(raw.count(b"\n") == 1 and b"\"id\":12" in raw, f"two lines get one answer: {raw!r}")
    # A client that closes at once gets nothing, and the server goes on.
    check(exchange(path, b"", shutdown_write=True) == b"", "an empty connection gets no answer")
    # Id echo: the largest id, a repeated id member (the last counts).
    rid, _, _ = answer_of(exchange(path, ("{\"jsonrpc\":\"2.0\",\"id\":%d,\"method\":\"status\"}\n" % U64_MAX).encode()),
                          "largest id")
    check(rid == U64_MAX, f"the largest id is echoed, got {rid}")
    rid, _, _ = answer_of(exchange(path, b"{\"jsonrpc\":\"2.0\",\"id\":1,\"id\":2,\"method\":\"status\"}\n"), "repeated id")
    check(rid == 2, f"a repeated id takes the last, got {rid}")
    raw = exchange(path, b"{\"jsonrpc\":\"2.0\",\"id\":14,\"method\":\"status\"}   \r\n")
    check(b"\"id\":14" in raw and b"\"result\"" in raw, "trailing white space is dropped")


def methods(path):
    rid, result, _ = call(path, "status", rid=21)
    check(rid == 21, "status echoes its id")
    check(result == {"model": "fixture-model", "protocol_version": 3, "state": "idle"}, f"status idle {result}")
    _, result, _ = call(path, "get_last_transcript")
    check(result == {"transcript": None}, f"no transcript yet: {result}")
    _, result, _ = call(path, "trigger_dictation", {"mode": "toggle"})
    check(result == {"ok": True}, f"toggle: {result}")
    _, result, _ = call(path, "status")
    check(result["state"] == "recording", f"toggle started a take: {result}")
    _, result, _ = call(path, "trigger_dictation", [2])
    check(result == {"ok": True}, f"stop by number: {result}")
    _, result, _ = call(path, "get_last_transcript")
    check(result == {"transcript": "first take"}, f"last transcript: {result}")
    _, result, _ = call(path, "cancel", None)
    check(result == {"ok": True}, "cancel while idle is ok")
    _, result, _ = call(path, "trigger_dictation", {"mode": "stop"})
    check(result == {"ok": True}, "stop while idle is ok")

    item_keys = ["cleaned_transcript", "created_at", "duration_ms", "id", "kind", "raw_transcript"]
    _, items, _ = call(path, "vault_recent", {"limit": 10})
    check(isinstance(items, list) and len(items) == 2, f"vault_recent: {items}")
    for item in items or []:
        check(sorted(item) == item_keys, f"item members {sorted(item)}")
        check(item["kind"] in ("dictation", "capture"), "item kind")
        check(isinstance(item["created_at"], int) and isinstance(item["duration_ms"], int), "item numbers")
    if items and len(items) == 2:
        check(items[0]["created_at"] >= items[1]["created_at"], "newest first")
        check(items[0]["cleaned_transcript"] == "Hello again.", f"newest item {items[0]}")
    _, items, _ = call(path, "vault_recent", {"limit": 0})
    check(items == [], "limit 0 gives nothing")
    _, items, _ = call(path, "vault_recent", [U64_MAX])
    check(isinstance(items, list) and len(items) == 2, "the largest limit is clamped, not refused")
    _, items, _ = call(path, "vault_search", {"query": "hello", "limit": 5})
    check(isinstance(items, list) and len(items) == 2, f"search finds both: {items}")
    _, items, _ = call(path, "vault_search", {"query": "again", "limit": U64_MAX})
    check(isinstance(items, list) and len(items) == 1 and items[0]["raw_transcript"] == "hello again",
          f"search again: {items}")
    _, items, _ = call(path, "vault_search", {"query": "?!*", "limit": 5})
    check(items == [], "a query without words gives nothing")

    _, profiles, _ = call(path, "list_profiles")
    check(profiles is not None and sorted(profiles) == ["capture", "transcription"], f"list_profiles {profiles}")
    if profiles:
        for p in profiles["capture"]:
            check(sorted(p) == ["id", "is_default", "name", "sources", "trigger"], f"capture item {p}")
        check([p["id"] for p in profiles["capture"]] == ["microphone", "microphone-system-audio"], "capture order")
        check([p["is_default"] for p in profiles["capture"]] == [True, False], "default capture profile")
        check(profiles["capture"][1]["sources"] == ["microphone", "system_output"], "sources")
        check(profiles["capture"][1]["trigger"] == "detected", "trigger")
        for p in profiles["transcription"]:
            check(sorted(p) == ["id", "is_active", "model", "name"], f"transcription item {p}")
        check([p["is_active"] for p in profiles["transcription"]] == [False, True], "active profile")

    rid, _, error = call(path, "trigger_capture", {"mode": "stop"}, rid=30)
    check(error == {"code": -32004, "message": "nothing is recording"} and rid == 30, f"stop idle: {error}")
    _, result, _ = call(path, "trigger_capture", {"mode": "toggle"})
    check(result == {"id": "capture-1", "recording": True}, f"toggle starts: {result}")
    _, result, _ = call(path, "status")
    check(result.get("capture") == {"elapsed_ms": 1500, "id": "capture-1"}, f"status with capture {result}")
    _, _, error = call(path, "trigger_capture", {"mode": "start"})
    check(error == {"code": -32000, "message": "a capture is already running"}, f"second start {error}")
    _, result, _ = call(path, "trigger_capture", {"mode": "toggle"})
    check(result == {"id": "capture-1", "recording": False}, f"toggle stops: {result}")
    _, result, _ = call(path, "trigger_capture", {"mode": "start", "profile": "  MICROPHONE + System Audio "})
    check(result == {"id": "capture-2", "recording": True}, f"start by name: {result}")
    call(path, "trigger_capture", {"mode": "stop"})
    _, _, error = call(path, "trigger_capture", {"mode": 1, "profile": " Board room "})
    check(error == {"code": -32003, "message": "no capture profile is called ' Board room '"}, f"unknown {error}")


def listen(path):
    def waiting_listen(out):
        out.append(call(path, "listen", rid=40))

    def until_state(state):
        for _ in range(2000):
            _, result, _ = call(path, "status")
            if result and result["state"] == state:
                return True
            time.sleep(0.005)
        return False

    # listen, then another client stops the take: the transcript.
    out = []
    t = threading.Thread(target=waiting_listen, args=(out,))
    t.start()
    check(until_state("recording"), "listen starts a take")
    _, _, error = call(path, "listen")
    check(error == {"code": -32000, "message": "kelo is busy \u2014 a dictation is already in progress"},
          f"listen while recording: {error}")
    call(path, "trigger_dictation", {"mode": "stop"})
    t.join()
    rid, result, _ = out[0]
    check(rid == 40 and result == {"transcript": "listened take"}, f"listen answer {out[0]}")

    # listen, then cancel: -32001, and the canceller hears ok.
    out = []
    t = threading.Thread(target=waiting_listen, args=(out,))
    t.start()
    check(until_state("recording"), "the second listen starts a take")
    _, result, _ = call(path, "cancel")
    check(result == {"ok": True}, "cancel answers ok")
    t.join()
    check(out[0][2] == {"code": -32001, "message": "dictation cancelled"}, f"cancelled listen {out[0]}")

    # A take without speech: the empty transcript.
    out = []
    t = threading.Thread(target=waiting_listen, args=(out,))
    t.start()
    check(until_state("recording"), "the third listen starts a take")
    call(path, "trigger_dictation", {"mode": "stop"})
    t.join()
    check(out[0][1] == {"transcript": ""}, f"a take without speech {out[0]}")


def load(path, n):
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    silent.settimeout(60)
    silent.connect(path)
    answers = [None] * n

    def one(i):
        try:
            answers[i] = exchange(path, ("{\"jsonrpc\":\"2.0\",\"id\":%d,\"method\":\"status\"}\n" % i).encode())
        except OSError as e:
            answers[i] = repr(e).encode()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    answered = sum(1 for i, a in enumerate(answers) if a and (b"\"id\":%d," % i) in a and b"\"result\"" in a)
    check(answered == n, f"{answered} of {n} concurrent clients answered")
    # The silent client is dropped without an answer.
    try:
        dropped = silent.recv(1) == b""
    except ConnectionResetError:
        dropped = True
    check(dropped, "the silent client was dropped without an answer")
    silent.close()


def main():
    path, mode = sys.argv[1], sys.argv[2]
    if mode == "protocol":
        protocol_errors(path)
        methods(path)
    elif mode == "listen":
        listen(path)
    elif mode == "load":
        load(path, int(sys.argv[3]))
    elif mode == "send":
        raw = exchange(path, sys.argv[3].encode() + b"\n")
        sys.stdout.write(raw.decode("utf-8", "replace") if raw else "<no answer>\n")
        return 0
    else:
        print(f"unknown mode {mode}")
        return 2
    for f in failures:
        print("FAILED:", f)
    if not failures:
        print(f"ok {count} checks")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

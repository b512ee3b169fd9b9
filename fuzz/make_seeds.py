#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target under OUT/<target>/.

    fuzz/make_seeds.py OUT

The seeds are small, readable starting points for each input layout (see the comment at the top
of each target); a campaign grows its corpus from them in a directory of its own. The build
writes them to BUILD_DIR/fuzz-seeds."""
import json
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) != 2:
    sys.exit("usage: fuzz/make_seeds.py OUT")
OUT = sys.argv[1]
# Seeds are rewritten as a whole: one that was dropped here must not linger in a campaign's start.
for target in os.listdir(OUT) if os.path.isdir(OUT) else []:
    if target.startswith("fuzz_"):
        shutil.rmtree(os.path.join(OUT, target))


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- fuzz_settings: place byte, JSON text, NUL, file contents --------------------------------

def settings(name, place, config, contents=None):
    text = json.dumps(config, ensure_ascii=False) if not isinstance(config, str) else config
    data = place.encode() + text.encode()
    if contents is not None:
        data += b"\0" + (contents.encode() if isinstance(contents, str) else contents)
    write("fuzz_settings", name, data)


AI_YAML = """AI:
  A路进线-电压: 012345678,A路进线电压
  出线支路05电流: 012345679,出线支路05电流
  环境温度: 0123
ALARM:
  系统总告警状态: 099999999,系统总告警
"""
AI_INI = """[AI]
A路进线-电压=012345678,A路进线电压
环境湿度 = 012345670 , 湿度 ; a comment after the value
[ALARM]
系统总告警状态=099999999,系统总告警
"""
MOBILE_INI = """[ALARM]
环境温度_1=T1,upper
A路进线开关告警状态_x=S1,notequal
B路进线-电流=C1,equal
"""
MODE5 = {
    "appSetting": {"b_mode": 5},
    "thresholdSetting": {
        "a": {"ID": "T", "SignalName": "环境温度", "UpValue": 56, "UpReconverValue": "54.5",
              "UpAlarmLevel": 2, "LowValue": "10", "LowReconverValue": 12, "LowAlarmLevel": "3"},
        "b": {"ID": "V", "SignalName": "A路进线-电压", "Up2Value": 60, "Up2ReconverValue": 58,
              "Up2AlarmLevel": 1, "Low2Value": 1, "Low2ReconverValue": 2, "Low2AlarmLevel": 1},
    },
}
MODE3 = {
    "appSetting": {"b_mode": "3"},
    "host": {"thresholdLevel": {"T1": 2, "S1": 1, "C1": 3}, "thresholdValue": {"T1": 25.5, "C1": 0}},
    "thresholdSetting": {
        "T1": {"SignalName": "环境温度", "NMAlarmID": "n1", "ID": "T1", "SignalNumber": 1},
        "S1": {"SignalName": "开关", "ID": "S1"},
        "C1": "not an object",
    },
}
MODE1_HOST = {
    "appSetting": {"b_mode": 1},
    "host": {"aoReport": {"012645671": {"absEnable": True, "absBand": 1, "pctEnable": True,
                                         "pctBand": 10, "periodEnable": True, "periodMin": 5,
                                         "lastValue": 220, "lastTime": 1772694000}}},
}

# The shipped examples: each device configuration with the per-model file of its convention.
EXAMPLES = os.path.join(HERE, "..", "examples")


def example(name):
    with open(os.path.join(EXAMPLES, name), "rb") as f:
        return f.read()


settings("example-unicom-yaml", "2", example("unicom/config.json").decode(),
         example("unicom/ini/kaldrix.yaml"))
settings("example-unicom-ini", "3", example("unicom/config.json").decode(),
         example("unicom/kaldrix.ini"))
settings("example-mobile", "3", example("mobile/config.json").decode(),
         example("mobile/ini/kaldrix.ini"))
settings("example-mode5", "2", example("mode5/config.json").decode(),
         example("mode5/ini/kaldrix.yaml"))
settings("no-file", "8", {"appSetting": {"b_mode": 1}})
settings("mode1-yaml", "2", MODE1_HOST, AI_YAML)
settings("mode1-ini", "3", MODE1_HOST, AI_INI)
settings("mode1-yaml-by-id", "0", {}, AI_YAML)
settings("mode1-convention-dir", "4", {"appSetting": {"b_mode": "1"}}, AI_YAML)
settings("mode2-ini", "1", {"appSetting": {"b_mode": 2}}, AI_INI)
settings("mode3-ini", "7", MODE3, MOBILE_INI)
settings("mode3-yaml", "6", MODE3, "ALARM:\n  环境温度_1: T1,upper\n  环境湿度: H1,lower\n")
settings("mode5", "8", MODE5)
settings("mode5-with-file", "2", MODE5, AI_YAML)
settings("mode-text", "8", {"appSetting": {"b_mode": "abc"}, "thresholdSetting": [1, 2]})
settings("mode-array", "8", {"appSetting": [1, 2, 3]})
settings("yaml-flow", "2", {}, "AI: {环境温度: '0123,x', k: [a, b]}\nALARM: [1, 2]\n")
settings("yaml-nested", "2", {}, "AI:\n  a: [[[[1]]]]\n")
settings("ini-duplicate", "3", {}, "[AI]\na=1\na=2\n[ALARM]\n")
settings("ini-only-ai", "3", {}, "[AI]\na=012345678,x\n")
settings("truncated-yaml", "2", {}, "AI:\n  a: \"0123")
settings("nul-file", "3", {}, b"\0" * 64)
settings("bad-utf8", "2", {}, b"AI:\n  \xff\xfe: \xc3\x28,\xa0\xa1\n")


# --- fuzz_ioctl: mode, then requests ---------------------------------------------------------

def req(code, payload=b"", out_size=0, flags=0, in_len=0):
    return struct.pack("<BiiiH", flags, code, out_size, in_len, len(payload)) + payload


def words(*ws):
    return struct.pack("<%dH" % len(ws), *ws)


def ioctl(name, mode, *reqs):
    write("fuzz_ioctl", name, bytes([mode]) + b"".join(reqs))


ioctl("write-single", 0, req(206, words(10, 500), flags=8), req(999, out_size=4))
ioctl("write-multi", 0, req(210, words(20, 1, 2, 3) + b"x", flags=8), req(998, out_size=4))
ioctl("write-short", 1, req(206, b"\x01"), req(210, b"\x01\x02\x03"), req(210, b""))
ioctl("signal-310", 2, req(310, b'{"signal_id":"s1"}'), req(310, b"not json"))
ioctl("signal-320", 2, req(320, b'{"signal_id":[1]}'), req(320, b"{"))
ioctl("signal-320-mode1", 0, req(320, b"\xff\xfe"))
ioctl("report-801", 0, req(801, out_size=100000), req(801, out_size=3), req(801, out_size=-1))
ioctl("report-803", 3, req(803, out_size=8), req(803, out_size=3), req(803, out_size=4))
ioctl("other-codes", 1, req(0, out_size=4), req(-1, out_size=3), req(0x7fffffff, out_size=0))
ioctl("null-in", 0, req(206, out_size=0, flags=1 | 4, in_len=4), req(210, flags=1 | 4, in_len=10),
      req(310, flags=1 | 4, in_len=20))
ioctl("null-out", 0, req(801, out_size=100000, flags=2), req(803, out_size=8, flags=2),
      req(5, out_size=4, flags=2))
ioctl("negative-in-len", 2, req(210, words(1, 2, 3), flags=4, in_len=-6),
      req(310, b"{}", flags=4, in_len=-1))


# --- fuzz_cache: control byte, bytes ---------------------------------------------------------

RECORD = 2585


def record_bytes(seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(RECORD))


write("fuzz_cache", "record-mode1", bytes([0x80 | 0]) + record_bytes(5))
write("fuzz_cache", "record-mode3", bytes([0x80 | 2]) + record_bytes(9))
write("fuzz_cache", "record-mode5", bytes([0x80 | 3]) + b"\xff" * RECORD)
write("fuzz_cache", "record-string", bytes([0x40 | 1]) + record_bytes(1))
write("fuzz_cache", "short", bytes([0]) + record_bytes(3)[:2584])
write("fuzz_cache", "long", bytes([0x40]) + record_bytes(3) + b"x")
write("fuzz_cache", "negative-length", bytes([0x20]) + struct.pack("<i", -1) + b"abc")
write("fuzz_cache", "empty", bytes([0x80 | 4]))


# --- fuzz_poll: mode, then operations --------------------------------------------------------

def op(n, *args):
    return bytes([n]) + b"".join(args)


REFRESH, REPLY, ERROR, W206, W210, S310, S320, CACHE, MODE, STATE, ANSWER, TICK, REPORT, OTHER, \
    POKE, STRETCH = range(16)


def reply(*ws, kind=2, length=None):
    return op(REPLY, bytes([len(ws)]), words(*ws), bytes([kind]),
              struct.pack("<I", len(ws) if length is None else length))


def poll(name, mode, *ops):
    write("fuzz_poll", name, bytes([mode]) + b"".join(ops))


poll("full-round", 0, op(REFRESH), op(STRETCH, b"\x30"), op(REPORT))
poll("round-then-write", 3, op(REFRESH), op(STRETCH, b"\x30"), op(W206, b"\x04", words(10, 500)),
     op(ANSWER), op(OTHER, b"\x04", struct.pack("<i", 77), b""))
poll("error-mid-round", 2, op(REFRESH), op(STRETCH, b"\x05"), op(ERROR), op(REFRESH),
     op(STRETCH, b"\x30"))
poll("signal-mid-round", 0, op(REFRESH), op(STRETCH, b"\x10"), op(S310, b"\x02{}"), reply(1, 2),
     op(S320, b"\x01x"), op(REFRESH), op(STRETCH, b"\x30"))
poll("replies-any-length", 1, op(REFRESH), reply(), reply(*range(125)), reply(7, length=0xFFFFFFFF),
     op(STATE, struct.pack("<i", 51)), reply(1, 2), op(TICK, b"\x01"), op(REPORT))
poll("write-acks", 0, op(W210, b"\x08", words(3, 1, 2, 3)), reply(16, 3), op(W206, b"\x04", words(1, 9)),
     reply(8), op(STATE, struct.pack("<i", 206)), reply())
poll("cache-and-modes", 4, op(CACHE, struct.pack("<H", 2), b"R!"), op(MODE, b"\x03"), op(TICK, b"\x05"),
     op(CACHE, struct.pack("<H", 3), b"abc"), op(REPORT), op(MODE, b"\x00"), op(REFRESH),
     op(STRETCH, b"\x30"))
poll("odd-states", 0, op(STATE, struct.pack("<i", -1)), reply(1), op(STATE, struct.pack("<i", 10)),
     reply(1), op(STATE, struct.pack("<i", 52)), reply(1), op(STATE, struct.pack("<i", 0x7fffffff)),
     reply(1), op(STATE, struct.pack("<i", 310)), reply(1))
poll("unit-values", 2, op(POKE, struct.pack("<HH", 4096, 1)), op(POKE, struct.pack("<HH", 4197, 65535)),
     op(POKE, struct.pack("<HH", 4, 65535)), op(REFRESH), op(STRETCH, b"\x30"), op(REPORT))


# --- fuzz_yaml_depth: a YAML text --------------------------------------------------------------

def yaml_depth(name, text):
    write("fuzz_yaml_depth", name, text)


yaml_depth("example-unicom", example("unicom/ini/kaldrix.yaml"))
yaml_depth("example-mode5", example("mode5/ini/kaldrix.yaml"))
yaml_depth("block", "a:\n  b:\n  - c\n  - - d: e\n      f: |\n        text [[\n    g: >-\n  x\n")
yaml_depth("indentless", "a:\n- b\n- c: d\n? [e]\n: {f: g}\n")
yaml_depth("flow", "{a: [b, {c: d}], \"e\":[f], [g]: h, ? i : j}\n")
yaml_depth("compact", "[a: b, [c]: d, : e, ? f : g, \"h\":i]\n")
yaml_depth("scalars", "- 'it''s [['\n- \"a\\\"{{\n  b\"\n- plain # [[\n  more [[\n- !!str &x y\n- *x\n")
yaml_depth("props", "- !<tag:x,[]> [a]\n- !e!t {b: c}\n- &a [&b d, *b]\n")
yaml_depth("documents", "%YAML 1.2\n--- [a]\n...\n--- [[[b]]]\n")
yaml_depth("deep-behind-quote", "AI: [!!str \"x #\", " + "[" * 80 + "]" * 80 + "]\n")
yaml_depth("blank-and-comment", "AI:\n" + " " * 70 + "\n" + " " * 70 + "# c\n  a: 1,A\n")
yaml_depth("crlf", "a:\r\n  b: [c,\r\n    d]\r\n")
yaml_depth("utf16", "a: [[b]]\n".encode("utf-16"))
yaml_depth("control", b"a: \x00x\x04[[\n- b\n")


# --- fuzz_json_text: steps that build a value -------------------------------------------------

def step(kind, shape=0):
    return bytes([kind | (shape << 3)])


def key(text):
    data = text.encode() if isinstance(text, str) else text
    return bytes([len(data)]) + data


OPEN_OBJECT, OPEN_ARRAY, CLOSE = step(7, 1), step(7, 0), step(7, 3)


def json_text(name, *steps):
    write("fuzz_json_text", name, b"".join(steps))


json_text("report-like", OPEN_OBJECT,
          step(4, 2), struct.pack("<i", 250), key("A路进线-电压"),
          step(4, 4), struct.pack("<i", 253), key("环境温度"),
          step(6), key("告警"), key("系统总告警状态"),
          OPEN_OBJECT, key("AlertArray"), step(5, 1), key("系统总告警状态"), step(1), b"\x01",
          key("A路进线开关告警状态"), CLOSE,
          step(6), key("2026-3-5 7:4:9"), key("更新时间"))
json_text("odd-strings", OPEN_ARRAY, step(6), key(b"\x00\x01\x1f\"\\/\x7f\b\f\n\r\t"),
          step(6), key(b"\xf0\x9f\x98\x80\xed\xa0\x80\xc0\x80\x80A\xf8\xff\xf7\xbf\xbf\xbf\xe6\x88"),
          step(6, 8), key(b"\x60\x1f\x3f\x00abc"))
json_text("numbers", OPEN_ARRAY, step(1, 7), struct.pack("<q", -2**63), step(2, 7), b"\xff" * 8,
          step(3), struct.pack("<d", 0.1), step(3), struct.pack("<d", 1e300),
          step(3), struct.pack("<Q", 0x7ff8000000000001), step(3), struct.pack("<Q", 1),
          step(3), struct.pack("<d", -0.0), step(4, 5), struct.pack("<i", -1))
json_text("holes-and-nesting", OPEN_ARRAY, step(0, 0x10 | 3), OPEN_OBJECT, OPEN_ARRAY, key("k"),
          OPEN_ARRAY, CLOSE, step(5), CLOSE, CLOSE, step(3), struct.pack("<d", 56.0))


# --- fuzz_agent_input: an odd first byte and a write request's body, or an even one and the
# agent's YAML configuration ------------------------------------------------------------------

def agent_input(name, first, data):
    write("fuzz_agent_input", name, first + (data.encode() if isinstance(data, str) else data))


def agent_write(name, body):
    agent_input("write-" + name, b"\x01", body)


def agent_config(name, text):
    agent_input("config-" + name, b"\x00", text)


agent_write("single", '{"address": 4197, "value": 300}')
agent_write("multi", '{"address": 4096, "values": [1, 2, 3]}')
agent_write("at-the-end", '{"address": 65535, "values": [7]}')
agent_write("past-the-end", '{"address": 65535, "values": [7, 8]}')
agent_write("both", '{"address": 1, "value": 2, "values": [3]}')
agent_write("too-many", '{"address": 0, "values": [' + ", ".join(["0"] * 124) + ']}')
agent_write("odd-numbers", '{"address": 1e2, "value": -0, "x": null}')
agent_write("not-json", '{"address": [')
agent_write("bad-utf8", b'{"address": 1, "\xff\xfe": 2}')
agent_config("example", example("agent/agent.yaml"))
agent_config("minimal", "units:\n  - {name: a, tcp: '127.0.0.1:1502'}\n")
agent_config("inline-device", "interval: 0.5\nunits:\n  - name: b\n    device: /dev/ttyUSB0\n"
             "    baud: 19200\n    parity: E\n    slave: 3\n"
             "    config: {appSetting: {b_mode: 5}}\n    writable: [4096-4198, 10]\n")
agent_config("device-file", "units:\n  - {name: c, tcp: '[::1]:502', config: nonexistent.json}\n")
agent_config("duplicates", "units:\n  - {name: d, tcp: '127.0.0.1:502'}\n"
             "  - {name: d, tcp: '127.0.0.1:502'}\n")
agent_config("limits", "interval: -1\nhistory-max-bytes: 1\nwrite-deadline: 0\n"
             "listen: '999.1.1.1:99999'\nunits: []\n")
agent_config("unknown-key",
             "units:\n  - {name: e, tcp: '127.0.0.1:502', retries: 100, frobs: 1}\n")
agent_config("not-a-map", "- a\n- b\n")

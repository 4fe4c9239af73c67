#!/usr/bin/env python3
"""Writes the ks target's seed inputs: well-formed requests of every set the filters serve, on every device and
filter the target offers (encoding: see RunKsFuzzInput and KsClient in fuzz/ks_fuzz.cpp). The seeds are then
minimised into fuzz/corpus/ks with libFuzzer's -merge=1."""
import os
import struct
import sys

SET = {'audio': 0, 'topo': 1, 'caps': 2, 'effect': 3, 'output': 4, 'custom': 5, 'jack': 6, 'change': 7,
       'connection': 8, 'stranger': 9}
GET, SETV, BASIC, GET_T, SET_T, BASIC_T = 0, 1, 2, 3, 4, 5
# Indexes of the value-size table.
V0, V1, V3, V4, V8, V12, V16, V24, V32, V36, V39, V40, V56, V64, V72, V80, V88, V92, V120, V4096 = range(20)
SIZES = [0, 1, 3, 4, 8, 12, 16, 24, 32, 36, 39, 40, 56, 64, 72, 80, 88, 92, 120, 4096]


def u32(*values):
    return b''.join(struct.pack('<I', v & 0xFFFFFFFF) for v in values)


def prop(set_name, pid, flags, node=None, instance=b'', vsize=V4, value=b''):
    b = bytes([0, SET[set_name], pid, flags])
    if node is not None:
        b += bytes([node])
    b += bytes([len(instance)]) + instance + bytes([vsize])
    if flags in (SETV, SET_T):
        size = SIZES[vsize] if vsize < len(SIZES) else vsize  # past the table: the byte is the size
        b += value.ljust(size, b'\0')[:size]
    return b


def enable(node, listener, flags=0):
    return bytes([2, SET['change'], 0, flags, node, 0, listener, 0])


def disable(listener):
    return bytes([3, listener])


def node_requests(n):
    ch0, chall = u32(0, 0), u32(0xFFFFFFFF, 0)
    r = []
    for pid in (4, 14, 15, 16):  # volume, bass, mid, treble
        r += [prop('audio', pid, GET_T, n, ch0, V4), prop('audio', pid, SET_T, n, ch0, V4, u32(-6 * 65536)),
              prop('audio', pid, BASIC_T, n, chall, V88)]
    r.append(prop('topo', 3, SET_T, n, ch0, V4, u32(-3 * 65536)))
    for pid in (13, 21, 23):  # mute, AGC, loudness
        r += [prop('audio', pid, GET_T, n, ch0, V4), prop('audio', pid, SET_T, n, ch0, V4, u32(1)),
              prop('audio', pid, BASIC_T, n, chall, V56)]
    r += [prop('audio', 12, GET_T, n, b'', V4), prop('audio', 12, SET_T, n, b'', V4, u32(1))]
    r += [prop('audio', 28, GET_T, n, ch0, V4), prop('audio', 28, SET_T, n, ch0, V4, u32(1)),
          prop('audio', 28, BASIC_T, n, chall, V92)]
    r.append(prop('effect', 1, GET_T, n, b'', V16))
    r += [prop('output', 1, GET_T, n, b'', V64), prop('output', 2, GET_T, n, b'', V4)]
    r += [prop('custom', 1, GET_T, n, b'', V16), prop('custom', 2, GET_T, n, b'', V4),
          prop('custom', 3, GET_T, n, u32(0), V12), prop('custom', 4, GET_T, n, u32(0, 2), V16),
          prop('custom', 4, SET_T, n, u32(0, 1, 1), V4, u32(0))]
    r += [enable(n, n % 4), bytes([2, SET['change'], 0, 1, n, 0, 0, 0]), disable(n % 4)]
    return r


def filter_requests():
    r = [prop('topo', 2, GET, None, b'', V4)]
    for pin in range(6):
        pin_instance = u32(pin, 0)
        r += [prop('topo', 4, GET, None, pin_instance, V0), prop('topo', 4, GET, None, pin_instance, V120),
              prop('topo', 4, BASIC, None, pin_instance, V40),
              prop('jack', 1, GET, None, pin_instance, V120), prop('jack', 2, GET, None, pin_instance, V24),
              prop('jack', 1, BASIC, None, pin_instance, V4),
              prop('caps', 1, GET, None, pin_instance, V32), prop('caps', 1, BASIC, None, pin_instance, V40)]
    # The wave filter's private items: the endpoint's capabilities, a format check, the DSP byte.
    fmt = bytearray(40)
    struct.pack_into('<HHIIHHHHI', fmt, 0, 0xFFFE, 2, 48000, 192000, 4, 16, 22, 16, 3)
    fmt[24:40] = bytes.fromhex('0100000000001000800000aa00389b71')
    r += [prop('topo', 1, GET, None, b'', V32), prop('topo', 5, SETV, None, b'', 40 + 0, bytes(fmt)),
          prop('topo', 6, SETV, None, b'', V1, b'\x01')]
    return r


def main(out):
    os.makedirs(out, exist_ok=True)
    count = 0
    for device in range(4):
        for filt in range(6):
            reqs = filter_requests()
            for n in range(0, 24):
                reqs += node_requests(n)
            # At most 48 requests per input.
            for i in range(0, len(reqs), 40):
                head = bytes([device, filt | (0x80 if i % 80 else 0)])
                with open(os.path.join(out, f'seed-{device}-{filt}-{i // 40:03d}'), 'wb') as f:
                    f.write(head + b''.join(reqs[i:i + 40]))
                count += 1
    print(count, 'seeds in', out)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'build/fuzz/seeds/ks')

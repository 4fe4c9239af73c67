#!/usr/bin/env python3
"""Writes the settings target's seed inputs: a settings file as an installer ships it (version, the device map,
profile sections for "Settings" and its subkeys with every token kind), for each device of the target, imported
alone and inside a restart (byte 0, see fuzz/settings_fuzz.h), and stored output kinds inside a restart. Minimised into fuzz/corpus/settings with -merge=1."""
import os
import sys

IDS = ['USB\\VID_1209&PID_7A01&REV_0100', 'USB\\VID_1209&PID_7242&REV_0100', 'USB\\VID_2B0D&PID_0086&REV_0100',
       'USB\\VID_1209&PID_0001&REV_0100']

# Output kinds stored for terminals ("UACUnit" and the id, a DWORD's bytes), each with the device restarted on it:
# the end of a capture stream (the headset's and the 7250's terminal 6, the 7242's 7), a capture kind, a render kind
# and one beyond the table on a terminal of one type (the headset's 3), and kinds none of a switchable terminal's
# types has (the 7242's and the generic switchable device's 3), with and without the device's type asked for.
STORED_KINDS = [
    (0, ['UACUnit06 = 0x05, 0x00, 0x00, 0x00']),
    (0, ['UACUnit03 = 0x07, 0x00, 0x00, 0x00']),
    (0, ['UACUnit03 = 0x01, 0x00, 0x00, 0x00']),
    (0, ['UACUnit03 = 0x63, 0x00, 0x00, 0x00']),
    (1, ['UACUnit07 = 0x02, 0x00, 0x00, 0x00']),
    (1, ['UACUnit03 = 0x06, 0x00, 0x00, 0x00']),
    (2, ['UACUnit06 = 0xFF, 0xFF, 0xFF, 0xFF']),
    (3, ['UACUnit03 = 0x06, 0x00, 0x00, 0x00']),
    (3, ['UACUnit03 = 0x07, 0x00, 0x00, 0x00', 'INITOTTYPEBYSEL = 0x01, 0x00, 0x00, 0x00']),
    (3, ['UACUnit03 = 0x01, 0x00, 0x00, 0x00']),
]


def lines(*ls):
    return ''.join(l + '\r\n' for l in ls).encode('latin-1')


def settings_file(device, version=3):
    hw = IDS[device]
    return lines(
        '; presets for the devices of this package',
        '[VERSION]',
        'Version = %d' % version,
        '',
        '[KORVAN]',
        hw.lower() + ' = Studio ; this device',
        'USB\\VID_9999&PID_0001 = Other',
        '',
        '[Other]',
        'Ignored = 1',
        '[Studio]',
        'UpdateMiniportDelay = 250',
        'NeedMuteLED = 0x01',
        'ReverseMuteLED = 0x00',
        'SetJackConnect = 1, 0x02, 0x0000000F',
        'Unit05_ = 0x00, 0x80, 0xFF, 0x7F',
        'Unit06_ = 0',
        'Unit10_ = 1, 2, 3, 4, 5, 6, 7, 8',
        'Label = Studio Headphones',
        'ASIOMLSampleRate = 48000',
        'ASIOMLDataBitDepth = 24',
        'ASIOMLDataLatency = 2',
        '; a comment ends the section',
        'NotRead = 1',
        '[Studio:Unit05_00]',
        'Unit05_00_ 0 = 0x10, 0x20',
        '[Studio:Presets]',
        'Bass = -3, 0xFFFF, 0x1',
        'Name = A,B,C',
        '[Studio]',
        'Unit12_ = 0x01',
    )


def main(out):
    os.makedirs(out, exist_ok=True)
    for device in range(len(IDS)):
        for restart in (0, 0x80):
            body = settings_file(device)
            with open(os.path.join(out, 'seed-%d-%02x' % (device, restart)), 'wb') as f:
                f.write(bytes([device | restart]) + body)
    # Edges of the reader: a long line, a last line without its end, a module name of its own.
    long_line = lines('[VERSION]', 'V = 9', '[KORVAN]', IDS[0] + '=P', '[P]', 'K = ' + ', '.join(['0x41'] * 1100))
    with open(os.path.join(out, 'seed-long'), 'wb') as f:
        f.write(bytes([0]) + long_line + b'X' * 4200 + b'\r\n' + b'Tail = 1')
    with open(os.path.join(out, 'seed-module'), 'wb') as f:
        f.write(bytes([0x80]) + lines('[VERSION]', 'V = 7', '[KORVAN]', IDS[0] + ' = P', '[P]',
                                      'ModuleName = OTHER.INI', 'Unit05_ = 0x01'))
    for n, (device, values) in enumerate(STORED_KINDS):
        with open(os.path.join(out, 'seed-kinds-%d' % n), 'wb') as f:
            f.write(bytes([device | 0x80]) + lines('[VERSION]', 'Version = 3', '[KORVAN]', IDS[device] + ' = P', '[P]',
                                                   *values))
    print('seeds in', out)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'build/fuzz/seeds/settings')

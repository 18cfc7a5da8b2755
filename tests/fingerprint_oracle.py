#!/usr/bin/env python3
"""The fingerprint of each MIDI file named, from the definition alone, for the expected values of
the tests: the files read by mido (python3-mido), positions as exact fractions (Fraction), the
hash in Python integers. Prints "FINGERPRINT NAME" a line; null for a file mido cannot read whole
or of another format than 0 or 1.

    tests/fingerprint_oracle.py FILE...
"""
import sys
from fractions import Fraction

import mido

MASK64 = (1 << 64) - 1
C1 = 0x87C37B91114253D5
C2 = 0x4CF5AD432745937F
SOUNDING_MAX = 64
DEFAULT_TEMPO = 500000


def fmix64(k):
    k ^= k >> 33
    k = (k * 0xFF51AFD7ED558CCD) & MASK64
    k ^= k >> 33
    k = (k * 0xC4CEB9FE1A85EC53) & MASK64
    k ^= k >> 33
    return k


def finalize(h1, h2):
    """MurmurHash3_x64_128's finalization of its two lanes."""
    h1 = (h1 + h2) & MASK64
    h2 = (h2 + h1) & MASK64
    h1 = fmix64(h1)
    h2 = fmix64(h2)
    h1 = (h1 + h2) & MASK64
    h2 = (h2 + h1) & MASK64
    return h1, h2


def time_unit(division):
    """(unit, seconds or quarter notes a tick as a Fraction, or None for ticks as they are)."""
    if division & 0x8000:
        frames_byte = (division >> 8) - 256  # a negative 8-bit number
        ticks_per_frame = division & 0xFF
        if ticks_per_frame == 0:
            return 2, None
        if frames_byte == -29:
            return 1, Fraction(1001, 30000 * ticks_per_frame)
        return 1, Fraction(1, -frames_byte * ticks_per_frame)
    if division == 0:
        return 2, None
    return 0, Fraction(1, division)


def value(ticks, per_tick):
    """V: the exact fraction times 2^14, as a 2-adic integer modulo 2^64."""
    if per_tick is None:
        return ticks & MASK64
    x = Fraction(ticks) * per_tick * (1 << 14)
    num, den = x.numerator, x.denominator
    assert den % 2 == 1, "no denominator holds 2 more than 14 times"
    return (num * pow(den, -1, 1 << 64)) & MASK64


def note_hash(onset, duration, channel, key, velocity, per_tick):
    ended = duration is not None
    word = (1 << 24 if ended else 0) | channel << 16 | key << 8 | velocity
    h1 = ((value(onset, per_tick) * C1) & MASK64) ^ word
    h2 = (value(duration, per_tick) * C2) & MASK64 if ended else 0
    h1, h2 = finalize(h1, h2)
    return h2 << 64 | h1


def fingerprint(path):
    try:
        midi = mido.MidiFile(path)
    except (EOFError, OSError, ValueError):
        return 'null'  # damaged, or no MIDI file
    if midi.type not in (0, 1):
        return 'null'
    division = midi.ticks_per_beat & 0xFFFF  # read as a signed 16-bit number

    unit, per_tick = time_unit(division)
    notes = 0
    total = 0
    tempos = []  # (tick, tempo) in file order
    for track in midi.tracks:
        tick = 0
        sounding = {}  # (channel, key): [(onset, velocity)], oldest first
        for message in track:
            tick = (tick + message.time) & 0xFFFFFFFF
            if message.type == 'set_tempo':
                tempos.append((tick, message.tempo))
            elif message.type == 'note_on' and message.velocity > 0:
                notes += 1
                queue = sounding.setdefault((message.channel, message.note), [])
                if len(queue) == SOUNDING_MAX:
                    onset, velocity = queue.pop(0)  # the oldest, taken as never ended
                    total += note_hash(onset, None, message.channel, message.note, velocity,
                                       per_tick)
                queue.append((tick, message.velocity))
            elif message.type in ('note_on', 'note_off'):
                queue = sounding.get((message.channel, message.note))
                if queue:
                    onset, velocity = queue.pop(0)
                    total += note_hash(onset, (tick - onset) & 0xFFFFFFFF, message.channel,
                                       message.note, velocity, per_tick)
        for (channel, key), queue in sounding.items():
            for onset, velocity in queue:
                total += note_hash(onset, None, channel, key, velocity, per_tick)
    total &= (1 << 128) - 1
    h1, h2 = finalize(notes ^ C1, unit ^ C2)
    ordered = sorted(tempos, key=lambda change: change[0])  # stable: file order at one tick
    in_force = DEFAULT_TEMPO
    for i, (tick, tempo) in enumerate(ordered):
        if i + 1 < len(ordered) and ordered[i + 1][0] == tick:
            continue  # a later one at this tick wins
        if tempo == in_force:
            continue
        in_force = tempo
        h1 ^= (value(tick, per_tick) * C1) & MASK64
        h2 ^= (tempo * C2) & MASK64
        h1, h2 = finalize(h1, h2)
    h1, h2 = finalize(h1 ^ (total & MASK64), h2 ^ (total >> 64))
    return '%016x%016x' % (h1, h2)


if __name__ == '__main__':
    for name in sys.argv[1:]:
        print(fingerprint(name), name)

#!/usr/bin/env python3
"""Writes the seed files of the reader fuzzers: well-formed WD1 and WD2 files plus a few damaged ones.

Usage: make_seeds.py OUT_DIR

OUT_DIR/wd1 and OUT_DIR/wd2 seed the fuzzing corpora and stay small enough for libFuzzer's length
limit. OUT_DIR/wd1-large and OUT_DIR/wd2-large hold files of several MiB whose payloads outgrow the
first payload block, so that growing it runs too; they are replayed whole, not fuzzed. The output is
the same on every run.
"""

import shutil
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from support.event_files import float_bits, wd1_header, wd2_header, wd2_values  # noqa: E402

MIB = 1 << 20


def pattern(count, start=0):
    """Bytes 0, 1, 2, ... modulo 251, so that no 256-byte period hides an offset error."""
    return bytes((start + i) % 251 for i in range(count))


# ---- WD1: 24-byte header of six signed 32-bit words, then 16-bit samples -------------------------


def wd1_event(event_size, counter=0, payload=None, board_id=7, pattern_word=0, channel=1, timestamp=1000):
    header = wd1_header(event_size, board_id, pattern_word, channel, counter, timestamp + counter)
    if payload is None:
        # What the reader takes: event_size - 24, less the odd byte, which then opens the next header.
        length = max(event_size - 24, 0) // 2 * 2
        payload = pattern(length, start=counter)
    return header + payload


def wd1_file(sizes):
    return b"".join(wd1_event(size, counter) for counter, size in enumerate(sizes))


def wd1_seeds():
    return {
        "one-empty-event": wd1_file([24]),
        "one-sample": wd1_file([26]),
        "growing": wd1_file([24, 26, 28, 30, 32]),
        "odd-sizes": wd1_file([25, 27, 31, 24, 101]),
        "mixed-sizes": wd1_file([24, 27, 100, 1024 + 24, 23, 26, 500]),
        "crosses-buffer": wd1_file([4000, 4000, 4000, 24, 26]),
        "bypasses-buffer": wd1_file([24, 8192 + 24, 9001, 26]),
        "truncated-last": wd1_file([30, 40, 50])[:-7],
        "header-then-ten-bytes": wd1_file([26]) + pattern(10),
        "size-zero-then-event": wd1_event(0) + wd1_file([28]),
        "negative-size-then-event": wd1_event(-1) + wd1_file([26]),
        "huge-claim": wd1_event(0x7FFFFFFF, payload=b"") + pattern(3000),
        "wrapping-claim": wd1_event(-0x80000000, payload=b"") + pattern(200),
        "extreme-words": wd1_header(26, -1, 0x7FFFFFFF, -0x80000000, -1, 0) + bytes([0x34, 0x12]),
    }


def wd1_large_seeds():
    return {
        # 1.5 MiB: one block of the exact-size limit, then one growth to the full payload.
        "payload-1.5mib": wd1_file([24 + 3 * MIB // 2, 26]),
        # Claims almost 2 GiB but holds 3 MiB: growth until the data runs out.
        "huge-claim-3mib": wd1_event(0x7FFFFFFF, payload=b"") + pattern(3 * MIB),
    }


# ---- WD2: counter, timestamp, samples, sampling period [, channels], then float32 values ----------


def wd2_event_header(counter, samples, channels=None):
    """A single-channel header when `channels` is None; counters and channel fields wrap to 32 bits."""
    return wd2_header(counter, 5000 + 17 * counter, samples, 4, channels)


def wave(count, phase=0):
    """Ordinary sample values (whole numbers around 1000.0, exact in float32 on every platform)."""
    return wd2_values([800.0 + (37 * i + 11 * phase) % 401 for i in range(count)])


def wd2_file(samples, channels, events, first_counter=0, channel_field=None):
    """`events` events; multi-channel when `channels` >= 2, otherwise the 24-byte single-channel layout."""
    field = channels if channel_field is None else channel_field
    out = b""
    for i in range(events):
        out += wd2_event_header(first_counter + i, samples, field if channels >= 2 else None)
        out += wave(samples * max(channels, 1), phase=i)
    return out


def special_floats():
    bits = [0x3F800000, 0xC0000000, 0x7FC00001, 0xFFBADBAD, 0x7F800000, 0xFF800000, 0x80000000, 0x00000001]
    return float_bits(bits)


def wd2_seeds():
    two = wd2_file(4, 2, 3)
    return {
        "two-channels": two,
        "four-channels": wd2_file(16, 4, 3),
        "four-channels-long": wd2_file(600, 4, 3),
        "single-channel": wd2_file(8, 1, 4),
        "single-channel-long": wd2_file(2500, 1, 3),
        # A first sample of 0.0 makes the multi-channel reading see an empty first payload.
        "single-channel-zero-first": wd2_event_header(3, 2) + wd2_values([0.0, 1.5]) + wd2_event_header(4, 2)
        + wd2_values([2.5, 3.5]) + wd2_event_header(5, 2) + wd2_values([4.5, 5.5]),
        # 3 samples, first sample 0x2AAAAAAB: 3 x that x 4 bytes lies between 2^31 and 2^32.
        "single-channel-between-limits": wd2_event_header(0, 3) + float_bits([0x2AAAAAAB, 1, 2]) + wd2_event_header(1, 3)
        + float_bits([3, 4, 5]),
        "channel-field-one": wd2_file(5, 2, 3, channel_field=1),
        "channel-field-differs": wd2_file(3, 3, 2) + wd2_event_header(2, 3, 5) + wave(9) + wd2_event_header(3, 3, 3) + wave(9),
        "negative-channel-field": wd2_file(0, 2, 3, channel_field=-2),
        "counter-wraps": wd2_file(4, 2, 3, first_counter=0xFFFFFFFF),
        "counters-skip": wd2_event_header(7, 2, 4) + wave(8) + wd2_event_header(9, 2, 4) + wave(8),
        "special-floats": wd2_event_header(0, 4, 2) + special_floats() + wd2_event_header(1, 4, 2) + special_floats(),
        "one-event": wd2_file(4, 2, 1),
        "truncated-last": two[:-5],
        "short-header": two[:20],
        "huge-sample-count": wd2_file(2, 2, 2) + wd2_event_header(2, 0x40000000, 2) + wave(8),
        "empty-events": wd2_file(0, 4, 5),
    }


def wd2_large_seeds():
    return {
        # 1.6 MB per event: past the exact-size limit, so each payload block grows once.
        "two-channels-1.6mb": wd2_file(200_000, 2, 2, first_counter=14),
        "single-channel-1.2mb": wd2_file(300_000, 1, 2, first_counter=11),
        # Two valid events, then a header claiming 1 GiB with 3 MiB behind it.
        "huge-claim-3mib": wd2_file(4, 2, 2, first_counter=12) + wd2_event_header(14, 0x08000000, 2) + pattern(3 * MIB),
    }


def write_corpus(directory, seeds, suffix):
    if directory.exists():
        shutil.rmtree(directory)
    directory.mkdir(parents=True)
    for name, data in seeds.items():
        (directory / f"{name}.{suffix}").write_bytes(data)


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    out = Path(argv[1])
    write_corpus(out / "wd1", wd1_seeds(), "wd1")
    write_corpus(out / "wd2", wd2_seeds(), "wd2")
    write_corpus(out / "wd1-large", wd1_large_seeds(), "wd1")
    write_corpus(out / "wd2-large", wd2_large_seeds(), "wd2")


if __name__ == "__main__":
    main(sys.argv)

#!/usr/bin/env python3
"""Writes the seed files of the fuzzers: well-formed WD1 and WD2 files plus a few damaged ones.

Usage: make_seeds.py OUT_DIR

OUT_DIR/wd1, OUT_DIR/wd2 and OUT_DIR/bulk seed the fuzzing corpora and stay small enough for
libFuzzer's length limit. OUT_DIR/wd1-large and OUT_DIR/wd2-large hold files of several MiB whose
payloads outgrow the first payload block, so that growing it runs too; OUT_DIR/bulk-large holds long
files of thousands of events. The large ones are replayed whole, not fuzzed. The bulk seeds start with
the decoding parameters (bulk_params); OUT_DIR/many holds sets of small files for decode_many, behind
their parameters and lengths (many_input); OUT_DIR/push and OUT_DIR/push-large hold the bulk files
behind the push decoder's parameters and piece lengths (push_params). The output is the same on
every run.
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


# ---- Bulk decoder: decoding parameters, then a WD1 or WD2 file ------------------------------------


def bulk_params(wd2, append=False, threads=1, min_range=0, read=0, step=0, budget=0, skip=0, limit=0, scans=0):
    """The first 8 bytes of a bulk_fuzzer input, as bulk_fuzzer.cpp's Params reads them: `read` and
    `min_range` index its read sizes and its fewest bytes per thread (0: none), `budget` is its coded
    byte budget, 0 means no limit for step, budget and limit."""
    assert 1 <= threads <= 4 and 0 <= min_range < 16
    first = int(wd2) | int(append) << 1 | (threads - 1) << 2 | min_range << 4
    return bytes([first, read, step, budget, skip, limit & 0xFF, limit >> 8, scans])


def skewed_sizes(count, long_size, every, huge_at=None, huge_size=0):
    """Zero-suppressed readout: a long first event, then empty events with a long one every `every`
    events (and small ones between), and optionally one huge event among them."""
    sizes = [long_size]
    for i in range(1, count):
        sizes.append(huge_size if i == huge_at else long_size if i % every == 0 else 3 if i % 13 == 0 else 0)
    return sizes


def wd1_skewed(sizes):
    return b"".join(wd1_event(24 + 2 * n, counter) for counter, n in enumerate(sizes))


def wd2_skewed(sizes, channels):
    """The probe needs two headers that agree: the second event gets the first one's samples."""
    sizes = [sizes[0], sizes[0]] + list(sizes[2:])
    out = b""
    for i, n in enumerate(sizes):
        out += wd2_event_header(i, n, channels if channels >= 2 else None) + wave(n * max(channels, 1), phase=i)
    return out


def bulk_files(large):
    """Skewed files of each layout: small enough for libFuzzer's length limit, or thousands of events
    with a huge one past the decoder's block size (replayed whole)."""
    n = 4 if large else 1  # events, times
    wd1 = wd1_skewed(skewed_sizes(900 * n, 1024, 300, huge_at=450 * n, huge_size=150_000 if large else 600))
    wd2_single = wd2_skewed(skewed_sizes(700 * n, 1024 if large else 512, 250, huge_at=400 * n,
                                         huge_size=80_000 if large else 300), 1)
    wd2_multi = wd2_skewed(skewed_sizes(500 * n, 256, 200, huge_at=300 * n, huge_size=30_000 if large else 100), 3)
    return {
        "wd1-zero-suppressed": (False, wd1),
        # The first event the longest by far, then only small ones.
        "wd1-first-longest": (False, wd1_skewed([1024] + [1, 0, 2] * (250 * n))),
        "wd2-single-zero-suppressed": (True, wd2_single),
        "wd2-multi-zero-suppressed": (True, wd2_multi),
        # Damaged: a header whose length is negative after many events, and torn last events.
        "wd1-damaged": (False, wd1_skewed(skewed_sizes(600 * n, 512, 100)) + wd1_event(-5, payload=b"") + wd1_file([30])),
        "wd1-torn": (False, wd1[: len(wd1) - 37]),
        "wd2-single-torn": (True, wd2_single[: len(wd2_single) - 10]),
        "wd2-multi-damaged": (True, wd2_multi + wd2_event_header(500 * n, 0x7FFFFFFF, 3) + wave(12)),
        "wd2-multi-torn-header": (True, wd2_multi + wd2_event_header(500 * n, 2, 3)[:20]),
        # Events all alike, which threads split by arithmetic alone: one of another size late on sends
        # them back to a header scan, and damage or a torn tail ends them.
        "wd1-uniform": (False, wd1_file([24 + 64] * (120 * n))),
        "wd1-uniform-empty": (False, wd1_file([24] * (400 * n))),
        "wd1-uniform-then-longer": (False, wd1_file([24 + 64] * (100 * n) + [24 + 66] + [24 + 64] * 20)),
        "wd1-uniform-damaged": (False, wd1_file([24 + 32] * (150 * n)) + wd1_event(-5, payload=b"") + wd1_file([56] * 9)),
        "wd1-uniform-torn": (False, wd1_file([24 + 32] * (150 * n))[:-11]),
        "wd2-single-uniform": (True, wd2_file(8, 1, 120 * n)),
        "wd2-multi-uniform": (True, wd2_file(4, 3, 100 * n)),
        "wd2-multi-uniform-damaged": (True, wd2_file(4, 2, 90 * n) + wd2_event_header(90 * n, 0x7FFFFFFF, 2) + wave(8)),
    }


# Ways of cutting the calls: (name, parameters besides the format).
BULK_PLANS = [
    ("whole", {}),
    ("steps", {"step": 7, "read": 9}),
    ("budget", {"budget": 0x52, "read": 1}),
    ("append-budget", {"append": True, "budget": 0x61, "step": 40}),
    ("skip-limit", {"skip": 5, "limit": 9000, "read": 13}),
    ("scans", {"scans": 0x5A, "step": 33, "limit": 20001}),
    # Threads: ranges as small as one event, of a few hundred bytes, and of 4 KiB; with steps, skips,
    # a byte limit, short reads and scans between the calls.
    ("threads", {"threads": 4}),
    ("threads-ranges", {"threads": 3, "min_range": 7, "read": 8}),
    ("threads-kib", {"threads": 2, "min_range": 11}),
    ("threads-steps", {"threads": 4, "min_range": 2, "step": 50, "skip": 5, "read": 9}),
    ("threads-limit", {"threads": 4, "min_range": 5, "limit": 9000, "read": 13}),
    ("threads-scans", {"threads": 2, "scans": 0x22, "step": 90}),
]


def bulk_seeds(large):
    seeds = {}
    for name, (wd2, content) in bulk_files(large).items():
        for plan, params in BULK_PLANS:
            seeds[f"{name}-{plan}"] = bulk_params(wd2, **params) + content
    return seeds


def many_params(wd2, threads=1, stop_on_failure=False, min_range=0, files=1, missing=None):
    """The first 2 bytes of a many_fuzzer input, as many_fuzzer.cpp's Params reads them."""
    first = int(wd2) | (threads - 1) << 1 | int(stop_on_failure) << 3 | min_range << 4
    second = (files - 1) | (0 if missing is None else 8 | missing << 4)
    return bytes([first, second])


def many_input(wd2, contents, **params):
    """Parameters, then each file but the last behind its 16-bit length (cut to fit), then the last."""
    out = many_params(wd2, files=len(contents), **params)
    for content in contents[:-1]:
        content = content[:0xFFFF]
        out += len(content).to_bytes(2, "little") + content
    return out + contents[-1]


def many_seeds():
    """Sets of small files of one format: alike, of every shape, with damaged and torn ones."""
    files = bulk_files(large=False)
    small = {name: (wd2, content[:6000]) for name, (wd2, content) in files.items()}
    wd1 = [content for wd2, content in small.values() if not wd2]
    wd2 = [content for wd2, content in small.values() if wd2]
    uniform = files["wd1-uniform"][1]
    return {
        "wd1-alike-threads": many_input(False, [uniform] * 4, threads=4, min_range=1),
        "wd1-shapes": many_input(False, wd1[:6], threads=3, min_range=6),
        "wd1-shapes-one-thread": many_input(False, wd1[:6]),
        "wd1-missing-stop": many_input(False, wd1[:4], threads=2, stop_on_failure=True, missing=2),
        "wd1-damaged-go-on": many_input(False, [uniform, files["wd1-damaged"][1][:5000], uniform], threads=4, min_range=2),
        "wd2-layouts": many_input(True, wd2[:5], threads=4, min_range=3),
        "wd2-missing": many_input(True, wd2[:3] + [b""], threads=2, missing=1),
    }


def push_params(wd2, step=0, budget=0, pieces=()):
    """The first bytes of a push_fuzzer input, as push_fuzzer.cpp's Params reads them: `budget` is
    its coded byte budget, 0 means no limit for step and budget; `pieces` are up to 8 lengths the
    file is cut into in turn (0: an empty push; none at all: the file in one piece)."""
    assert len(pieces) <= 8 and all(0 <= n <= 0xFFFF for n in pieces)
    lengths = list(pieces) + [0] * (8 - len(pieces))
    return bytes([int(wd2), step, budget]) + b"".join(n.to_bytes(2, "little") for n in lengths)


# Ways of cutting a stream: (name, parameters besides the format). Pieces of one byte, pieces around
# the header sizes (20, 24, 28 and 32 bytes), empty pushes between others, and a batch limit or a
# byte budget that fills batches in the middle of a piece.
PUSH_PLANS = [
    ("whole", {}),
    ("bytes", {"pieces": [1]}),
    ("headers", {"pieces": [20, 24, 28, 32, 23, 25, 27, 33]}),
    ("ragged", {"pieces": [1, 3, 7, 100, 4097, 2, 65535, 13]}),
    ("empty-between", {"pieces": [0, 5, 0, 300, 0, 1, 0, 9000]}),
    ("steps", {"step": 7, "pieces": [1000, 1, 37]}),
    ("one-a-batch", {"step": 1, "pieces": [333]}),
    ("budget", {"budget": 0x52, "pieces": [4096, 7]}),
    ("steps-budget", {"step": 40, "budget": 0x61, "pieces": [0, 2048]}),
]


def push_seeds(large):
    seeds = {}
    for name, (wd2, content) in bulk_files(large).items():
        for plan, params in PUSH_PLANS:
            if large and plan not in ("whole", "headers", "ragged", "steps-budget"):
                continue  # replayed whole on every run: a few ways of cutting are enough
            seeds[f"{name}-{plan}"] = push_params(wd2, **params) + content
    # The channel probe of a stream: a first event alone, a first header no layout takes, a torn probe.
    if not large:
        for plan, params in PUSH_PLANS[:4]:
            seeds[f"wd2-one-event-{plan}"] = push_params(True, **params) + wd2_file(4, 2, 1)
            seeds[f"wd2-impossible-first-{plan}"] = push_params(True, **params) + wd2_event_header(0, 0xFFFFFFFF, 0xFFFF) + pattern(300)
            seeds[f"wd2-short-{plan}"] = push_params(True, **params) + wd2_file(600, 4, 3)[:2000]
    return seeds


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
    write_corpus(out / "bulk", bulk_seeds(large=False), "bulk")
    write_corpus(out / "bulk-large", bulk_seeds(large=True), "bulk")
    write_corpus(out / "many", many_seeds(), "many")
    write_corpus(out / "push", push_seeds(large=False), "push")
    write_corpus(out / "push-large", push_seeds(large=True), "push")


if __name__ == "__main__":
    main(sys.argv)

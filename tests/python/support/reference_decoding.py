"""The format rules written out in Python, apart from the extension: what a WD1 or WD2 reader must
give for any bytes at all (intact, damaged or half-written), and a reader of the extension's
outcomes in the same terms. Shared by the damaged-file and live-file tests."""

from __future__ import annotations

import struct

from support.event_files import WD1_HEADER, WD2_MULTI_HEADER, WD2_SINGLE_HEADER

OVERFLOW = "capacity overflow"
PAYLOAD_LIMIT = 2**31  # payload lengths must fit a signed 32-bit byte count


def i32(value: int) -> int:
    value &= 0xFFFFFFFF
    return value - 2**32 if value >= 2**31 else value


def wd1_steps(data: bytes) -> list:
    """Each step of a WD1 reader over `data`: an event dict (samples as a list) or OVERFLOW."""
    steps, at = [], 0
    while len(data) - at >= WD1_HEADER.size:
        words = WD1_HEADER.unpack_from(data, at)
        at += WD1_HEADER.size
        declared = i32(words[0] - WD1_HEADER.size)
        payload = abs(declared) // 2 * 2 * (1 if declared >= 0 else -1)  # rounded toward zero
        if payload < 0:
            steps.append(OVERFLOW)
            continue
        if len(data) - at < payload:
            break
        samples = list(struct.unpack_from(f"<{payload // 2}H", data, at))
        at += payload
        steps.append({**dict(zip(WD1_HEADER.keys, words)), "data": samples})
    return steps


def wd2_header(data: bytes, at: int, with_channel_field: bool) -> tuple:
    """The header's five values, the channel field as its unsigned bits (0 without one)."""
    if not with_channel_field:
        return (*WD2_SINGLE_HEADER.unpack_from(data, at), 0)
    *values, channel_field = WD2_MULTI_HEADER.unpack_from(data, at)
    return (*values, channel_field & 0xFFFFFFFF)


def headers_follow(first: tuple, second: tuple) -> bool:
    """Consecutive counters, equal sample counts and sampling periods (timestamps do not matter)."""
    return second[0] == (first[0] + 1) % 2**32 and second[2] == first[2] and second[3] == first[3]


def wd2_channel_count(data: bytes) -> int | str:
    """The probe's channel count, or what construction raises: "short" (OSError "failed to fill
    whole buffer") or OVERFLOW."""
    multi, single_size = WD2_MULTI_HEADER.size, WD2_SINGLE_HEADER.size
    if len(data) < multi:
        return "short"
    first = wd2_header(data, 0, True)
    payload = first[2] * first[4] * 4
    overflows = payload >= PAYLOAD_LIMIT
    complete = not overflows and len(data) >= 2 * multi + payload
    if not complete:
        # Refused as multi-channel: accepted only if the start reads as two single-channel events.
        single = wd2_header(data, 0, False) if len(data) >= single_size else None
        if single is not None and single[2] * 4 < PAYLOAD_LIMIT and len(data) >= 2 * single_size + single[2] * 4:
            if headers_follow(single, wd2_header(data, single_size + single[2] * 4, False)):
                return 1
        return OVERFLOW if overflows else "short"
    second = wd2_header(data, multi + payload, True)
    return i32(first[4]) if headers_follow(first, second) and second[4] == first[4] else 1


def wd2_steps(data: bytes, channel_count: int) -> list:
    """Each step of a WD2 reader of the given channel count: an event dict (samples as their bits) or OVERFLOW."""
    multi = channel_count >= 2
    size = (WD2_MULTI_HEADER if multi else WD2_SINGLE_HEADER).size
    steps, at = [], 0
    while len(data) - at >= size:
        counter, timestamp, samples, period, channel_field = wd2_header(data, at, multi)
        at += size
        values = samples * channel_count
        if values < 0 or values * 4 >= PAYLOAD_LIMIT:
            steps.append(OVERFLOW)
            continue
        if len(data) - at < values * 4:
            break
        bits = list(struct.unpack_from(f"<{values}I", data, at))
        at += values * 4
        channels = i32(channel_field) if multi else channel_count
        header = (counter, timestamp, samples, period, channels)
        steps.append({**dict(zip(WD2_MULTI_HEADER.keys, header)), "data": bits})
    return steps


def expected_outcome(reader_type: str, data: bytes) -> tuple:
    """("opened", steps) or ("refused", what construction raises)."""
    if reader_type == "WD1":
        return "opened", wd1_steps(data)
    channel_count = wd2_channel_count(data)
    if isinstance(channel_count, str):
        return "refused", channel_count
    return "opened", wd2_steps(data, channel_count)


def read_steps(reader, limit: int) -> list:
    """Every step of `reader` up to its (quiet) end: event dicts as plain(), OVERFLOW for each
    internal fault "capacity overflow". More than `limit` steps fail the test."""
    steps = []
    for _ in range(limit):
        try:
            steps.append(plain(next(reader)))
        except StopIteration:
            return steps
        except BaseException as error:  # the internal fault derives from BaseException only
            assert is_internal_fault(error, OVERFLOW), error
            steps.append(OVERFLOW)
    raise AssertionError("the reader did not come to an end")


def is_internal_fault(error: BaseException, message: str) -> bool:
    return (type(error).__module__, type(error).__name__, error.args) == ("tarn_runtime", "InternalFault", (message,))


def plain(event: dict) -> dict:
    """An event dict with its samples as a list (WD2: their bits, so NaN payloads compare exactly)."""
    data = event["data"]
    samples = data.view("<u4") if data.dtype.kind == "f" else data
    return {**{key: value for key, value in event.items() if key != "data"}, "data": samples.tolist()}

"""Events from what cannot be read again from its start: pipes, FIFOs, character devices, standard
input, Python binary file objects and fsspec URLs ("s3://bucket/run42.wd2", "https://..."). The
bytes are read once, in pieces, and decoded as they arrive by the compiled push decoder: the same
events, WD2 layout, damage and trailing bytes as a regular file holding the same bytes."""

from __future__ import annotations

from typing import IO, Any

from tarnkit import _bulk
from tarnkit._arrivals import SourceReads
from tarnkit._lowlevel import UNLIMITED, Stop, event_table, stop_of
from tarnkit._source import Source
from tarnkit.formats import event_format
from tarnkit.table import EventTable

# What skipped events may take at a time: skipping decodes them, so memory stays bounded by this.
_SKIP_BYTES = 64 << 20
# The stream's first bytes a reader keeps: they tell text from events once the stream reads badly.
START_BYTES = 4096

class StreamReader:
    """Decodes a stream from its first byte, in file order: FileReader's decode for sources that
    cannot seek. Reads of Python file objects hold the interpreter lock; decoding releases it.

    A non-blocking source with nothing yet is waited for (SourceReads), never taken for ended;
    what a file object says it read is checked before the decoder sees a byte of it."""

    def __init__(self, source: Source, reader_type: str, *, storage_options: dict[str, Any] | None = None) -> None:
        self.reader_type = event_format(reader_type).name
        self.path = source.name
        self._file: IO[bytes] | None
        self._file, self._owned = source.open(storage_options)
        self._decoder = _bulk.PushDecoder(self.path, self.reader_type)
        self._ended = False
        # Each piece is pushed, and the decoder has copied what it keeps, before the next read.
        self._reads = SourceReads(self._file, self.path, one_buffer=True)
        self.start = b""  # the first START_BYTES of the stream, as they came

    @property
    def event_index(self) -> int:
        return self._decoder.event_index

    @property
    def channel_count(self) -> int | None:
        """The stream's channel count; None until WD2's probe has its bytes."""
        return self._decoder.channel_count

    def _read(self) -> memoryview | bytes:
        """The next bytes of the source; empty at its end."""
        if self._file is None:
            raise ValueError("the reader is closed")
        piece = self._reads.next()
        assert piece is not None  # None only for a reader told to stop, which this one never is
        return piece

    def _decode_step(self, max_events: int, max_bytes: int) -> Stop:
        if not self._ended:
            # A step that filled last time leaves bytes held: they come first.
            raw = self._decoder.push(b"", max_events, max_bytes)
            while raw is None:
                piece = self._read()
                if not len(piece):
                    self._ended = True
                    break
                if len(self.start) < START_BYTES:
                    self.start += bytes(piece[: START_BYTES - len(self.start)])
                raw = self._decoder.push(piece, max_events, max_bytes)
            if raw is not None:
                return stop_of(raw)
        return stop_of(self._decoder.finish(max_events, max_bytes))

    def decode(self, *, max_events: int = UNLIMITED, max_bytes: int = UNLIMITED,
               skip_events: int = 0, threads: int = 1) -> tuple[EventTable, Stop]:
        """As FileReader.decode. `threads` is accepted for the same calls: a stream decodes on the
        calling thread, as it arrives."""
        del threads
        while skip_events:
            stop = self._decode_step(min(skip_events, UNLIMITED), _SKIP_BYTES)
            skipped, _, _ = self._decoder.take()
            skip_events -= len(memoryview(skipped[0]))
            if stop.reason in ("end", "damage"):
                table = event_table(self.reader_type, self._decoder.take(), self._decoder.event_index, stop)
                return table, stop
        first_event = self._decoder.event_index
        stop = self._decode_step(max_events, max_bytes)
        return event_table(self.reader_type, self._decoder.take(), first_event, stop), stop

    def close(self) -> None:
        if self._file is not None and self._owned:
            self._file.close()
        self._file = None

    def __enter__(self) -> StreamReader:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

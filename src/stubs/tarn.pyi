"""Readers of WD1 and WD2 binary event files; each event is a dict with a NumPy array of its samples."""

from typing import Generic, Literal, Self, TypeVar, TypedDict, final, overload

import numpy as np
from numpy.typing import NDArray

__all__ = ["EventReader"]

# The two event shapes exist for type checkers only: import them under `if TYPE_CHECKING:`.
# Final, so that a test such as `"board_id" in event` tells them apart.
@final
class Wd1Event(TypedDict):
    """One WD1 event: six signed 32-bit header words, then the uint16 samples."""

    event_size: int
    board_id: int
    pattern: int
    board_channel: int
    event_counter: int
    timestamp: int
    data: NDArray[np.uint16]

@final
class Wd2Event(TypedDict):
    """One WD2 event: unsigned header values (channels signed), then samples x channels float32 values."""

    event_counter: int
    timestamp: int
    samples: int
    sampling_period: int
    channels: int
    data: NDArray[np.float32]

_Event = TypeVar("_Event", Wd1Event, Wd2Event, Wd1Event | Wd2Event)

# Generic here only, for type checkers: the format named at construction fixes the event shape, so
# `EventReader(path, "WD2")` yields Wd2Event. The class at run time takes no type parameter.
@final
class EventReader(Generic[_Event]):
    """Iterates over the events of one file, in file order; ends quietly at the end of the data."""

    @overload
    def __new__(cls, path: str, reader_type: Literal["WD1"]) -> EventReader[Wd1Event]: ...
    @overload
    def __new__(cls, path: str, reader_type: Literal["WD2"]) -> EventReader[Wd2Event]: ...
    @overload
    def __new__(cls, path: str, reader_type: str) -> EventReader[Wd1Event | Wd2Event]: ...
    def __iter__(self) -> Self: ...
    def __next__(self) -> _Event: ...

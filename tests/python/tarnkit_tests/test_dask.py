"""Dask collections over many files, computed on a real cluster of two worker processes: they give
what a single-process read_many gives, read nothing before they are computed, and a damaged or
unreadable file fails its partition with an error naming the file."""

from __future__ import annotations

import pickle
from pathlib import Path

import numpy as np
import pytest
import tarnkit
from campaign import KINDS, file_bytes, write_campaign
from support import object_store
from support.event_files import Wd1Event, wd1_bytes

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import tarnkit.dask as tkd  # noqa: E402  (after the skips: needs the optional extra)

# One cluster per test run: under pytest-xdist the module's tests share one worker, and with it the
# module's cluster, rather than each worker starting its own two processes.
pytestmark = pytest.mark.xdist_group("dask-cluster")

# Every compute is bounded: a hung worker fails the test instead of the run.
TIMEOUT = 120


@pytest.fixture(scope="module")
def client():
    # Without distributed's sampling profiler: its thread walks the other threads' frames, which on
    # free-threaded 3.13 crashed the test process once (a segfault in distributed/profile.py, no
    # tarn code on any thread's stack). The workers inherit the setting.
    with dask.config.set({"distributed.worker.profile.enabled": False}):
        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
        )
        with cluster, distributed.Client(cluster, timeout=TIMEOUT) as client:
            yield client


@pytest.fixture(scope="module")
def campaign(tmp_path_factory):
    # 20 files of each kind: 20 WD1, 40 WD2 (both layouts), events of varying lengths.
    return write_campaign(tmp_path_factory.mktemp("campaign"), 20)


@pytest.fixture(scope="module")
def uniform_campaign(tmp_path_factory):
    return write_campaign(tmp_path_factory.mktemp("uniform"), 20, fixed_samples=6)


def compute(client, *collections):
    """The results of the collections, computed together on the cluster."""
    futures = client.compute(list(collections))
    distributed.wait(futures, timeout=TIMEOUT)
    return client.gather(futures)


def event_maxima(table) -> np.ndarray:
    """Each event's largest sample as float64, 0 for an empty event."""
    out = np.zeros(len(table))
    for i in range(len(table)):
        values = table.values[table.offsets[i] : table.offsets[i + 1]]
        if len(values):
            out[i] = float(values.max())
    return out


# Histogram bins over each kind's sample range (campaign.py: WD1 any uint16, WD2 1000.0 to 1100.0).
BINS = {"WD1": np.linspace(0, 65536, 33), "WD2-single": np.linspace(1000, 1100, 41), "WD2-multi": np.linspace(1000, 1100, 41)}


@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
@pytest.mark.parametrize("step_size", [None, 3])
def test_dataframe_on_the_cluster_equals_read_many(client, campaign, reader_type, step_size):
    paths = campaign[reader_type]
    expected = tarnkit.read_many(paths, reader_type)
    frame = tkd.events_dataframe(paths, reader_type, step_size=step_size)
    if step_size is None:
        assert frame.npartitions == len(paths)
    else:
        assert frame.npartitions == sum(-(-int((expected["file"] == f).sum()) // 3) for f in range(len(paths)))
    counter = "event_counter"
    per_file = frame.groupby("file")[counter].count(split_out=1)
    total, sums, counts, whole = compute(client, frame[counter].count(), frame.sum(), per_file, frame)
    assert total == len(expected)
    for key in list(expected.keys()):
        # int64 sums of uint64 columns: compared modulo 2^64, as both wrap the same way.
        assert int(sums[key]) % 2**64 == int(expected[key].astype(np.uint64).sum(dtype=np.uint64)), key
    assert counts.sort_index().tolist() == np.bincount(expected["file"]).tolist()
    whole = whole.sort_values(["file", "event_index"])
    for key in expected.keys():
        assert whole[key].to_numpy().tolist() == expected[key].tolist(), key
        assert whole[key].dtype == expected[key].dtype, key


def test_dataframe_selects_columns_and_its_meta_matches_the_data(client, campaign):
    paths = campaign["WD2"]
    frame = tkd.events_dataframe(paths, "WD2", columns=["timestamp", "channels"])
    assert list(frame.columns) == ["timestamp", "channels", "file", "event_index"]
    computed = compute(client, frame)[0]
    assert dict(computed.dtypes) == dict(frame.dtypes)
    assert list(computed.columns) == list(frame.columns)


@pytest.mark.parametrize("kind", ["WD1", "WD2-single", "WD2-multi"])
def test_histogram_of_event_maxima_on_the_cluster_equals_read_many(client, uniform_campaign, kind):
    reader_type = KINDS[kind][0]
    paths = uniform_campaign[kind]
    expected = tarnkit.read_many(paths, reader_type)
    array = tkd.samples_array(paths, reader_type)
    assert array.shape == (len(expected), 6 * max(KINDS[kind][1], 1)) and array.dtype == expected.values.dtype
    assert array.numblocks[0] == len(paths)
    maxima = array.max(axis=1).astype(np.float64)
    histogram, _ = dask.array.histogram(maxima, bins=BINS[kind])
    total, counts = compute(client, array.sum(dtype=np.float64), histogram)
    assert total == expected.values.sum(dtype=np.float64)
    assert counts.tolist() == np.histogram(event_maxima(expected), bins=BINS[kind])[0].tolist()
    assert counts.sum() == len(expected)


@pytest.mark.parametrize("kind", ["WD1", "WD2-single", "WD2-multi"])
def test_samples_array_holds_the_data_block_of_every_file(client, uniform_campaign, kind):
    reader_type = KINDS[kind][0]
    paths = uniform_campaign[kind]
    expected = tarnkit.read_many(paths, reader_type)
    array = tkd.samples_array(paths, reader_type)
    computed = compute(client, array)[0]
    assert computed.dtype == expected.values.dtype
    assert computed.tobytes() == expected.data.tobytes()


def test_samples_array_refuses_events_of_different_lengths(campaign):
    # The campaign's events have random lengths: the first event that differs from the first is named.
    paths = campaign["WD1"]
    table = tarnkit.read_many(paths, "WD1")
    lengths = np.diff(table.offsets)
    row = int(np.flatnonzero(lengths != lengths[0])[0])
    with pytest.raises(ValueError) as raised:
        tkd.samples_array(paths, "WD1")
    assert str(raised.value) == (
        f"events differ in length: {paths[0]} event 0 has {lengths[0]} values, "
        f"{paths[table['file'][row]]} event {table['event_index'][row]} has {lengths[row]}"
    )


def test_collections_read_nothing_until_computed(client, tmp_path):
    # The files do not exist when the dataframe is made; they are written before it is computed.
    paths = [str(tmp_path / f"late-{n}.dat") for n in range(3)]
    frame = tkd.events_dataframe(paths, "WD1")
    for n, path in enumerate(paths):
        with open(path, "wb") as handle:
            handle.write(file_bytes("WD1", n + 2, seed=n))
    assert compute(client, frame["event_counter"].count())[0] == 2 + 3 + 4


def test_samples_array_of_a_known_width_reads_nothing_until_computed(client, tmp_path):
    paths = [str(tmp_path / f"late-{n}.dat") for n in range(3)]
    array = tkd.samples_array(paths, "WD2", width=5 * 3)
    assert array.numblocks == (3, 1) and np.isnan(array.shape[0]) and array.shape[1] == 15
    for n, path in enumerate(paths):
        with open(path, "wb") as handle:
            handle.write(file_bytes("WD2-multi", n + 2, seed=n, samples=5))
    (block,) = compute(client, array)
    assert block.tobytes() == tarnkit.read_many(paths, "WD2").data.tobytes()
    # An event of another length fails its block, named.
    with open(paths[1], "ab") as handle:
        handle.write(file_bytes("WD2-multi", 2, seed=1, samples=4)[-(28 + 4 * 3 * 4) :])
    with pytest.raises(ValueError) as raised:
        compute(client, array.sum())
    assert str(raised.value) == f"events differ in length: {paths[1]} event 3 has 12 values, not 15"


def test_collections_survive_pickling(client, uniform_campaign):
    paths = uniform_campaign["WD2-multi"]
    frame = pickle.loads(pickle.dumps(tkd.events_dataframe(paths, "WD2", step_size=2)))
    array = pickle.loads(pickle.dumps(tkd.samples_array(paths, "WD2")))
    expected = tarnkit.read_many(paths, "WD2")
    # Dataframes and arrays are computed apart: Dask builds their graphs differently.
    (rows,) = compute(client, frame["samples"].sum())
    (block,) = compute(client, array)
    assert int(rows) == int(expected["samples"].sum())
    assert block.tobytes() == expected.data.tobytes()


def test_a_damaged_file_fails_its_partition_naming_the_file(client, tmp_path, campaign):
    damaged = tmp_path / "damaged.dat"
    good = file_bytes("WD1", 3, seed=9)
    damaged.write_bytes(good + wd1_bytes([Wd1Event(samples=[1], event_size=4)]) + good)
    paths = [campaign["WD1"][0], str(damaged), campaign["WD1"][1]]
    frame = tkd.events_dataframe(paths, "WD1")
    with pytest.raises(tarnkit.DamagedFileError) as raised:
        compute(client, frame["event_counter"].sum())
    error = raised.value
    assert (error.path, error.event_index, error.byte_offset) == (str(damaged), 3, len(good))
    assert str(damaged) in str(error)
    # The other files' partitions are fine on their own.
    fine = tkd.events_dataframe([paths[0], paths[2]], "WD1")
    assert compute(client, fine["event_counter"].count())[0] == len(tarnkit.read_many([paths[0], paths[2]], "WD1"))


@pytest.mark.parametrize("bad", ["missing", "truncated header"])
def test_an_unreadable_file_fails_its_partition_naming_the_file(client, tmp_path, uniform_campaign, bad):
    bad_path = tmp_path / "bad.dat"
    if bad == "truncated header":
        bad_path.write_bytes(file_bytes("WD2-multi", 3, seed=4)[:10])  # too short for the layout probe
    paths = [uniform_campaign["WD2-single"][0], str(bad_path), uniform_campaign["WD2-single"][1]]
    # Computed on the workers: the error crosses back to the client with its file name.
    for collection in (tkd.events_dataframe(paths, "WD2")["event_counter"].sum(),
                       tkd.samples_array(paths, "WD2", width=6).sum()):
        with pytest.raises(OSError) as raised:
            compute(client, collection)
        assert raised.value.filename == str(bad_path) and str(bad_path) in str(raised.value)
    # Planned collections scan the headers at the call, and fail there.
    for plan in (lambda: tkd.events_dataframe(paths, "WD2", step_size=2), lambda: tkd.samples_array(paths, "WD2")):
        with pytest.raises(OSError) as raised:
            plan()
        assert raised.value.filename == str(bad_path)


def test_a_missing_extra_is_named(tmp_path):
    from support.children import run_script

    done = run_script(
        """
        import sys
        sys.modules["dask"] = None  # as if the extra were not installed
        try:
            import tarnkit.dask
        except ImportError as error:
            print("ImportError:", error)
        """
    )
    assert 'pip install "tarnkit[dask]"' in done.stdout


def test_a_file_changed_after_planning_fails_its_partition_as_file_changed(tmp_path):
    content = wd1_bytes([Wd1Event([n, n + 1], event_counter=n) for n in range(6)])
    path = tmp_path / "run.wd1"
    path.write_bytes(content)
    frame = tkd.events_dataframe(str(path), "WD1", step_size=4)  # planned now: events 0-3 and 4-5
    path.write_bytes(content[: len(content) // 2])
    with pytest.raises(tarnkit.FileChangedError) as raised:
        frame.compute(scheduler="synchronous")
    assert raised.value.path == str(path)
    assert "planned from its headers" in str(raised.value)


def test_only_the_two_functions_are_public():
    own = {name for name, value in vars(tkd).items()
           if not name.startswith("_") and getattr(value, "__module__", None) == "tarnkit.dask"}
    assert own == set(tkd.__all__) == {"events_dataframe", "samples_array"}


# ---- Remote files through fsspec -----------------------------------------------------------------

@pytest.fixture(scope="module")
def bucket(tmp_path_factory, uniform_campaign):
    """The uniform campaign on an S3-compatible server, with a damaged WD1 run beside it."""
    damaged = tmp_path_factory.mktemp("remote") / "damaged.dat"
    good = file_bytes("WD1", 300, seed=11, samples=6)
    damaged.write_bytes(good + wd1_bytes([Wd1Event(samples=[1], event_size=4)]) + good)
    with object_store.s3_bucket("campaign", [*uniform_campaign["WD1"], *uniform_campaign["WD2"], damaged]) as (url, options):
        yield url, options, len(good)


def remote(bucket, paths):
    return [f"{bucket[0]}/{Path(path).name}" for path in paths]


@pytest.mark.parametrize("step_size", [None, 3])
def test_remote_dataframe_on_the_cluster_equals_read_many(client, bucket, uniform_campaign, step_size):
    url, options, _ = bucket
    paths = sorted(uniform_campaign["WD2"])  # both layouts, each settled on its own file; as the glob sorts them
    expected = tarnkit.read_many(paths, "WD2")
    frame = tkd.events_dataframe(f"{url}/WD2-*.dat", "WD2", step_size=step_size, storage_options=options)
    # A remote file is one partition whatever the step size.
    assert frame.npartitions == len(paths)
    (whole,) = compute(client, frame)
    whole = whole.sort_values(["file", "event_index"])
    for key in expected.keys():
        assert whole[key].to_numpy().tolist() == expected[key].tolist(), key
        assert whole[key].dtype == expected[key].dtype, key


@pytest.mark.parametrize("kind", ["WD1", "WD2-single", "WD2-multi"])
@pytest.mark.parametrize("planned", [True, False])
def test_remote_samples_array_on_the_cluster_equals_read_many(client, bucket, uniform_campaign, kind, planned):
    reader_type = KINDS[kind][0]
    paths = uniform_campaign[kind]
    expected = tarnkit.read_many(paths, reader_type)
    width = 6 * max(KINDS[kind][1], 1)
    array = tkd.samples_array(remote(bucket, paths), reader_type, width=None if planned else width,
                              storage_options=bucket[1])
    assert array.numblocks[0] == len(paths)
    assert array.shape[1] == width and (array.shape[0] == len(expected) if planned else np.isnan(array.shape[0]))
    (block,) = compute(client, array)
    assert block.tobytes() == expected.data.tobytes()


def test_a_damaged_remote_file_is_named_by_its_url(client, bucket, uniform_campaign):
    url, options, damage_offset = bucket
    urls = [*remote(bucket, uniform_campaign["WD1"][:2]), f"{url}/damaged.dat"]
    frame = tkd.events_dataframe(urls, "WD1", storage_options=options)
    with pytest.raises(tarnkit.DamagedFileError) as raised:
        compute(client, frame["event_counter"].sum())
    assert (raised.value.path, raised.value.event_index, raised.value.byte_offset) == (urls[2], 300, damage_offset)
    # The plan reads the remote files at the call, and fails there.
    with pytest.raises(tarnkit.DamagedFileError) as raised:
        tkd.samples_array(urls, "WD1", storage_options=options)
    assert raised.value.path == urls[2]

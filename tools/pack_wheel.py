"""pack_wheel.py ROOT TAG OUTDIR: packs a cross build's install tree ROOT (`cmake --install
--prefix ROOT`) into OUTDIR/tarnkit-VERSION-TAG.whl and prints the wheel's path: the Windows wheels,
and the Linux wheels of CPythons that have no interpreter on the build machine.

The wheel's metadata is the one a wheel built by pip carries: scikit-build-core's own metadata hook
(PEP 517 prepare_metadata_for_build_wheel) writes METADATA, entry_points.txt and the licence from
pyproject.toml, run in the project's root (the current folder). Only WHEEL is written here, for TAG; RECORD hashes every
file. Entries are sorted and dated 1980-01-01, so the same tree gives the same bytes.
"""

import base64
import hashlib
import sys
import tempfile
import zipfile
from pathlib import Path

from scikit_build_core.build import prepare_metadata_for_build_wheel

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def wheel_text(tag: str) -> str:
    return f"Wheel-Version: 1.0\nGenerator: tarnkit tools/pack_wheel.py\nRoot-Is-Purelib: false\nTag: {tag}\n"


def tree_files(root: Path, prefix: str = "") -> dict[str, bytes]:
    return {prefix + path.relative_to(root).as_posix(): path.read_bytes()
            for path in sorted(root.rglob("*")) if path.is_file()}


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    root, tag, outdir = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    if stray := sorted(root.glob("*.dist-info")):
        print(f"pack_wheel.py: {root} already holds {stray[0].name}", file=sys.stderr)
        return 1
    files = tree_files(root)
    with tempfile.TemporaryDirectory() as scratch:
        dist_info = prepare_metadata_for_build_wheel(scratch)
        (Path(scratch) / dist_info / "WHEEL").write_text(wheel_text(tag))
        files |= tree_files(Path(scratch) / dist_info, f"{dist_info}/")
    record = f"{dist_info}/RECORD"
    files[record] = ("\n".join([*(record_line(n, d) for n, d in files.items()), f"{record},,"]) + "\n").encode()

    name_version = dist_info.removesuffix(".dist-info")
    outdir.mkdir(parents=True, exist_ok=True)
    wheel = outdir / f"{name_version}-{tag}.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            entry = zipfile.ZipInfo(name, FIXED_TIME)
            entry.external_attr = 0o644 << 16
            archive.writestr(entry, data, zipfile.ZIP_DEFLATED)
    print(wheel)
    return 0


if __name__ == "__main__":
    sys.exit(main())

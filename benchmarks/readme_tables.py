"""`make bench-readme`: puts the report of the last `make bench` run into README.md, between the
two marker comments, so the README's figures are always one run's output and never edited by hand.

    python benchmarks/readme_tables.py TABLES README
"""

from __future__ import annotations

import sys
from pathlib import Path

BEGIN = "<!-- make bench-readme: begin -->"
END = "<!-- make bench-readme: end -->"


def replaced(readme: str, tables: str) -> str:
    begin, end = readme.find(BEGIN), readme.find(END)
    if begin < 0 or end < begin or readme.count(BEGIN) != 1 or readme.count(END) != 1:
        raise SystemExit(f"README needs exactly one {BEGIN} followed by one {END}")
    return readme[: begin + len(BEGIN)] + "\n" + tables.strip() + "\n" + readme[end:]


def main() -> int:
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    tables, readme = Path(sys.argv[1]), Path(sys.argv[2])
    if not tables.exists():
        raise SystemExit(f"no {tables}: run `make bench` first")
    readme.write_text(replaced(readme.read_text(), tables.read_text()))
    print(f"{readme}: benchmark tables replaced from {tables}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

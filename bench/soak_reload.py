"""The long form of the soak: 1,000 saves of a 1,000-line module over the
whole road from the Core's entry, every save a new text; prints RSS, objects,
threads and open files at saves 100, 500 and the last, and what grew.
    python3 bench/soak_reload.py [saves [lines [vocabulary]]]   (SOAK_TRACE=1 for tracemalloc)
vocabulary 0 makes every added definition's name one never seen before."""
from __future__ import annotations

import json
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from tests.patcher.test_soak import soak  # noqa: E402


def main(argv):
    saves = int(argv[1]) if len(argv) > 1 else 1000
    lines = int(argv[2]) if len(argv) > 2 else 1000
    vocabulary = int(argv[3]) if len(argv) > 3 else 3
    with tempfile.TemporaryDirectory() as tmp:
        report = soak(Path(tmp), saves, "soak_edits_app.py", lines=lines, marks="100,500", vocabulary=vocabulary,
                      trace=os.environ.get("SOAK_TRACE", "0"))
    grown = sorted(report.pop("grown").items(), key=lambda kv: -kv[1])
    print(json.dumps(report, indent=1))
    print("grown since the last mark but one:", grown[:20])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

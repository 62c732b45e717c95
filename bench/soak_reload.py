"""The long form of the soak: 1,000 saves of one module over the whole road
from the Core's entry; prints what grew.   python3 bench/soak_reload.py [saves]"""
from __future__ import annotations

import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from tests.patcher.test_soak import soak  # noqa: E402


def main(argv):
    saves = int(argv[1]) if len(argv) > 1 else 1000
    with tempfile.TemporaryDirectory() as tmp:
        report = soak(Path(tmp), saves)
    print(json.dumps(report, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

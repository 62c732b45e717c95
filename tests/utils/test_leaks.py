"""Operations that run per call, per write or per reload keep nothing behind."""
from __future__ import annotations

import sys
import types

from quillon.tarvine.utils import code, common, frame, tracing


def test_walks_swaps_and_runs_do_not_leak(no_leak):
    obj = types.SimpleNamespace(value=1)

    def op():
        list(frame.iter_frames(sys._getframe(), skip_runtime_frames=False))
        with common.redirect_stderr():
            sys.stderr.write("")
        with common.redirect_stderr(use_proxy=False), common.suppress_warnings():
            pass
        with common.temp_attr(types.SimpleNamespace(value=1), "value", 2):
            pass
        with common.temp_attr(obj, "value", 2), tracing.tracing_suspended():
            pass
        list(code.iter_codes(compile("def g():\n    pass\n", "g.py", "exec")))

    # Many runs: a leak of one block per run stands out of the allocator noise.
    no_leak(op, warmup=100, repeat=1500, blocks_slack=600)

"""The runtime logger finds a record's caller, and its stack, as the standard logger does."""
import logging

from quillon.tarvine import log_manager as lm


def _both(stack_info):
    ours, standard = lm.log_manager.py_logger.findCaller(stack_info), logging.getLogger("x").findCaller(stack_info)
    return ours, standard


def test_find_caller_matches_the_standard_logger():
    for stack_info in (False, True):
        ours, standard = _both(stack_info)
        assert ours == standard
    assert ours[2] == "_both" and ours[3].startswith("Stack (most recent call last):\n")
    assert not ours[3].endswith("\n") and "in test_find_caller_matches_the_standard_logger" in ours[3]

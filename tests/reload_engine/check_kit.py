"""What the engine-check programs share: each check runs once and files what
it answered, or the error it met, in the program's report."""
import traceback


def checker(report: dict):
    """A decorator that runs the check it decorates at once."""
    def check(fn):
        try:
            report[fn.__name__] = fn()
        except BaseException as e:  # the report must come out
            report[fn.__name__] = {"error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()}
        return fn
    return check

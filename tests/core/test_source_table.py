"""The table of source-module operations that quillon.fast publishes for the
Core: a table the Core does not know fails the Core's import, saying so."""
import subprocess
import sys

import pytest

SCRIPT = """
import ctypes
import quillon.fast.code_model.source as source

name = ctypes.c_char_p(b"quillon.fast.code_model.source._source_api")
other_name = ctypes.c_char_p(b"another.capsule")
table = (ctypes.c_uint * 64)(*([0] * 64))
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
{change}
try:
    import quillon.tarvine.core
except ImportError as e:
    print("ImportError:", e)
else:
    print("imported")
"""


@pytest.mark.parametrize("change, said", [
    ("", "imported"),
    ("table[0] = 99\nsource._source_api = new_capsule(ctypes.addressof(table), name, None)",
     "ImportError: quillon.fast's source-module table is of version 99, quillon.tarvine needs 1: reinstall quillon"),
    ("del source._source_api",
     "ImportError: quillon.fast publishes no source-module table"),
    ("source._source_api = new_capsule(ctypes.addressof(table), other_name, None)",
     "ImportError: quillon.fast publishes no source-module table"),
])
def test_the_core_refuses_a_source_table_it_does_not_know(tmp_path, python_env, change, said):
    script = tmp_path / "script.py"
    script.write_text(SCRIPT.format(change=change))
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          env=python_env, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines()[-1].startswith(said), proc.stdout + proc.stderr

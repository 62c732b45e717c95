import subprocess, sys, os
from tests.conftest import _child_env
from tests.cli.test_like_python3 import MAIN_REPORT
def test_x(project):
    project.write("app.py", MAIN_REPORT)
    project.write("sibling.py", "WHERE = 1\n")
    env = _child_env()
    out = []
    for i in range(3):
        p = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=project.root, env=env, capture_output=True, text=True)
        out.append(str(p.returncode))
        p = subprocess.run(["gdb", "-q", "-batch", "-ex", "run", "-ex", "bt 40", "-ex", "thread apply all bt 8", "--args", sys.executable, "-m", "quillon", "run", "app.py"], cwd=project.root, env=env, capture_output=True, text=True)
        out.append(p.stdout[-8000:])
        if "SIGSEGV" in p.stdout: break
    open("/tmp/gdbout.txt","w").write("\n=====\n".join(out))

from tests.patcher.live import Live, fresh_values, ANSI
H = "CALLS = []\n\n\ndef f(v):\n    CALLS.append(v)\n    return [v]\n\n\ndef g(v):\n    CALLS.append(v)\n    return v\n\n\n"
def test_x(tmp_path):
    from tests.conftest import Project
    project = Project(tmp_path / "p"); project.root.mkdir()
    live = Live(project, tmp_path).start({"n.py": H+"a, b = g(1), g(2)\nb = b + g(5)\n"})
    try:
        print(live.ask("n", "a, b, CALLS"))
        live.save_and_wait("n.py", H+"a, b = g(10), g(20)\nb = b + g(5)\n")
        print(live.ask("n", "a, b, CALLS"))
        print(ANSI.sub("", live.run.stdout))
        print(ANSI.sub("", live.run.stderr))
    finally:
        for r in project.runs: r.kill()

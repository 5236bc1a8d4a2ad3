import re

from conftest import run_python

LINE = r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] \[%s\] \| %s"


def test_calls_before_setup_write_nothing():
    proc = run_python("import _velmora as v; v.logging.info('x'); v.logging.error('y'); "
                      "v.logging.flush()")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "" and proc.stderr == ""


def test_file_line_shape_and_literal_braces(tmp_path):
    path = tmp_path / "log.txt"
    proc = run_python(f"""
import _velmora as v
v.logging.setup(log_to_stderr=False, path={str(path)!r})
v.logging.info("a {{}} b")
v.logging.debug("hidden at info")
v.logging.flush()
""")
    assert proc.returncode == 0, proc.stderr
    lines = path.read_text().splitlines()
    assert re.fullmatch(LINE % ("info", re.escape("velmora ") + r"\S+"), lines[0])
    assert re.fullmatch(LINE % ("info", re.escape("a {} b")), lines[1])
    assert len(lines) == 2


def test_setup_to_stderr_by_default():
    proc = run_python("import _velmora as v; v.logging.setup(); v.logging.warn('careful'); "
                      "v.logging.flush()")
    assert proc.returncode == 0
    lines = proc.stderr.splitlines()
    assert re.fullmatch(LINE % ("info", r"velmora \S+"), lines[0])
    assert re.fullmatch(LINE % ("warning", "careful"), lines[1])


def test_levels(tmp_path):
    cases = {
        # level text: (lines expected after the banner, banner shown)
        "warning": "unknown",
        "warn": "warn",
        "err": "error",
        "error": "error",
        "trace": "trace",
        "off": "off",
    }
    for level, expect in cases.items():
        path = tmp_path / f"{level}.txt"
        proc = run_python(f"""
import _velmora as v
v.logging.setup(log_to_stderr=False, path={str(path)!r}, level={level!r})
v.logging.trace("t"); v.logging.info("i"); v.logging.warn("w"); v.logging.error("e")
v.logging.flush()
""")
        assert proc.returncode == 0, proc.stderr
        messages = [line.split(" | ", 1)[1] for line in path.read_text().splitlines()]
        if expect == "unknown":
            # Refused as unknown: the level stays info.
            assert messages[0] == "Unknown log level 'warning' for logger 'velmora'"
            assert messages[2:] == ["i", "w", "e"]
        elif expect == "warn":
            assert messages == ["w", "e"]
        elif expect == "error":
            assert messages == ["e"]
        elif expect == "trace":
            assert messages[1:] == ["t", "i", "w", "e"]
        else:
            assert messages == []


def test_setup_replaces_the_previous_configuration(tmp_path):
    first, second = tmp_path / "1.txt", tmp_path / "2.txt"
    proc = run_python(f"""
import _velmora as v
v.logging.setup(log_to_stderr=False, path={str(first)!r}, flush_interval=0)
v.logging.info("one")
v.logging.setup(log_to_stderr=False, path={str(second)!r}, pattern="%l:%v")
v.logging.info("two")
v.logging.flush()
""")
    assert proc.returncode == 0, proc.stderr
    assert first.read_text().splitlines()[-1].endswith("| one")
    assert second.read_text().splitlines()[1:] == ["info:two"]


def test_unopenable_file_reports_on_stderr_and_stays_silent(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    bad = blocker / "sub" / "log.txt"  # a path below a regular file
    proc = run_python(f"""
import _velmora as v
v.logging.setup(log_to_stderr=True, path={str(bad)!r})
v.logging.error("not shown")
v.logging.flush()
""")
    assert proc.returncode == 0
    assert proc.stderr.startswith("Failed to initialize logger: ")
    assert "not shown" not in proc.stderr


def test_no_sinks_is_silent():
    proc = run_python("import _velmora as v; v.logging.setup(log_to_stderr=False); "
                      "v.logging.critical('x'); v.logging.flush()")
    assert proc.returncode == 0 and proc.stderr == "" and proc.stdout == ""

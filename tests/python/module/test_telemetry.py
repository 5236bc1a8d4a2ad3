import re
import socket
import urllib.request

import pytest

import _velmora
from conftest import free_port, run_python

FAMILIES = {
    "velmora_qvm_prediction_duration_seconds": "1",
    "velmora_qvm_batch_prediction_duration_seconds": "1",
    "velmora_qvm_explanation_duration_seconds": "1",
    "velmora_qvm_evaluation_duration_seconds": "100000",
    "velmora_qvm_training_duration_seconds": "100000",
}


@pytest.fixture
def telemetry(port):
    url = _velmora.telemetry.start(port)
    yield port, url
    _velmora.telemetry.stop()


def scrape(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.read().decode()


def test_uuid_is_stable_hex():
    uuid = _velmora.telemetry.uuid()
    assert re.fullmatch(r"[0-9A-F]{32}", uuid)
    assert _velmora.telemetry.uuid() == uuid


def test_scrape_shows_the_five_families_with_the_uuid(telemetry):
    port, url = telemetry
    assert url == f"http://127.0.0.1:{port}/metrics"
    text = scrape(url)
    uuid = _velmora.telemetry.uuid()
    for family, last_bound in FAMILIES.items():
        assert f"# TYPE {family} histogram" in text
        series = [line for line in text.splitlines() if line.startswith(family)]
        assert series, family
        for line in series:
            assert f'velmora_instance_uuid="{uuid}"' in line
        assert any(f'le="{last_bound}"' in line for line in series), family
        assert f"{family}_count{{velmora_instance_uuid=\"{uuid}\"}} 0" in text


def test_second_start_is_refused_and_restart_after_stop_works(telemetry):
    port, url = telemetry
    with pytest.raises(RuntimeError, match="Trying to start telemetry client when one is already "
                                           "running. You should stop the current client before "
                                           "starting a new one."):
        _velmora.telemetry.start(free_port())
    scrape(url)  # the running client is untouched
    _velmora.telemetry.stop()
    with pytest.raises(OSError):
        scrape(url)
    assert _velmora.telemetry.start(port) == url  # the port is free again
    scrape(url)


def listening_addresses(port):
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            address, hexport = local.rsplit(":", 1)
            if state == "0A" and int(hexport, 16) == port:
                found.append(address)
    return found


def test_listens_on_loopback_only(telemetry):
    port, _ = telemetry
    assert listening_addresses(port) == ["0100007F"]


def test_taken_port_reports_keeps_the_url_and_leaves_telemetry_off(port):
    code = f"""
import socket, _velmora as v
blocker = socket.socket(); blocker.bind(("127.0.0.1", {port})); blocker.listen()
print(v.telemetry.start({port}))
other = {free_port()}
print(v.telemetry.start(other))
v.telemetry.stop()
"""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    first, second = proc.stdout.split()
    assert first == f"http://127.0.0.1:{port}/metrics"
    assert second.startswith("http://127.0.0.1:")
    assert f"Cannot start telemetry client on 127.0.0.1:{port}, possibly there is already" \
        in proc.stderr


def test_default_port():
    proc = run_python("import _velmora as v, inspect; print(v.telemetry.start.__doc__)")
    assert "port: int = 9929" in proc.stdout

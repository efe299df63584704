"""The package's API as a test suite calls it (pytest), against Debian's adb
and the two test phones of tests/adb/ (farm.py): phones chosen, their facts,
a recording around a block of code, for a time and fetched, played on both
phones at once, and a mirror until stopped and for a second. The phones are
driven only through the API; their control channels only inject and watch.

    EVTAPE=build/evtape python3 -m pytest tests/adb/test_api.py
"""

import os
import re
import shutil
import subprocess
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "..", "host")]
import farm  # noqa: E402
import evtape  # noqa: E402

EV_KEY, EV_ABS = 1, 3
KEY_VOLUMEUP = 115
ABS_MT_POSITION_X = 0x35

missing = [p for p in ("adb", "qemu-system-x86_64", "cpio") if not shutil.which(p)]
if missing or not os.environ.get("EVTAPE"):
    # Skipped (77 for CTest) without the guests' tools, never where they
    # are required.
    pytest.exit(f"test_api: {', '.join(missing) or 'EVTAPE'} missing",
                returncode=1 if os.environ.get("EVTAPE_REQUIRE_VM") else 77)


@pytest.fixture(scope="module")
def lab():
    """The test phones (13: twins, 9: direct) and their adb server."""
    with farm.phones_up(["13", "9"]) as (phones, server):
        yield phones, server, farm.binaries_of(os.environ["EVTAPE"])


@pytest.fixture
def both(lab):
    (p13, p9), server, binaries = lab
    return evtape.phones([p13.serial, p9.serial], port=server.port, binaries=binaries)


def key_presses(path):
    """The values of every KEY_VOLUMEUP event of a record file."""
    with open(path) as f:
        return [int(m.group(1), 16) for m in re.finditer(r" 0001 0073 ([0-9a-f]{8})$", f.read(),
                                                          re.M)]


def test_phones_chosen_and_their_facts(lab, both):
    (p13, p9), server, binaries = lab
    assert [p.serial for p in both] == [p13.serial, p9.serial]
    facts = [p.facts() for p in both]
    assert [(f.model, f.release, f.api, f.abi, f.mode) for f in facts] == [
        ("evtape test 13", "13", "33", "x86_64", "twins"),
        ("evtape test 9", "9", "28", "x86_64", "direct")]
    assert facts[0].line == f"{p13.serial}  evtape test 13  Android 13 (API 33)  x86_64  twins"
    # --all: every phone ready; a serial adb does not list: the command's
    # message.
    assert {p.serial for p in evtape.phones(every=True, port=server.port)} == {p13.serial,
                                                                            p9.serial}
    with pytest.raises(evtape.Failure) as caught:
        evtape.phones(["127.0.0.1:1"], port=server.port)
    assert str(caught.value) == (f"127.0.0.1:1: no such phone (adb devices lists "
                                 f"{', '.join(s for s, _ in evtape.listed(port=server.port))})")


def test_record_around_a_block_then_play_on_both(lab, both, tmp_path):
    (p13, p9), server, binaries = lab
    phone13, phone9 = both
    path = str(tmp_path / "gesture.txt")
    with phone13.recording(path) as recorded:
        p13.ask("inject")
        # Until the recorder on the phone wrote the key's release.
        farm.wait_for(lambda: " 0001 0073 00000000" in server.run(
            "-s", p13.serial, "shell", "cat /data/local/tmp/evtape-adb-record-*.txt").stdout,
            timeout=30, what="the key in the phone's recording")
    assert key_presses(path) == [1, 0]
    assert (recorded.path, recorded.devices) == (path, 2)
    assert recorded.events == len(re.findall(r"^\[", open(path).read(), re.M))
    assert p13.procs() == 0
    starts = [len(p13.events), len(p9.events)]
    rows = evtape.phones_play(both, path)
    assert [(r.phone.serial, r.mode, r.passes, r.asked, r.status, r.ok) for r in rows] == [
        (p13.serial, "twins", 1, 1, "done", True), (p9.serial, "direct", 1, 1, "done", True)]
    for phone, start, kind in ((p13, starts[0], "twin"), (p9, starts[1], "node")):
        farm.wait_for(lambda: (KEY_VOLUMEUP, 0) in [ev[4:6] for ev in
                                                    phone.events_since(start, kind=kind)],
                      timeout=60, what=f"the replay on phone {phone.model}")
    # A bad number is said before any phone is touched.
    with pytest.raises(evtape.Failure, match="^-c two: a whole number of passes$"):
        phone9.play(path, count="two")


def test_record_for_a_time(lab, both, tmp_path):
    (p13, p9), server, binaries = lab
    path = str(tmp_path / "quiet.txt")
    recorded = both[1].record(path, seconds=1)
    assert (recorded.path, recorded.events) == (path, 0)
    assert "add device" in open(path).read()
    assert p9.procs() == 0


def test_mirror_until_stopped_and_for_a_second(lab, both, tmp_path):
    (p13, p9), server, binaries = lab
    phone13, phone9 = both
    stop = threading.Event()
    done = []
    start = len(p9.events)
    kept = str(tmp_path / "mirrored.txt")
    mirror = threading.Thread(target=lambda: done.append(
        phone13.mirror([phone9], record=kept, stop=stop)))
    mirror.start()
    try:
        # Up once phone 13's recorder runs beside phone 9's player.
        farm.wait_for(lambda: p13.procs() == 1 and p9.procs() == 1, timeout=120,
                      what="the mirror's recorder and player")
        farm.wait_for(lambda: os.path.exists(kept) and "add device" in open(kept).read(),
                      timeout=60, what="the stream kept")
        p13.ask("inject")
        farm.wait_for(lambda: (KEY_VOLUMEUP, 0) in [ev[4:6] for ev in
                                                    p9.events_since(start, kind="node")],
                      timeout=60, what="the key on phone 9")
    finally:
        stop.set()
        mirror.join(120)
    mirrored, = done
    played = len(p9.events_since(start, kind="node"))
    assert [(r.phone.serial, r.mode, r.events, r.status, r.ok) for r in mirrored.rows] == [
        (p9.serial, "direct", played, "done", True)]
    assert mirrored.recorded.path == kept and key_presses(kept) == [1, 0]
    # The other way, through twins, for a second.
    mirrored = phone9.mirror([phone13], seconds=1)
    assert [(r.phone.serial, r.mode, r.status) for r in mirrored.rows] == [(p13.serial, "twins",
                                                                     "done")]
    assert mirrored.recorded is None
    assert (p13.procs(), p9.procs(), p13.twins()) == (0, 0, 0)


def test_the_documented_suite_runs_with_the_plugin_alone(lab, tmp_path):
    # doc/python.md's example as written, run by pytest with nothing but
    # the plugin's options and fixtures, on both phones.
    (p13, p9), server, binaries = lab
    with open(os.path.join(HERE, "..", "..", "doc", "python.md")) as f:
        example = re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)
    (tmp_path / "test_example.py").write_text(example)
    env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "..", "host"))
    run = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-p", "evtape.pytest_plugin",
                          "-p", "no:cacheprovider", "-q", "-rs", f"--evtape-port={server.port}",
                          f"--evtape-serial={p13.serial}", f"--evtape-serial={p9.serial}",
                          f"--evtape-binaries={binaries}", str(tmp_path)], env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.search(r"\b2 passed\b", run.stdout), run.stdout
    assert (p13.procs(), p9.procs(), p13.twins()) == (0, 0, 0)


def test_a_caller_killed_mid_record_leaves_the_phone_clear(lab, tmp_path):
    # SIGTERM ends the caller as Python ends it, in the middle of a record:
    # its recording is stopped, fetched and cleared from the phone all the
    # same.
    (p13, p9), server, binaries = lab
    path = tmp_path / "killed.txt"
    caller = subprocess.Popen(
        ["/usr/bin/python3", "-c", "import logging, sys, evtape\n"
         "logging.basicConfig(level=logging.INFO)\n"
         "p, = evtape.phones([sys.argv[1]], port=sys.argv[2], binaries=sys.argv[3])\n"
         "p.record(sys.argv[4], 120)\n", p9.serial, str(server.port), binaries, str(path)],
        env=dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "..", "host")),
        stderr=subprocess.PIPE, text=True)
    try:
        for line in caller.stderr:
            if "recording on" in line:
                break
        caller.terminate()
        assert caller.wait(60) == -15
    finally:
        caller.kill()
        caller.stderr.close()
    farm.wait_for(lambda: p9.procs() == 0 and path.exists() and "evtape-adb-record" not in
                  server.run("-s", p9.serial, "shell", "ls /data/local/tmp").stdout,
                  timeout=60, what="the recording fetched and cleared after its caller went")
    assert "add device" in path.read_text()

"""End-to-end tests of the stream, run by test_e2e.py inside the guest: the
recorder writing to a pipe, and the replay of standard input as it comes,
its gaps kept through bursts, its devices set up from the stream's
descriptions, another model's touchscreen played into the one here."""

import fcntl
import os
import select
import signal
import struct
import subprocess
import termios
import time

import test_fit
import vmlib
from test_fit import FINGER, KEY_DOWN, KEY_UP, TOUCH, TOUCH_IDS, block, key_device, touch_device
from vmlib import e

EVTAPE = None  # set by test_e2e.py
GAP_US = 8333  # a 120 Hz screen


def swipe(reports):
    """A finger down, `reports` moves, up: one packet a report."""
    packets = [[(e.EV_ABS, e.ABS_MT_TRACKING_ID, 7), (e.EV_ABS, e.ABS_MT_POSITION_X, 100),
                (e.EV_ABS, e.ABS_MT_POSITION_Y, 200), (e.EV_KEY, e.BTN_TOUCH, 1),
                (e.EV_SYN, e.SYN_REPORT, 0)]]
    for i in range(1, reports + 1):
        packets.append([(e.EV_ABS, e.ABS_MT_POSITION_X, 100 + i), (e.EV_SYN, e.SYN_REPORT, 0)])
    packets.append([(e.EV_ABS, e.ABS_MT_TRACKING_ID, -1), (e.EV_KEY, e.BTN_TOUCH, 0),
                    (e.EV_SYN, e.SYN_REPORT, 0)])
    return packets


def report_times(events):
    """The kernel stamps of the SYN_REPORTs a reader got, in seconds."""
    return [sec + usec / 1e6 for sec, usec, t, c, _ in events
            if t == e.EV_SYN and c == e.SYN_REPORT]


class StreamTest(vmlib.DeviceTest):
    def player(self, *args):
        return subprocess.Popen([EVTAPE, "-p", *args, "-"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_bursts_play_with_their_recorded_gaps(self):
        touch = self.device(touch_device)
        packets = swipe(40)
        lines = test_fit.lines_of(touch.path, packets, gap_us=GAP_US)
        per_packet = [len(p) for p in packets]
        reader = vmlib.Reader(touch.path)
        try:
            # A tenth of a second of reports at a time, as a transport that
            # batches would deliver them: the 150 ms delay takes that up.
            player = self.player("-w", "-b", "150")
            # The block, then an empty line: it is whole.
            player.stdin.write("\n".join(block(touch.path, TOUCH, TOUCH_IDS)) + "\n\n")
            player.stdin.flush()
            self.assertEqual(player.stdout.readline(), "ready\n")
            at = 0
            for i in range(0, len(packets), 12):
                n = sum(per_packet[i:i + 12])
                player.stdin.write("\n".join(lines[at:at + n]) + "\n")
                player.stdin.flush()
                at += n
                time.sleep(0.1)
            out, err = player.communicate(timeout=60)
            vmlib.wait_for(lambda: len(reader.events) >= len(lines), what="the swipe")
        finally:
            reader.close()
        self.assertEqual((player.returncode, err), (0, ""))
        self.assertEqual(out, f"stream: {len(lines)} events played\n")
        self.assertEqual(reader.triples(), vmlib.flat(packets))
        # Written as the bursts came, eleven gaps in twelve would be
        # nothing. A player held up under load (an emulated guest beside
        # the whole suite) catches up on a few at once, as -t does after
        # short stalls: the median gap tells the two apart.
        times = report_times(reader.events)
        gaps = sorted(b - a for a, b in zip(times, times[1:]))
        self.assertGreater(gaps[len(gaps) // 2], 0.5 * GAP_US / 1e6, gaps)

    def test_a_device_described_mid_stream_is_set_up_when_it_comes(self):
        # A keyboard plugged in on the other side while the stream runs:
        # its block comes after the first events, and its events follow.
        touch = self.device(touch_device)
        keys = self.device(key_device)
        readers = [vmlib.Reader(touch.path), vmlib.Reader(keys.path)]
        try:
            player = self.player("-w")
            player.stdin.write("\n".join(block(touch.path, TOUCH, TOUCH_IDS) +
                                         test_fit.lines_of(touch.path, FINGER)) + "\n")
            player.stdin.flush()
            self.assertEqual(player.stdout.readline(), "ready\n")
            vmlib.wait_for(lambda: len(readers[0].events) >= len(vmlib.flat(FINGER)),
                           what="the finger")
            player.stdin.write("\n".join(
                block(keys.path, test_fit.KEYS, test_fit.KEYS_IDS,
                      keys=(e.KEY_A, e.KEY_B, e.KEY_POWER)) +
                test_fit.lines_of(keys.path, KEY_DOWN + KEY_UP, start_us=1001000000)) + "\n")
            out, err = player.communicate(timeout=60)
            vmlib.wait_for(lambda: len(readers[1].events) >= 4, what="the keys")
        finally:
            for reader in readers:
                reader.close()
        self.assertEqual((player.returncode, err), (0, ""))
        self.assertEqual(readers[1].triples(), vmlib.flat(KEY_DOWN + KEY_UP))

    def test_another_models_touchscreen_plays_into_the_one_here(self):
        # The stream describes a screen of another name and ids, half the
        # size, at a node this machine does not have; a file alike.
        screen = self.device(touch_device, x_max=2159, y_max=4799)
        keys = self.device(key_device)
        axes = [(e.ABS_MT_SLOT, 0, 9), (e.ABS_MT_TRACKING_ID, 0, 65535),
                (e.ABS_MT_POSITION_X, 0, 1079), (e.ABS_MT_POSITION_Y, 0, 2399)]
        gone = "/dev/input/event250"
        lines = (block(gone, "sec_touchscreen", (0x18, 0x4e8, 0x9, 1), axes,
                       props=[e.INPUT_PROP_DIRECT]) +
                 lines_of_finger(gone))
        doubled = [(t, c, v * 2 if c in (e.ABS_MT_POSITION_X, e.ABS_MT_POSITION_Y) else v)
                   for t, c, v in vmlib.flat(FINGER)]
        said = (f'"sec_touchscreen" of {gone} is not here: its events go to the touchscreen '
                f'"{TOUCH}", {screen.path}\n'
                f"{screen.path}: ABS_MT_POSITION_X 0..1079 scaled to 0..2159, "
                "ABS_MT_POSITION_Y 0..2399 scaled to 0..4799\n")
        with open(self.record, "w") as f:
            f.write("\n".join(lines) + "\n")
        for source in ("stream", "file"):
            with self.subTest(source=source):
                readers = [vmlib.Reader(screen.path), vmlib.Reader(keys.path)]
                try:
                    if source == "stream":
                        with open(self.record) as f:
                            run = subprocess.run([EVTAPE, "-p", "-"], stdin=f,
                                                 capture_output=True, text=True, timeout=60)
                        status, err = run.returncode, run.stderr
                    else:
                        status, _, err = vmlib.run(EVTAPE, "-p", self.record)
                    vmlib.wait_for(lambda: len(readers[0].events) >= len(doubled),
                                   what="the finger")
                finally:
                    for reader in readers:
                        reader.close()
                self.assertEqual((status, err), (0, said))
                self.assertEqual(readers[0].triples(), doubled)
                self.assertEqual(readers[1].events, [])

    def test_a_stop_releases_what_the_stream_held_and_twins_go(self):
        keys = self.device(key_device)
        for mode in ([], ["-u"]):
            with self.subTest(mode=mode):
                player = self.player(*mode, "-w", "-c", "3")
                player.stdin.write("\n".join(block(keys.path, test_fit.KEYS, test_fit.KEYS_IDS,
                                                   keys=(e.KEY_A, e.KEY_B, e.KEY_POWER)))
                                   + "\n\n")
                player.stdin.flush()
                self.assertEqual(player.stdout.readline(), "ready\n")
                target = keys.path
                if mode:
                    target = vmlib.wait_for(lambda: [p for p in vmlib.nodes_named(test_fit.KEYS)
                                                     if p != keys.path], what="the twin")[0]
                reader = vmlib.Reader(target)
                try:
                    player.stdin.write("\n".join(test_fit.lines_of(keys.path, KEY_DOWN)) + "\n")
                    player.stdin.flush()
                    vmlib.wait_for(lambda: len(reader.events) >= 2, what="the key down")
                    player.send_signal(signal.SIGTERM)
                    out, err = player.communicate(timeout=30)
                    vmlib.wait_for(lambda: len(reader.events) >= 4, what="the release")
                finally:
                    reader.close()
                self.assertEqual(player.returncode, -signal.SIGTERM)
                self.assertEqual(err, "-c, -d, -x and -i do not apply to a stream: it plays "
                                      "once, as it comes\n")
                self.assertEqual(reader.triples(), vmlib.flat(KEY_DOWN + KEY_UP))
                self.assertEqual(vmlib.nodes_named(test_fit.KEYS), [keys.path])

    def test_ready_once_every_described_device_is_set_up(self):
        # Two blocks: the last is whole only once a line that is not its
        # own follows, and "ready" waits for it, into the nodes and
        # through twins.
        touch = self.device(touch_device)
        keys = self.device(key_device)
        blocks = (block(touch.path, TOUCH, TOUCH_IDS) +
                  block(keys.path, test_fit.KEYS, test_fit.KEYS_IDS,
                        keys=(e.KEY_A, e.KEY_B, e.KEY_POWER)))
        for mode in ([], ["-u"]):
            with self.subTest(mode=mode):
                player = self.player(*mode, "-w")
                player.stdin.write("\n".join(blocks) + "\n")
                player.stdin.flush()
                if not mode:
                    # Both blocks read and the player waiting for more (a
                    # twin's wait would look alike): not ready yet.
                    vmlib.wait_for(lambda: pipe_queued(player.stdin) == 0 and
                                   vmlib.in_poll(player.pid), what="the blocks read")
                    self.assertEqual(select.select([player.stdout], [], [], 0)[0], [])
                player.stdin.write("\n")
                player.stdin.flush()
                self.assertEqual(player.stdout.readline(), "ready\n")
                if mode:
                    set_up = [len(vmlib.nodes_named(n)) for n in (TOUCH, test_fit.KEYS)]
                    expected = [2, 2]  # each device and its twin
                else:
                    set_up = sorted(vmlib.held(player.pid))
                    expected = sorted([touch.path, keys.path])
                out, err = player.communicate(timeout=60)
                self.assertEqual(set_up, expected)
                self.assertEqual((player.returncode, out, err),
                                 (0, "stream: 0 events played\n", ""))

    def test_a_block_split_by_a_pause_is_set_up_whole(self):
        # The transport pauses in the middle of a block, for longer than a
        # wakeup takes: the rest of the block is still its own, and the
        # twin has every axis and property it describes.
        name = vmlib.DEVICE_PREFIX + "split touch"
        axes = [(e.ABS_MT_SLOT, 0, 9), (e.ABS_MT_TRACKING_ID, 0, 65535),
                (e.ABS_MT_POSITION_X, 0, 1079), (e.ABS_MT_POSITION_Y, 0, 2399)]
        lines = block("/dev/input/event250", name, TOUCH_IDS, axes, props=[e.INPUT_PROP_DIRECT])
        cut = next(i for i, line in enumerate(lines) if "ABS (0003)" in line) + 1
        player = self.player("-u", "-w")
        player.stdin.write("\n".join(lines[:cut]) + "\n")
        player.stdin.flush()
        time.sleep(0.1)  # the transport's pause
        player.stdin.write("\n".join(lines[cut:]) + "\n\n")
        player.stdin.flush()
        self.assertEqual(player.stdout.readline(), "ready\n")
        twins = vmlib.nodes_named(name)
        described = vmlib.description(twins[0]) if twins else None
        out, err = player.communicate(timeout=60)
        self.assertEqual((player.returncode, out, err), (0, "stream: 0 events played\n", ""))
        self.assertEqual(len(twins), 1)
        self.assertEqual({code: (info[1], info[2]) for code, info in described["axes"].items()},
                         {code: (lo, hi) for code, lo, hi in axes})
        self.assertEqual(described["props"], [e.INPUT_PROP_DIRECT])

    def test_the_recorder_writes_to_a_pipe_and_ends_when_its_reader_goes(self):
        keys = self.device(key_device)
        recorder = subprocess.Popen([EVTAPE, "-u", "-"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        try:
            vmlib.wait_admitted(recorder.pid, keys.path, "the keys")
            vmlib.inject(keys, KEY_DOWN + KEY_UP)
            got = b""
            while got.count(f"{keys.path}: ".encode()) < 4:
                chunk = os.read(recorder.stdout.fileno(), 65536)
                self.assertTrue(chunk, "the recorder's output ended")
                got += chunk
        finally:
            recorder.stdout.close()
        text = got.decode()
        # Its devices described first, then the lines, as a file of -u.
        self.assertLess(text.index(f"add device"), text.index(f"{keys.path}: 0001"))
        self.assertIn(f'  name:     "{test_fit.KEYS}"', text)
        self.assertEqual([ev[3:] for ev in vmlib.parse(
            [l for l in text.splitlines() if l.startswith("[")]) if ev[2] == keys.path],
            vmlib.flat(KEY_DOWN + KEY_UP))
        # Its reader gone, the next event ends it, without a word.
        vmlib.inject(keys, KEY_DOWN)
        recorder.wait(timeout=30)
        self.assertEqual(recorder.returncode, 0)
        self.assertNotIn(b"could not write", recorder.stderr.read())


def lines_of_finger(path):
    return test_fit.lines_of(path, FINGER)


def pipe_queued(f):
    """The bytes written into a pipe and not yet read from it."""
    return struct.unpack("i", fcntl.ioctl(f.fileno(), termios.FIONREAD, bytes(4)))[0]

"""Recording only the devices named (evtape -e), run by test_e2e.py inside
the guest: by kind, name and node, and a device that appears meanwhile."""

import os
import signal
import subprocess

import vmlib

EVTAPE = None  # set by test_e2e.py


def messages(err):
    """The recorder's messages but the one of the test's own folder."""
    return "".join(line for line in err.splitlines(True) if "/dev/input/by-test" not in line)


class ChoiceTest(vmlib.DeviceTest):
    def recorded(self, args, inject):
        """Records with `args` while `inject()` runs; the events per node."""
        with open(self.record + ".err", "w") as err:
            proc = subprocess.Popen([EVTAPE, *args, self.record], stdout=subprocess.PIPE,
                                    stderr=err)
        try:
            vmlib.wait_for(lambda: proc.poll() is not None or vmlib.in_poll(proc.pid),
                           what="the recorder to wait for input")
            want = inject(proc)
            vmlib.wait_for(lambda: len(self.lines()) >= want, what=f"{want} recorded lines")
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=30)
        by_node = {}
        for _, _, path, t, c, v in vmlib.parse(self.lines()):
            by_node.setdefault(path, []).append((t, c, v))
        with open(self.record + ".err") as f:
            return by_node, f.read()

    def lines(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_by_kind_name_and_node_and_a_device_that_comes(self):
        touch = self.device(vmlib.touchscreen, "choice touch")
        keys = self.device(vmlib.keyboard, "choice keys")
        gesture, press = vmlib.touch_gesture(), vmlib.key_press()

        def both(kept):
            def inject(proc):
                vmlib.inject(touch, gesture, gap_s=0.005)
                vmlib.inject(keys, press)
                return sum(len(vmlib.flat(p)) for p in kept.values())
            return inject

        cases = [
            (["-e", "keys"], {vmlib.node(keys): press}),
            (["-e", vmlib.DEVICE_PREFIX + "choice touch"], {vmlib.node(touch): gesture}),
            (["-e", os.path.basename(vmlib.node(keys)), "-e", vmlib.node(touch)],
             {vmlib.node(keys): press, vmlib.node(touch): gesture}),
        ]
        for args, kept in cases:
            with self.subTest(args):
                # Lines of the others would come before the last kept ones.
                got, err = self.recorded(args, both(kept))
                self.assertEqual(got, {n: vmlib.flat(p) for n, p in kept.items()})
                self.assertEqual(messages(err), "")

        # One that appears while it records is taken or left by the same rule.
        def late(proc):
            # The watch takes them in order: once the keys are open, the
            # touchscreen was seen and left.
            late_touch = self.device(vmlib.touchscreen, "choice late touch")
            late_keys = self.device(vmlib.keyboard, "choice late keys")
            vmlib.wait_admitted(proc.pid, vmlib.node(late_keys), "the new keys to be opened")
            self.assertNotIn(vmlib.node(late_touch), vmlib.held(proc.pid))
            vmlib.inject(late_touch, gesture)
            vmlib.inject(late_keys, press)
            self.late = vmlib.node(late_keys)
            return len(vmlib.flat(press))

        got, err = self.recorded(["-e", "keys", "-e", "nothing here"], late)
        self.assertEqual(got, {self.late: vmlib.flat(press)})
        self.assertEqual(messages(err),
                         "-e nothing here: no such device yet; recorded if it comes\n")

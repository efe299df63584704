"""The guest side of scripts/demo."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import vmlib  # noqa: E402

evtape = os.path.abspath(sys.argv[1])
touch = vmlib.touchscreen("demo touchscreen")
keys = vmlib.keyboard("demo keyboard")
print(f"virtual devices: touchscreen {vmlib.node(touch)}, keyboard {vmlib.node(keys)}\n")

print("$ evtape /tmp/gesture.txt    (a swipe and a power key press, then Ctrl-C)")
rec = vmlib.Recorder(evtape, "/tmp/gesture.txt")
gesture = vmlib.touch_gesture(steps=30)
vmlib.inject(touch, gesture, gap_s=0.016)
vmlib.inject(keys, vmlib.key_press(), gap_s=0.1)
total = len(vmlib.flat(gesture)) + len(vmlib.flat(vmlib.key_press()))
rec.wait_lines(total)
_, _, err = rec.stop()
sys.stdout.write(err)
lines = open("/tmp/gesture.txt").read().splitlines()
print("\n".join(lines[:12] + [f"... ({len(lines)} lines)"] + lines[-6:]) + "\n")

print("$ evtape -p -c 2 -d 0.5 /tmp/gesture.txt    (while evtape /tmp/replayed.txt records)")
rec = vmlib.Recorder(evtape, "/tmp/replayed.txt")
play = subprocess.run([evtape, "-p", "-c", "2", "-d", "0.5", "/tmp/gesture.txt"],
                      capture_output=True, text=True)
sys.stdout.write(play.stderr + play.stdout)
rec.wait_lines(2 * total)
rec.stop()
lines = open("/tmp/replayed.txt").read().splitlines()
print(f"\n$ wc -l /tmp/replayed.txt\n{len(lines)} /tmp/replayed.txt")
touch.close()
keys.close()
# The host draws the picture of both.
for name in ("gesture.txt", "replayed.txt"):
    shutil.copy(os.path.join("/tmp", name), os.environ["EVTAPE_VM_OUT"])

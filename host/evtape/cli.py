"""The command lines, evtape-adb and evtape-plot: argparse over the API
(api.py) and the picture (plot.py), the tables printed from what they
return, and the exit statuses."""

import argparse
import os
import re
import sys

from . import api, plot
from .adb import phone_column
from .beside import file_write_whole
from .failure import PROG, Failure, command_output, say
from .interrupts import stops_interrupt, stops_interrupt_once
from .limits import descriptors_raise
from .phone import binaries_default, command_devices, version_line
from .play import play_options
from .record import record_check
from .recording import read


ABOUT_ADB = """evtape-adb: evtape on one phone or many, from the laptop, through adb.

    evtape-adb [-s PHONE]... [--all] [--adb PATH] [--binaries DIR] [-H HOST[:PORT]]...
               [-P PORT] COMMAND ...
      devices
      record [--for SECONDS | --detach] [--device NAME|NODE|KIND]... [--no-checkpoints]
             [--screen frames|screencap] FILE
      stop [FILE]
      play [-t] [-u] [-x FACTOR] [-c COUNT] [-d MIN[,MAX]] [-i DEVICE]
           [--no-wait | --wait-max SECONDS] [--screen frames|screencap] FILE
      mirror [--to PHONE]... [--for SECONDS] [--record FILE] [-u] [--delay MS]

It pushes the evtape binary for each phone's ABI to /data/local/tmp (when the
phone's copy differs), chooses the replay mode that the phone's release
allows, stops remote recorders and players itself (a Ctrl-C in adb shell
does not always reach them), and starts the replays of many phones together
(evtape -w). Everything that reaches a phone's shell is quoted for sh; the
files on the phone have the tool's own names, never the user's.

Several adb servers (-H a,b:5038) make one farm: a phone is named by its
serial where no other server lists it, else as HOST:PORT/SERIAL; -s takes
either. A server that is down is said; every command but devices then
stops before it touches a phone.
"""


def parser():
    p = argparse.ArgumentParser(prog=PROG, description=ABOUT_ADB.split("\n\n")[0],
                                epilog=ABOUT_ADB.split("\n\n")[-1])
    p.add_argument("-s", dest="serials", action="append", default=[], metavar="PHONE",
                   help="a phone, SERIAL or HOST:PORT/SERIAL (repeatable, or a comma list); "
                        "default $ANDROID_SERIAL, else the only one attached")
    p.add_argument("--all", action="store_true",
                   help="every phone the adb servers list as ready")
    p.add_argument("--adb", default="adb", help="the adb client (default: adb on PATH)")
    p.add_argument("--binaries", help="where evtape-<abi> are (default: dist/ of this "
                                      "checkout, else the ones installed with it)")
    p.add_argument("-H", dest="host", action="append", metavar="HOST[:PORT]",
                   help="an adb server (repeatable, or a comma list); default "
                        "$ANDROID_ADB_SERVER_ADDRESS, else adb's own local server")
    p.add_argument("-P", dest="port", help="the port of the servers of -H that name none "
                                           "(default $ANDROID_ADB_SERVER_PORT, else 5037)")
    p.add_argument("--version", action="store_true",
                   help="this version and that of the phone binaries it carries")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.add_parser("devices", help="each phone: model, release, ABI, the replay mode it allows")
    rec = sub.add_parser("record", help="record on one phone into FILE")
    rec.add_argument("--for", dest="seconds", type=float, metavar="SECONDS",
                     help="stop after SECONDS (default: Ctrl-C)")
    rec.add_argument("--detach", action="store_true",
                     help="start the recording and return: it runs without the laptop "
                          "until `stop`")
    rec.add_argument("--device", dest="devices", action="append", default=[],
                     metavar="NAME|NODE|KIND",
                     help="record only this device (repeatable): a node (/dev/input/event2 or "
                          "event2), its name, or a kind: touchscreen, touchpad, mouse, keys, "
                          "switch, sensor, other; the phone leaves the others out")
    rec.add_argument("--no-checkpoints", action="store_true",
                     help="note no checkpoints (the screen before each gesture, for a "
                          "replay to wait for)")
    rec.add_argument("--screen", choices=("frames", "screencap"),
                     help="where the checkpoints' screen comes from: frames (screenrecord's, "
                          "the default; screencap where they fail) or screencap")
    rec.add_argument("file", metavar="FILE")
    stop = sub.add_parser("stop", help="end the phone's recording and fetch it into FILE")
    stop.add_argument("file", metavar="FILE", nargs="?",
                      help="default: the FILE the recording was started for")
    play = sub.add_parser("play", help="replay FILE on every chosen phone at once")
    play.add_argument("-t", action="store_true", help="on the recorded timeline")
    play.add_argument("-u", action="store_true", help="through twins on every phone")
    play.add_argument("-x", metavar="FACTOR", help="speed factor")
    play.add_argument("-c", metavar="COUNT", help="passes (default 1)")
    play.add_argument("-d", metavar="MIN[,MAX]", help="pause after each pass, seconds")
    play.add_argument("-i", metavar="DEVICE", help="the device of a file without device column")
    play.add_argument("--no-wait", action="store_true",
                      help="play blind: no wait at the file's checkpoints for the recorded "
                           "screen")
    play.add_argument("--wait-max", metavar="SECONDS",
                      help="the longest wait at one checkpoint (default 20)")
    play.add_argument("--screen", choices=("frames", "screencap"),
                      help="where the screen waited for comes from: frames (screenrecord's, "
                           "the default; screencap where they fail) or screencap")
    play.add_argument("file", metavar="FILE")
    mirror = sub.add_parser("mirror", help="the phone of -s live on the others: each event "
                                           "it gets played on them as it comes")
    mirror.add_argument("--to", action="append", default=[], metavar="PHONE",
                        help="a phone to follow the source (repeatable, or a comma list); "
                             "default: every other phone the servers list as ready")
    mirror.add_argument("--for", dest="seconds", type=float, metavar="SECONDS",
                        help="end after SECONDS (default: Ctrl-C)")
    mirror.add_argument("--record", metavar="FILE", help="keep the stream in FILE, a record "
                                                         "file as record writes it")
    mirror.add_argument("-u", action="store_true", help="through twins on every target")
    mirror.add_argument("--delay", type=float, default=10.0, metavar="MS",
                        help="each event played this long after its recorded time "
                             "(default 10)")
    return p


def main(argv=None):
    """evtape-adb: what the package logs printed as the command's lines,
    its stops counted by handlers of its own."""
    with command_output():
        return adb_main(argv)


def adb_main(argv):
    # A path is bytes, not always UTF-8: said as given.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    p = parser()
    args = p.parse_args(argv)
    if args.version:
        print(version_line(PROG, args.binaries or binaries_default()))
        return 0
    if not args.command:
        p.error("a COMMAND is required")
    serials = [s for group in args.serials for s in group.split(",") if s]
    # A kill or a closed terminal stops the tool as a Ctrl-C does, not
    # where it stands: what runs on a phone or in an adb is stopped too.
    stops_interrupt()
    descriptors_raise()
    adb = None
    try:
        adb = api.client(args.adb, args.host, args.port)
        adb.handlers = True  # the command's stops counted, as the calls go
        binaries = args.binaries or binaries_default()
        if args.command == "play":
            # The file and the numbers first: nothing is touched on any
            # phone for a bad one.
            play_options(args.file, speed=args.x, count=args.c, pause=args.d,
                         no_wait=args.no_wait, wait_max=args.wait_max, screen=args.screen)
        if args.command == "devices":
            return command_devices(adb, serials, args.all)
        if args.command == "mirror":
            return mirror_table(adb, serials, binaries, args)
        if args.command == "record":
            record_check(args.file, args.seconds, args.detach)
        chosen = api.phones(serials, args.all, adb=adb, binaries=binaries)
        if args.command in ("record", "stop") and len(chosen) != 1:
            raise Failure(f"{args.command} works on one phone: choose it with -s")
        # record and stop say the recording's summary themselves.
        if args.command == "record" and args.detach:
            api.phone_record_detached(chosen[0], args.file, devices=args.devices,
                                      checkpoints=not args.no_checkpoints, screen=args.screen)
        elif args.command == "record":
            api.phone_record(chosen[0], args.file, args.seconds, devices=args.devices,
                             checkpoints=not args.no_checkpoints, screen=args.screen)
        elif args.command == "stop":
            api.phone_stop(chosen[0], args.file)
        else:
            return play_table(chosen, args)
        return 0
    except Failure as err:
        say(str(err))
        return 1
    except KeyboardInterrupt:
        # A Ctrl-C before anything runs on a phone: nothing to stop there.
        return 130
    finally:
        if adb:
            adb.end()


def play_table(chosen, args):
    """play's table, and its exit status: 0 when every phone played every
    pass, 130 when stopped, else 1."""
    rows = api.phones_play(chosen, args.file, timeline=args.t, twins=args.u, speed=args.x,
                           count=args.c, pause=args.d, device=args.i, wait=not args.no_wait,
                           wait_max=args.wait_max, screen=args.screen)
    column = phone_column(chosen[0].adb, [r.phone.where for r in rows])
    print(f"{column('phone')} {'mode':7s} {'passes':>7s} {'messages':>9s}  status")
    for r in rows:
        asked = "-" if r.asked is None else str(r.asked)
        print(f"{column(r.phone.where)} {r.mode:7s} {f'{r.passes}/{asked}':>7s} "
              f"{r.messages:9d}  {r.status}")
    if all(r.ok for r in rows):
        return 0
    return 130 if rows and rows[0].stopped else 1


def mirror_table(adb, serials, binaries, args):
    """mirror's table and the stream's summary, and its exit status: 0 when
    it mirrored as asked."""
    targets = [s for group in args.to for s in group.split(",") if s]
    mirrored = api.mirror_named(adb, serials, targets, binaries, seconds=args.seconds,
                                record=args.record, twins=args.u, delay_ms=args.delay)
    column = phone_column(adb, [t.phone.where for t in mirrored.rows])
    print(f"{column('target')} {'mode':7s} {'events':>7s} {'messages':>9s}  status")
    for t in mirrored.rows:
        print(f"{column(t.phone.where)} {t.mode:7s} {t.events:7d} {t.messages:9d}  {t.status}")
    if mirrored.recorded:
        r = mirrored.recorded
        print(f"{r.path}: {r.events} events of {r.devices} devices in {r.seconds:.1f} s")
    return 0 if mirrored.ok else 1


class ShowVersion(argparse.Action):
    """--version: this evtape's version, and that of the phone binaries
    installed with it."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, help=self.__doc__.split(":")[1].strip())

    def __call__(self, parser, namespace, values, option_string=None):
        print(version_line("evtape-plot", binaries_default()))
        parser.exit()


def plot_main(argv=None):
    parser = argparse.ArgumentParser(prog="evtape-plot",
                                     description=plot.__doc__.split("\n\n")[0])
    parser.add_argument("--version", action=ShowVersion)
    parser.add_argument("record")
    parser.add_argument("replayed", nargs="?")
    parser.add_argument("-o", "--output", help="OUT.png or OUT.svg (default RECORD.png)")
    parser.add_argument("--size", default="1200x900", help="WIDTHxHEIGHT in pixels")
    parser.add_argument("-i", "--device", help="the device of lines without a device column")
    args = parser.parse_args(argv)
    # Names are said as given, bytes that are no UTF-8 too.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    # A kill or a hang-up stops it as a Ctrl-C does, with no part of a
    # picture left. A stop is noted: one that lands in matplotlib's import
    # comes out of it as another error (numpy's ImportError).
    stops = stops_interrupt_once()
    placed = []  # OUT, once the picture is in its place
    try:
        return plot_written(args, placed)
    except BaseException as err:
        if placed and (stops or isinstance(err, KeyboardInterrupt)):
            # Stopped while it said so (an output that blocks): it is there.
            print(f"evtape-plot: stopped; wrote {placed[0]}", file=sys.stderr)
        elif stops or isinstance(err, KeyboardInterrupt):
            print("evtape-plot: stopped; no picture written", file=sys.stderr)
        elif isinstance(err, BrokenPipeError):
            # Its reader went (`| head`): nothing more to say, as evtape-edit;
            # what is left in the buffer goes nowhere at exit.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        elif isinstance(err, ImportError):
            why = [line for line in str(err).splitlines() if line.strip()] or [repr(err)]
            print(f"evtape-plot: the picture needs matplotlib (python3-matplotlib): {why[-1]}",
                  file=sys.stderr)
        else:
            raise
        return 1


def plot_written(args, placed):
    """Draws the picture the command line asks for: its exit status; OUT
    goes into `placed` once the picture is there."""
    out = args.output or os.path.splitext(args.record)[0] + ".png"
    if not out.lower().endswith((".png", ".svg")):
        print(f"evtape-plot: {out}: the picture is a .png or .svg file", file=sys.stderr)
        return 1
    size = re.fullmatch(r"(\d+)x(\d+)", args.size)
    if not size or not (100 <= int(size.group(1)) <= 10000 and 100 <= int(size.group(2)) <= 10000):
        print(f"evtape-plot: --size {args.size}: WIDTHxHEIGHT, 100 to 10000 pixels each",
              file=sys.stderr)
        return 1
    files = []
    for path in filter(None, (args.record, args.replayed)):
        try:
            files.append(read(path, args.device))
        except Failure as err:
            print(f"evtape-plot: {err}", file=sys.stderr)
            return 1
    if not files[0].events:
        print(f"evtape-plot: {args.record} holds no event", file=sys.stderr)
        return 1
    # Drawn into a file beside OUT and renamed into place once whole: a
    # picture that cannot be written says so in one line and leaves no part.
    try:
        file_write_whole(out, lambda f: plot.plot(
            files[0], files[1] if len(files) > 1 else None, f,
            (int(size.group(1)), int(size.group(2))), os.path.splitext(out)[1][1:]))
    except Failure as err:
        print(f"evtape-plot: {err}", file=sys.stderr)
        return 1
    placed.append(out)
    print(f"evtape-plot: wrote {out}")
    return 0

"""What a test suite calls: the phones adb lists, chosen as -s and --all
choose them, their facts and replay mode; record (for a time, until
stopped, detached, or around a block of code), stop and fetch; play on one
phone or many; mirror one phone to others. Each does what its command of
evtape-adb does, the same checks first and the same messages said as it
logs as it goes (the logger "evtape"; nothing is printed); the command
line is its caller. A fault raises Failure, whose text is the line the
command prints and whose `kind` and `phone` say what and where.

    import evtape
    with evtape.Farm() as farm:
        phone, = farm.phones(["emulator-5554"])
        with phone.recording("tap.txt") as tap:
            ...                   # drive the phone
        print(tap.events)
        row = phone.play("tap.txt", count=2)   # many: farm.play()
        row.check()               # a Failure unless every pass played

A stop is a threading.Event: set, it ends what runs as a Ctrl-C would,
from any thread. No signal handler is installed: a KeyboardInterrupt (or
any exception) raised while a call waits stops what it started on the
phones as a stop does, then goes on up.
"""

import contextlib
import dataclasses
import os
import threading
from typing import Any, Iterator, List, Optional, Sequence, Tuple, Union

from .adb import Adb, phones_chosen, phones_listed
from .adb import Phone as AdbPhone
from .failure import Failure
from .mirror import command_mirror, mirror_check
from .phone import binaries_default, phone_line, phone_probe, replay_mode
from .play import command_play, play_options
from .record import command_record, command_stop, record_check, record_summary

Number = Union[int, float, str]


@dataclasses.dataclass(frozen=True)
class Facts:
    """What a phone is and may do, as `devices` shows it (`line`)."""
    name: str      # as the commands name it (see Phone)
    model: str
    release: str   # Android's release, "14"
    api: str       # its API level, "34"
    abi: str
    mode: str      # the replay mode it allows: "direct", "twins" or "none"
    why: str       # why "none", else ""
    recording: Optional[str]  # "running" or "unfetched" since `recording_since`
    recording_since: Optional[str]
    line: str
    props: dict    # everything its probe said: properties and probes


@dataclasses.dataclass
class Recorded:
    """A recording fetched into `path`, as the command sums it up."""
    path: str
    events: int = 0
    devices: int = 0
    seconds: float = 0.0


@dataclasses.dataclass(frozen=True)
class PlayRow:
    """One phone's row of play's table; `ok` when it played every pass
    asked (`asked` None: passes without end)."""
    phone: "Phone"
    mode: str
    passes: int
    asked: Optional[int]
    messages: int
    status: str
    ok: bool
    stopped: bool  # the play was stopped (`stop`, a Ctrl-C) before its end
    checkpoint: Optional[int] = None  # the one whose wait timed out
    pictures: Tuple[str, ...] = ()  # of that checkpoint: as recorded, as it was
    fault: str = ""  # the kind of the Failure that ended its set-up ("failed")

    def check(self) -> None:
        """A Failure unless the row is `ok`: its kind "checkpoint timeout"
        (with the number and the pictures), "stopped", "phone gone", the
        set-up's fault ("no binary", ...) or "play failed"."""
        if self.ok:
            return
        kind = ("checkpoint timeout" if self.checkpoint else "stopped" if self.stopped else
                "phone gone" if self.status == "disconnected" else self.fault or "play failed")
        raise Failure(f"{self.phone.name}: {self.status} ({self.passes} of "
                      f"{'-' if self.asked is None else self.asked} passes)", kind,
                      self.phone.name, checkpoint=self.checkpoint,
                      pictures=self.pictures or None)


@dataclasses.dataclass(frozen=True)
class MirrorRow:
    """One target's row of mirror's table: the events it played."""
    phone: "Phone"
    mode: str
    events: int
    messages: int
    status: str
    ok: bool


@dataclasses.dataclass(frozen=True)
class Mirrored:
    """A mirror's rows, the stream kept (None when none was asked or none
    came), how it ended ("stopped", "time", "gone": the source went away,
    "no target" left, "no source": its recorder did not start, "write
    failed": the kept file did not take the stream), and `ok` when that is
    as asked (stopped or the time, every target following)."""
    rows: List[MirrorRow]
    recorded: Optional[Recorded]
    ended: str
    ok: bool


@dataclasses.dataclass(frozen=True)
class Phone:
    """A phone of an adb server: `name` as the commands name it (its serial,
    or SERVER/SERIAL where several servers list that serial), its `serial`
    and its `server` (HOST:PORT); how adb reaches it and the folder of the
    phone binaries (evtape-<abi>) pushed to it. phones() makes them. Its
    methods are the functions of this module for one phone."""
    name: str
    serial: str
    server: str
    adb: Adb = dataclasses.field(repr=False, compare=False)
    binaries: str = dataclasses.field(repr=False, compare=False)
    where: AdbPhone = dataclasses.field(repr=False)  # the adb client's record of it
    farm: Optional["Farm"] = dataclasses.field(default=None, repr=False, compare=False)

    def facts(self) -> Facts:
        """As phone_facts(), of this phone."""
        return phone_facts(self)

    def record(self, path: str, seconds: Optional[float] = None, *,
               devices: Sequence[str] = (), checkpoints: bool = True,
               stop: Optional[threading.Event] = None, screen: Optional[str] = None) -> Recorded:
        """As phone_record(), on this phone."""
        return phone_record(self, path, seconds, devices=devices, checkpoints=checkpoints,
                            stop=stop, screen=screen)

    def record_detached(self, path: str, *, devices: Sequence[str] = (),
                        checkpoints: bool = True, screen: Optional[str] = None) -> None:
        """As phone_record_detached(), on this phone."""
        phone_record_detached(self, path, devices=devices, checkpoints=checkpoints,
                              screen=screen)

    def stop(self, path: Optional[str] = None, *,
             stop: Optional[threading.Event] = None) -> Recorded:
        """As phone_stop(), on this phone."""
        return phone_stop(self, path, stop=stop)

    def recording(self, path: str, *, devices: Sequence[str] = ()
                  ) -> "contextlib.AbstractContextManager[Recorded]":
        """As phone_recording(), on this phone: `with phone.recording("x.txt"): ...`"""
        return phone_recording(self, path, devices=devices)

    def play(self, path: str, **how: Any) -> PlayRow:
        """As phones_play() on this phone alone, with the same keywords: its row."""
        return phones_play([self], path, **how)[0]

    def mirror(self, targets: Optional[Sequence["Phone"]] = None, **how: Any) -> Mirrored:
        """As phone_mirror() from this phone, with the same keywords."""
        return phone_mirror(self, targets, **how)


Hosts = Union[None, str, Sequence[str]]


def client(adb: Union[str, Adb] = "adb", host: Hosts = None,
           port: Optional[Union[int, str]] = None) -> Adb:
    """The adb client to run (a path, or the name of one on PATH) and the
    servers it speaks to, as -H (one HOST[:PORT], a comma list, or a list of
    them) and -P name them; an Adb is taken as it is."""
    return adb if isinstance(adb, Adb) else Adb(adb, host, port)


_SHARED: List[Adb] = []  # the module-level calls' clients, one for each client and servers


def _shared(adb: Union[str, Adb], host: Hosts, port: Optional[Union[int, str]]) -> Adb:
    # The phones of two module-level phones() calls of one client go into
    # one call: they share its Adb (which holds nothing between calls).
    if isinstance(adb, Adb):
        return adb
    made = Adb(adb, host, port)
    for known in _SHARED:
        if (known.base, known.servers, known.port) == (made.base, made.servers, made.port):
            return known
    _SHARED.append(made)
    return made


def listed(adb: Union[str, Adb] = "adb", host: Hosts = None,
           port: Optional[Union[int, str]] = None) -> List[Tuple[str, str]]:
    """(name, state) of every phone the adb servers list."""
    return [(p.name, state) for p, state in phones_listed(_shared(adb, host, port))]


def _phone(adb: Adb, where: AdbPhone, binaries: Optional[str]) -> Phone:
    return Phone(where.name, where.serial, str(where.server), adb,
                 binaries or binaries_default(), where)


def phones(serials: Sequence[str] = (), every: bool = False, *,
           adb: Union[str, Adb] = "adb", host: Hosts = None,
           port: Optional[Union[int, str]] = None,
           binaries: Optional[str] = None) -> List[Phone]:
    """The phones chosen as -s and --all choose them: `serials` (SERIAL or
    SERVER/SERIAL), else with `every` all that are ready, else
    $ANDROID_SERIAL or the only one attached; each must be ready.
    `binaries`: default, those this evtape carries."""
    client_ = _shared(adb, host, port)
    return [_phone(client_, p, binaries) for p in phones_chosen(client_, list(serials), every)]


class Farm:
    """The adb client, the servers it speaks to (as -H and -P name them)
    and the phone binaries: what its calls start, it owns. Its phones, of
    every server and every phones() call, go together into one call;
    close() (or the end of a `with`) ends whatever of it still runs, and
    no call starts on it after. `timed_out`: the rows of its plays whose
    checkpoint timed out, with their pictures."""

    def __init__(self, adb: str = "adb", host: Hosts = None,
                 port: Optional[Union[int, str]] = None,
                 binaries: Optional[str] = None) -> None:
        self.adb = client(adb, host, port)
        self.binaries = binaries or binaries_default()
        self.timed_out: List[PlayRow] = []

    def listed(self) -> List[Tuple[str, str]]:
        """As listed(): (name, state) of every phone its servers list."""
        return listed(self.adb)

    def phones(self, serials: Sequence[str] = (), every: bool = False) -> List[Phone]:
        """As phones(): the phones chosen, each ready."""
        return [dataclasses.replace(p, farm=self)
                for p in phones(serials, every, adb=self.adb, binaries=self.binaries)]

    def play(self, phones_: Sequence[Phone], path: str, **how: Any) -> List[PlayRow]:
        """As phones_play(), with the same keywords."""
        return phones_play(phones_, path, **how)

    def close(self) -> None:
        """Stops what runs of its calls (those of other threads) as their
        `stop` would, and waits for them (bounded); no call starts on it
        after."""
        self.adb.close()

    def __enter__(self) -> "Farm":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def phone_facts(phone: Phone) -> Facts:
    """The phone probed: its facts and the replay mode it allows."""
    probe = phone_probe(phone.adb, phone.where)
    mode, why = replay_mode(probe)
    state = None
    if "record_alive" in probe:
        state = "running" if probe["record_alive"] == "1" else "unfetched"
    return Facts(phone.name, probe.get("ro.product.model", "?"),
                 probe.get("ro.build.version.release", "?"),
                 probe.get("ro.build.version.sdk", "?"), probe.get("ro.product.cpu.abi", "?"),
                 mode, why, state, probe.get("record_started") if state else None,
                 phone_line(probe, len(phone.adb.servers) > 1), probe)


def _recorded(path: str) -> Recorded:
    return Recorded(path, *record_summary(path))


@contextlib.contextmanager
def _summed(path: Optional[str]) -> Iterator[None]:
    # A Failure after a fetch carries its summary as a Recorded.
    try:
        yield
    except Failure as err:
        if isinstance(err.recorded, tuple):
            err.recorded = Recorded(path or "", *err.recorded)
        raise


def phone_record(phone: Phone, path: str, seconds: Optional[float] = None, *,
                 devices: Sequence[str] = (), checkpoints: bool = True,
                 stop: Optional[threading.Event] = None,
                 screen: Optional[str] = None) -> Recorded:
    """Records on the phone for `seconds` (None: until `stop` is set, or a
    Ctrl-C) and fetches the recording into `path`; `devices` as record's
    --device names them (default: every device); without `checkpoints` as
    --no-checkpoints; `screen` as --screen."""
    with _checked():
        record_check(path, seconds, screen=screen)
    with _summed(path):
        summary = command_record(phone.adb, phone.where, phone.binaries, path, seconds,
                                 checkpoints=checkpoints, devices=list(devices), stop=stop,
                                 screen=screen)
    return Recorded(path, *summary)


def phone_record_detached(phone: Phone, path: str, *, devices: Sequence[str] = (),
                          checkpoints: bool = True, screen: Optional[str] = None) -> None:
    """Starts a recording that runs on the phone without the laptop, until
    phone_stop() fetches it (into `path` by default)."""
    with _checked():
        record_check(path, detach=True, screen=screen)
    command_record(phone.adb, phone.where, phone.binaries, path, None, detach=True,
                   checkpoints=checkpoints, devices=list(devices), screen=screen)


def phone_stop(phone: Phone, path: Optional[str] = None, *,
               stop: Optional[threading.Event] = None) -> Recorded:
    """Ends the phone's recording and fetches it into `path` (default: the
    file it was started for). `stop`: stop waiting for a recorder that does
    not end, as a Ctrl-C would."""
    with _summed(path):
        fetched, summary = command_stop(phone.adb, phone.where, path, stop=stop)
    return Recorded(fetched, *summary)


@contextlib.contextmanager
def phone_recording(phone: Phone, path: str, *,
                    devices: Sequence[str] = ()) -> Iterator[Recorded]:
    """A recording on the phone around a block of code, fetched into `path`
    when the block ends (also by an exception); what it yields holds the
    summary then. The file is the one `path` names at the start: a block
    that changes the working directory does not move it."""
    where = os.path.abspath(path)
    phone_record_detached(phone, path, devices=devices)
    done = Recorded(path)
    try:
        yield done
    finally:
        fetched = phone_stop(phone, where)
        done.events, done.devices, done.seconds = fetched.events, fetched.devices, fetched.seconds


def _one_client(phones_: Sequence[Phone], named: bool = False) -> Adb:
    # A play reaches each phone on its own server; a mirror names its
    # phones among those of one client's servers.
    if not phones_:
        raise Failure("no phone chosen", "bad input")
    if any(p.adb.closed for p in phones_):
        raise Failure("this farm is closed", "closed")
    if any(p.adb.base != phones_[0].adb.base for p in phones_):
        raise Failure("the phones of one call are reached by one adb client", "bad input")
    if named and any((p.adb.servers, p.adb.port) != (phones_[0].adb.servers, phones_[0].adb.port)
                     for p in phones_):
        raise Failure("the phones of a mirror come from one Farm (or the same servers)",
                      "bad input")
    return phones_[0].adb


@contextlib.contextmanager
def _checked() -> Iterator[None]:
    # What the checks before any phone is touched refuse.
    try:
        yield
    except Failure as err:
        err.kind = err.kind or "bad input"
        raise


def phones_play(phones_: Sequence[Phone], path: str, *, timeline: bool = False,
                twins: bool = False, speed: Optional[Number] = None,
                count: Optional[Number] = None,
                pause: Optional[Union[Number, Tuple[Number, Number]]] = None,
                device: Optional[str] = None, wait: bool = True,
                wait_max: Optional[Number] = None,
                stop: Optional[threading.Event] = None,
                screen: Optional[str] = None) -> List[PlayRow]:
    """Plays the record file on every phone at once, as play -t (timeline),
    -u (twins), -x (speed), -c (count, a negative one: without end), -d
    (pause after each pass, seconds, or a (least, most) pair to draw from),
    -i (device, of a file without device column), --no-wait (not `wait`)
    and --wait-max (at checkpoints) and --screen do; until the last pass,
    `stop` or a Ctrl-C. A row per phone, as the table shows it."""
    if isinstance(pause, tuple):
        pause = ",".join(str(p) for p in pause)
    with _checked():
        options, asked = play_options(path, timeline, twins, speed, count, pause, device,
                                      not wait, wait_max, screen)
    adb = _one_client(phones_)
    players, stopped = command_play(adb, [p.where for p in phones_], phones_[0].binaries, path,
                                    options, asked, stop=stop)
    endless = asked < 0
    rows = [PlayRow(phone, p.mode, p.passes, None if endless else asked, p.messages,
                    p.status, p.status == "done" and (endless or p.passes == asked), stopped,
                    p.timed_out if p.status.startswith("checkpoint ") else None, p.pictures,
                    p.fault)
            for phone, p in zip(phones_, players)]
    for row in rows:
        if row.phone.farm and row.checkpoint:
            row.phone.farm.timed_out.append(row)
    return rows


def phone_mirror(source: Phone, targets: Optional[Sequence[Phone]] = None, *,
                 seconds: Optional[float] = None, record: Optional[str] = None,
                 twins: bool = False, delay_ms: float = 10.0,
                 stop: Optional[threading.Event] = None) -> Mirrored:
    """Plays every event the source gets on the targets as it comes (default:
    every other phone ready), for `seconds` (None: until `stop`, a Ctrl-C
    or the source's end), through twins if asked, each event `delay_ms`
    after its recorded time; the stream kept in the file `record` if
    given."""
    _one_client([source] + list(targets or []), named=True)
    return mirror_named(source.adb, [source.name], [t.name for t in targets or []],
                        source.binaries, seconds=seconds, record=record, twins=twins,
                        delay_ms=delay_ms, stop=stop)


def mirror_named(adb: Adb, sources: Sequence[str], targets: Sequence[str], binaries: str, *,
                 seconds: Optional[float] = None, record: Optional[str] = None,
                 twins: bool = False, delay_ms: float = 10.0,
                 stop: Optional[threading.Event] = None) -> Mirrored:
    """phone_mirror() of phones by their names, as mirror's -s (one) and
    --to (default: every other phone ready) name them."""
    with _checked():
        source, chosen = mirror_check(adb, list(sources), list(targets), seconds, record,
                                      delay_ms)
    rows, wrote, ended, ok = command_mirror(adb, source, chosen, binaries, seconds, record,
                                            twins, delay_ms, stop=stop)
    return Mirrored([MirrorRow(_phone(adb, t.serial, binaries), t.mode, t.played, t.messages,
                               t.status, t.status == "done") for t in rows],
                    _recorded(record) if wrote and record else None, ended, ok)

"""evtape's pytest plugin, found through the pytest11 entry point once the
package is installed (else `-p evtape.pytest_plugin`): options that name
the phones, a farm and its phones as session fixtures (closed at the
session's end), tests that need a phone skipped where none is attached,
and the pictures of a checkpoint that timed out in a failed test attached
to its report.

    def test_unlock(evtape_farm, evtape_phones):
        for row in evtape_farm.play(evtape_phones, "unlock.txt"):
            row.check()
"""

from typing import Any, Generator, Iterator, List

import pytest

from .api import Farm, Phone
from .failure import Failure

FARM = pytest.StashKey[Farm]()
TIMED_OUT = pytest.StashKey[int]()
# Where nothing names a phone, these mean there is none to test on.
NONE_THERE = ("no adb", "no phone")


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("evtape", "evtape: the phones the tests drive")
    group.addoption("--evtape-serial", action="append", default=[], metavar="PHONE",
                    help="a phone, SERIAL or HOST:PORT/SERIAL (repeatable); default: every "
                         "phone the adb servers list as ready")
    group.addoption("--evtape-host", action="append", metavar="HOST[:PORT]",
                    help="an adb server (repeatable, or a comma list), as evtape-adb -H")
    group.addoption("--evtape-port", metavar="PORT",
                    help="the port of the servers that name none, as evtape-adb -P")
    group.addoption("--evtape-adb", default="adb", metavar="PATH",
                    help="the adb client (default: adb on PATH)")
    group.addoption("--evtape-binaries", metavar="DIR",
                    help="where evtape-<abi> are (default: those installed with evtape)")


@pytest.fixture(scope="session")
def evtape_farm(request: pytest.FixtureRequest) -> Iterator[Farm]:
    """The farm of the options' client and servers; closed at the end."""
    option = request.config.getoption
    try:
        farm = Farm(option("evtape_adb"), option("evtape_host"), option("evtape_port"),
                    option("evtape_binaries"))
    except Failure as err:
        if err.kind in NONE_THERE and not option("evtape_serial"):
            pytest.skip(str(err))
        raise
    request.config.stash[FARM] = farm
    with farm:
        yield farm


@pytest.fixture(scope="session")
def evtape_phones(request: pytest.FixtureRequest, evtape_farm: Farm) -> List[Phone]:
    """The phones of --evtape-serial, else every phone ready: a test that
    needs them is skipped where none is attached (and none was named)."""
    serials = request.config.getoption("evtape_serial")
    try:
        return evtape_farm.phones(serials, every=not serials)
    except Failure as err:
        if err.kind in NONE_THERE and not serials:
            pytest.skip(str(err))
        raise


@pytest.fixture(scope="session")
def evtape_phone(evtape_phones: List[Phone]) -> Phone:
    """The first of evtape_phones."""
    return evtape_phones[0]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item,
                              call: "pytest.CallInfo[None]") -> Generator[None, Any, None]:
    outcome = yield
    report = outcome.get_result()
    farm = item.config.stash.get(FARM, None)
    if call.when == "setup":
        item.stash[TIMED_OUT] = len(farm.timed_out) if farm else 0
    if call.when != "call" or not report.failed:
        return
    pictures: List[str] = []
    if call.excinfo is not None and isinstance(call.excinfo.value, Failure):
        pictures += call.excinfo.value.pictures or ()
    for row in farm.timed_out[item.stash.get(TIMED_OUT, 0):] if farm else ():
        pictures += row.pictures
    pictures = list(dict.fromkeys(pictures))
    if pictures:
        report.sections.append(("evtape checkpoint pictures", "\n".join(pictures)))
        report.user_properties += [("evtape_picture", p) for p in pictures]

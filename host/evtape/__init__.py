"""evtape on the laptop: record, play and mirror the input events of
Android phones through adb (evtape-adb), picture a record file
(evtape-plot), inspect, cut, join and clean one (evtape-edit). Each module
does one job; this one hands on their public names."""

from .failure import Failure
from .phone import tool_version
from .recording import Recording, read, write

__version__ = tool_version()

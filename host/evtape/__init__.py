"""evtape on the laptop: record, play and mirror the input events of
Android phones through adb (evtape-adb), and picture a record file
(evtape-plot). Each module does one job; this one hands on their public
names."""

from .failure import Failure
from .phone import tool_version

__version__ = tool_version()

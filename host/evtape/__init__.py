"""evtape on the laptop: record, play and mirror the input events of
Android phones through adb, from a test suite (this package's API, see
api.py and doc/python.md) or from the command line (evtape-adb), picture
a record file (evtape-plot), inspect, cut, join and clean one
(evtape-edit). Each module does one job; this one hands on the public
names. It prints nothing: it logs under the logger "evtape"."""

from .api import (Facts, Farm, Mirrored, MirrorRow, Phone, PlayRow, Recorded, client, listed,
                  phone_facts, phone_mirror, phone_record, phone_record_detached,
                  phone_recording, phone_stop, phones, phones_play)
from .failure import KINDS, Failure
from .phone import tool_version
from .recording import Recording, read, write

__version__ = tool_version()
__all__ = ["Facts", "Failure", "Farm", "KINDS", "Mirrored", "MirrorRow", "Phone", "PlayRow", "Recorded",
           "client", "listed", "phone_facts", "phone_mirror", "phone_record",
           "phone_record_detached", "phone_recording", "phone_stop", "phones", "phones_play",
           "Recording", "read", "write", "__version__"]

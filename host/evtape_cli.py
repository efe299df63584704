"""The wheel's commands: evtape-adb and evtape-plot, whose modules import
each other by their plain names, as they do beside their scripts in the
tree and in share/evtape."""
import os
import sys


def _beside():
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def adb():
    _beside()
    from evtape_adb import main
    return main()


def plot():
    _beside()
    from evtape_plot import main
    return main()

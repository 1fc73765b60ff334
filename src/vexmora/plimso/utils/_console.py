"""The console scripts: plimso-vocimport and plimso-tailrelay.

Each runs its tool's `main`, looked up when it is called. An error that the
user's input caused ends the script with one line on standard error,
"<script>: error: <message>", and exit status 1; any other error is a fault
of ours and ends it with the interpreter's traceback, as does Ctrl-C. The
tools' `main` functions themselves raise as before, for callers in Python.
A `main` that did its work but left some of its input out returns a note
saying so, which the script prints as one line, "<script>: warning: <note>".
"""

import importlib
import sys
from xml.etree.ElementTree import ParseError

# The errors that a user's input causes, as the tools raise them: a file that
# cannot be opened, read or written (OSError and its kinds), text that is no
# JSON, no UTF-8 or no number where one is due (ValueError, with
# json.JSONDecodeError and UnicodeDecodeError), an XML document that does not
# parse (ParseError), and a setting or record field that is missing (KeyError:
# the tools look keys up only in the settings and records they are given).
# Everything else (TypeError, AttributeError, IndexError, RuntimeError,
# MemoryError, ...) is taken for a fault of ours and keeps its traceback.
INPUT_ERRORS = (OSError, ValueError, ParseError, KeyError)


def message(error):
    """The one-line text of an input error, with the notes that say where it arose."""
    text = "missing key {}".format(error) if isinstance(error, KeyError) else str(error)
    return " ".join([text, *("({})".format(note) for note in getattr(error, "__notes__", ()))])


def run(script, module):
    """Runs main of the named module as the console script `script`; returns the exit status."""
    main = importlib.import_module(module).main
    try:
        note = main()
    except INPUT_ERRORS as error:
        print("{}: error: {}".format(script, message(error)), file=sys.stderr, flush=True)
        return 1
    if note:
        print("{}: warning: {}".format(script, note), file=sys.stderr, flush=True)
    return 0


def vocimport():
    return run("plimso-vocimport", "vexmora.plimso.utils.vocimport")


def tailrelay():
    return run("plimso-tailrelay", "vexmora.plimso.utils.tailrelay")

"""The folder the results go to: where it may lie, what in it may be replaced, and the swap.

The results are written into a fresh folder beside the target and then put in
place. Only what an analysis writes is ever replaced: a target that is,
contains or lies inside an input run would take the run with it, and a file
that someone else put into the target stays where it is.
"""

import os
import shutil
import signal
import tempfile

from .. import defaults
from ..analysis_error import AnalysisError

# The files an analysis writes; an earlier analysis is known by these names.
OWN_FILES = {
    "correlation.csv", defaults.FIT_FILE, "acf.png", "acf.svg", "trace.png", "trace.svg", "timetag_correlation.csv",
    "acf_timetags.png", "acf_timetags.svg", "nanotimes.csv", "lifetime.png", "lifetime.svg", "flcs_correlation.csv",
    "acf_flcs.png", "acf_flcs.svg",
}
DEFAULT_NAME = defaults.RESULTS_FOLDER
# An earlier analysis' fit.json begins so (json.dump with indent=2, "tool" first).
FIT_MARKER = b'{\n  "tool": "velkadrimonta-analyze"'


def _identity(path):
    st = os.stat(path)
    return st.st_dev, st.st_ino


def _chain(path):
    """The identities of path and of every existing folder above it, nearest first.

    Identities, not names: a symbolic link, a second mount of the same folder or
    a path through '..' still names the same folder.
    """
    path = os.path.abspath(path)
    found = []
    while True:
        try:
            found.append(_identity(path))
        except OSError:
            pass
        parent = os.path.dirname(path)
        if parent == path:
            return found
        path = parent


def _parent(path):
    try:
        return _identity(os.path.dirname(path))
    except OSError:
        return None


def check_placement(target, folders, default):
    """Refuses a target that is, contains or lies inside one of the input folders.

    The one exception is the default target of a single run, FOLDER/analysis.
    """
    real = os.path.realpath(target)
    allowed = folders if default else []
    if len(folders) == 1 and os.path.basename(real) == DEFAULT_NAME and _parent(real) == _identity(folders[0]):
        allowed = folders
    in_the_way = input_in_the_way(target, folders, allowed)
    if in_the_way:
        how, folder = in_the_way
        what = "choose a folder outside it" if how == "lies inside" else "the results would replace it"
        raise AnalysisError(f"{target}: {how} the input run {folder}; {what}")


def input_in_the_way(target, folders, allowed_inside=()):
    """How target meets an input folder: ("is", folder), ("lies inside", folder), ("contains", folder),
    or None. allowed_inside: input folders that the target may be or lie inside (as its default place)."""
    real = os.path.realpath(target)
    above = _chain(real)
    try:
        itself = _identity(real)
    except OSError:
        itself = None
    allowed = {_identity(folder) for folder in allowed_inside}
    for folder in folders:
        run = _identity(folder)
        if run in allowed:
            continue
        if run == itself:
            return "is", folder
        if run in above:
            return "lies inside", folder
        if itself is not None and itself in _chain(folder):
            return "contains", folder
    return None


def is_earlier_analysis(folder):
    try:
        with open(os.path.join(folder, defaults.FIT_FILE), "rb") as f:
            return f.read(len(FIT_MARKER)) == FIT_MARKER
    except OSError:
        return False


def writable_place(target):
    """The folder that writing into target writes: target, or the folder a symbolic link target points to;
    refused when it is no folder."""
    if target == "":
        raise AnalysisError("the output folder has an empty name")
    place = os.path.realpath(target) if os.path.islink(target) else target
    if os.path.islink(target) and not os.path.isdir(place):
        raise AnalysisError(f"{target}: a symbolic link to {place}, which is not a folder")
    if os.path.exists(place) and not os.path.isdir(place):
        raise AnalysisError(f"{target}: exists and is not a directory")
    return place


def resolve(target, replace_any):
    """The folder to write: target, or the folder a symbolic link target points to.

    replace_any: a folder that is not an earlier analysis may be written into
    (the default FOLDER/analysis); otherwise only an empty one or an earlier analysis.
    """
    place = writable_place(target)
    if not replace_any and os.path.isdir(place) and os.listdir(place) and not is_earlier_analysis(place):
        raise AnalysisError(f"{target}: exists and is not an earlier analysis (no fit.json of one); not replaced")
    return place


def make_temporary(place, target):
    parent = os.path.dirname(os.path.abspath(place))
    try:
        os.makedirs(parent, exist_ok=True)
        return tempfile.mkdtemp(prefix=".analysis-", dir=parent)
    except OSError as e:
        raise AnalysisError(f"{target}: cannot create the folder: {e.strerror or e}") from None


class held_signals:
    """Holds off the stop signals while the results are put in place, so that a stop
    never falls between taking the old folder away and putting the new one there."""

    SIGNALS = [getattr(signal, n) for n in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, n)]

    def __enter__(self):
        if hasattr(signal, "pthread_sigmask"):
            signal.pthread_sigmask(signal.SIG_BLOCK, self.SIGNALS)

    def __exit__(self, *exc):
        if hasattr(signal, "pthread_sigmask"):
            signal.pthread_sigmask(signal.SIG_UNBLOCK, self.SIGNALS)


def install(temporary, place):
    """Moves the finished results from temporary into place; returns the names found in
    place that an analysis did not write, which are left where they are."""
    written = set(os.listdir(temporary))
    own = OWN_FILES | written
    present = os.listdir(place) if os.path.isdir(place) else []
    foreign = sorted(n for n in present if n not in own)
    with held_signals():
        if not os.path.isdir(place):
            os.rename(temporary, place)
            return []
        if foreign:
            # Replace file by file; what is not ours stays.
            for name in sorted(written):
                os.replace(os.path.join(temporary, name), os.path.join(place, name))
            for name in present:
                if name in own and name not in written:
                    remove_entry(os.path.join(place, name))
            os.rmdir(temporary)
            return foreign
        swap_in(temporary, place, ".analysis-old-")
    return []


def swap_in(temporary, place, prefix):
    """Replaces the folder place by temporary whole: the old one is moved aside (a hidden name with
    prefix beside it) and removed only once the new one is in place; put back if that fails."""
    previous = tempfile.mkdtemp(prefix=prefix, dir=os.path.dirname(os.path.abspath(place)))
    os.rmdir(previous)
    os.rename(place, previous)
    try:
        os.rename(temporary, place)
    except OSError:
        os.rename(previous, place)
        raise
    shutil.rmtree(previous, ignore_errors=True)


def remove_entry(path):
    """A file or a folder removed; a symbolic link is removed itself, never followed."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.remove(path)


def write_through(target, replace_any, write):
    """write(folder) fills a fresh folder beside target, which then replaces target's own files
    (resolve() says which targets may be written). Returns the names found in target that an
    analysis did not write, which stay there. Nothing is left behind when write fails."""
    place = resolve(target, replace_any)
    temporary = make_temporary(place, target)
    try:
        write(temporary)
        os.chmod(temporary, 0o755)
        found = install(temporary, place)
        temporary = None
        return found
    except OSError as e:
        raise named_error(e, temporary, target) from None
    finally:
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)


def named_error(error, temporary, target):
    """An error of the writing, naming the output rather than the temporary folder it went to."""
    name = error.filename
    if temporary and isinstance(name, str) and (name == temporary or name.startswith(temporary + os.sep)):
        name = os.path.join(target, os.path.relpath(name, temporary))
    elif not name:
        name = target
    return OSError(error.errno, error.strerror or str(error), name)

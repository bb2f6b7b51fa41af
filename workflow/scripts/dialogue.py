"""The simulator's console dialogue, written from the settings of one run.

The simulator reads one answer per line: menu item numbers each followed by its new value,
"n" to leave the menu, the number of species, for every species its molecules, diffusion
constant, brightness, saturation rate and bleach limit, and last the number of cycles.
"""

import json
import math
import subprocess
import sys
from pathlib import Path

# The program's dialogue as `velkadrimonta --dump-menu` prints it, without its version: the
# menu items with their numbers, keys, kinds, defaults and prompts, the species values in the
# order of their prompts, and the cycles. Written anew from the program by
# `dialogue.py --write-menu BINARY`; workflow/tests/test_dialogue.py holds it to the program.
MENU_FILE = Path(__file__).with_name("menu.json")


def menu_from_program(binary, cwd=None):
    """The dialogue a simulator binary describes, as MENU_FILE holds it; None for a program that
    does not describe it (a build from before --dump-menu)."""
    try:
        done = subprocess.run([str(binary), "--dump-menu"], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60, cwd=cwd)
        described = json.loads(done.stdout) if done.returncode == 0 else None
    except (OSError, subprocess.TimeoutExpired, ValueError):
        return None
    if not isinstance(described, dict) or any(key not in described for key in ("menu", "species", "cycles")):
        return None
    return {key: described[key] for key in ("menu", "species", "cycles")}


def menu_difference(binary, cwd=None):
    """The first part of the dialogue ("menu", "species", "cycles") in which the binary's own
    description differs from MENU, or None (also for a binary that does not describe it)."""
    described = menu_from_program(binary, cwd)
    if described is None:
        return None
    return next((part for part in ("menu", "species", "cycles") if described[part] != MENU[part]), None)


def read_menu(path=MENU_FILE):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


MENU = read_menu()
# Menu items in menu order: (settings key, item number, kind). Kinds: "steps" (unsigned 64-bit),
# "count" (unsigned 32-bit), "real" (double), "switch" (on/off).
MENU_ITEMS = tuple((entry["key"], entry["item"], entry["kind"]) for entry in MENU["menu"])
# Species values in the order of the prompts: (settings key, kind).
SPECIES_ITEMS = tuple((entry["key"], entry["kind"]) for entry in MENU["species"])
CYCLES_ITEM = (MENU["cycles"]["key"], MENU["cycles"]["kind"])

UINT32_MAX = 2**32 - 1
UINT64_MAX = 2**64 - 1


def format_value(kind, value):
    """One answer line: integers in decimal, doubles in the shortest form that reads back exactly."""
    if kind == "switch":
        if not isinstance(value, bool):
            raise ValueError(f"{value!r} is not true or false")
        return "on" if value else "off"
    if kind in ("count", "steps"):
        if isinstance(value, bool) or not isinstance(value, int):
            raise ValueError(f"not a whole number: {value!r}")
        limit = UINT32_MAX if kind == "count" else UINT64_MAX
        if not 0 <= value <= limit:
            raise ValueError(f"outside 0 .. {limit}: {value}")
        return str(value)
    if kind == "real":
        if isinstance(value, bool):
            raise ValueError(f"not a number: {value!r}")
        if not isinstance(value, (int, float, str)):
            raise ValueError(f"not a number: {value!r}")
        number = float(value)
        if not math.isfinite(number):
            raise ValueError(f"not a finite number: {value!r}")
        # repr is the shortest decimal that reads back as the same double (0.04, 1e-08).
        return repr(number)
    raise ValueError(f"unknown kind {kind!r}")


def dialogue_lines(settings):
    """The answers, one per line, for a run with these settings.

    Every menu item present in `settings` is typed, in menu order; items left out keep the
    program's default. `species` is a list of mappings with the keys of SPECIES_ITEMS.
    """
    lines = []
    for key, item, kind in MENU_ITEMS:
        if key in settings:
            lines += [str(item), format_value(kind, settings[key])]
    lines.append("n")
    species = settings["species"]
    lines.append(str(len(species)))
    for entry in species:
        lines += [format_value(kind, entry[key]) for key, kind in SPECIES_ITEMS]
    key, kind = CYCLES_ITEM
    lines.append(format_value(kind, settings[key]))
    return lines


def dialogue_text(settings):
    return "".join(line + "\n" for line in dialogue_lines(settings))


def write_dialogue(settings, path):
    with open(path, "w", newline="\n", encoding="ascii") as f:
        f.write(dialogue_text(settings))


def main(argv):
    """`dialogue.py --write-menu BINARY`: writes MENU_FILE from the binary's --dump-menu."""
    if len(argv) != 2 or argv[0] != "--write-menu":
        print("usage: dialogue.py --write-menu BINARY", file=sys.stderr)
        return 2
    menu = menu_from_program(argv[1])
    if menu is None:
        print(f"dialogue.py: {argv[1]} does not describe its dialogue (velkadrimonta --dump-menu)", file=sys.stderr)
        return 1
    MENU_FILE.write_text(json.dumps(menu, indent=2) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

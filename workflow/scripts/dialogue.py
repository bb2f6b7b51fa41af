"""The simulator's console dialogue, written from the settings of one run.

The simulator reads one answer per line: menu item numbers each followed by its new value,
"n" to leave the menu, the number of species, for every species its molecules, diffusion
constant, brightness, saturation rate and bleach limit, and last the number of cycles.
"""

import math

# Menu items in menu order: (settings key, item number, kind).
MENU_ITEMS = (
    ("total_steps", 1, "steps"),
    ("min_step_size_um", 2, "real"),
    ("grid_scaling", 3, "real"),
    ("wxy_um", 4, "real"),
    ("wz_um", 5, "real"),
    ("transmission_percent", 6, "real"),
    ("shot_noise_kcps", 7, "real"),
    ("dead_time_s", 8, "real"),
    ("ap_fraction_percent", 9, "real"),
    ("ap_decay_s", 10, "real"),
    ("save_trace", 11, "switch"),
)

# The program's own defaults, shown by its menu before any change.
MENU_DEFAULTS = {
    "total_steps": 10000000,
    "min_step_size_um": 0.02,
    "grid_scaling": 6.0,
    "wxy_um": 0.5,
    "wz_um": 0.5,
    "transmission_percent": 100.0,
    "shot_noise_kcps": 0.0,
    "dead_time_s": 0.0,
    "ap_fraction_percent": 0.0,
    "ap_decay_s": 0.0,
    "save_trace": False,
}

# Species values in the order of the prompts (Molekuelanzahl, Diffusionskonstante,
# Lichtfaktor, Saettigungsrate, Bleach-Limit).
SPECIES_ITEMS = (
    ("molecules", "count"),
    ("diffusion_um2_per_s", "real"),
    ("brightness_photons_per_s", "real"),
    ("saturation_photons_per_s", "real"),
    ("bleach_limit_photons", "count"),
)

CYCLES_ITEM = ("cycles", "count")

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

# Sourced by the launcher and the test runner: sets VDM_PYTHON to the first
# interpreter that imports every module named in VDM_MODULES, or explains what
# is missing. The interpreters tried are those in VDM_PYTHON_CANDIDATES
# (default: Debian's /usr/bin/python3, then python3 on PATH).
vdm_find_python() {
    local candidates=() seen="" python name report=""
    for name in ${VDM_PYTHON_CANDIDATES:-/usr/bin/python3 python3}; do
        python=$(command -v "$name" 2>/dev/null || true)
        [ -n "$python" ] && [ -x "$python" ] && candidates+=("$python")
    done
    for python in "${candidates[@]}"; do
        case " $seen " in *" $python "*) continue ;; esac
        seen="$seen $python"
        local missing
        missing=$("$python" - "$VDM_MODULES" <<'PY' 2>/dev/null
import importlib.util, sys
print(" ".join(m for m in sys.argv[1].split() if importlib.util.find_spec(m) is None))
PY
        ) || missing="$VDM_MODULES"
        if [ -z "$missing" ]; then
            VDM_PYTHON=$python
            return 0
        fi
        report="$report  $python lacks: $missing"$'\n'
    done
    {
        echo "velkadrimonta-analyze: no Python 3 with the modules it needs ($VDM_MODULES)."
        if [ -n "$report" ]; then
            printf '%s' "$report"
        else
            echo "  no interpreter found (tried: ${VDM_PYTHON_CANDIDATES:-/usr/bin/python3 python3})"
        fi
        local packages="" m
        for m in $VDM_MODULES; do packages="$packages python3-$m"; done
        echo "Install them from Debian with:"
        echo "  sudo apt-get install$packages"
    } >&2
    return 1
}

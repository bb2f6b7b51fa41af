# Sourced by the launcher and the test runner: sets VDM_PYTHON to the first
# interpreter that imports every module named in VDM_MODULES (Debian's
# /usr/bin/python3 first, then python3 on PATH), or explains what is missing.
vdm_find_python() {
    local candidates=() seen="" python report=""
    [ -x /usr/bin/python3 ] && candidates+=(/usr/bin/python3)
    python=$(command -v python3 2>/dev/null || true)
    [ -n "$python" ] && candidates+=("$python")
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
        [ -n "$report" ] && printf '%s' "$report" || echo "  no python3 found"
        local packages="" m
        for m in $VDM_MODULES; do packages="$packages python3-$m"; done
        echo "Install them from Debian with:"
        echo "  sudo apt-get install$packages"
    } >&2
    return 1
}

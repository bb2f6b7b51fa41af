# The Wine set-up for running the Windows build's tests, sourced by scripts/ci-windows.sh and by
# hand (in bash):
#   . scripts/wine-env.sh && cmake --workflow --preset windows; wineserver -k
# A prefix of the build's own (WINEPREFIX, by default build/wine), made when it is missing or
# unfinished, so that a fresh one works; no Mono or Gecko installer. Then one wineserver that
# stays up, with Wine's own services started here: by default the server exits a few seconds
# after its last client, and a test started just then can fail before it runs (no output,
# 0.00 s), and services started by the first test would hold that test's output pipes open.
vdm_wine_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$vdm_wine_top/build/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset vdm_wine_top
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX" && wineboot --init >/dev/null 2>&1
fi &&
    { wineserver -k 2>/dev/null || true; } &&
    wineserver -w &&
    wineserver -p &&
    wine cmd /c exit </dev/null >/dev/null 2>&1

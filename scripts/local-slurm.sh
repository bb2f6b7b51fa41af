#!/usr/bin/env bash
# A single-node Slurm cluster on this machine, from Debian's slurm-wlm and munge, to try the
# workflow's Slurm path:
#   scripts/local-slurm.sh start    # fresh cluster, idle when the command returns
#   eval "$(scripts/local-slurm.sh env)"   # SLURM_CONF (and USER) for sbatch, squeue, snakemake
#   scripts/local-slurm.sh stop     # ends the daemons it started, by their process ids
# Everything (munge key and socket, slurm.conf, state, logs) lives in one scratch folder,
# VDM_SLURM_DIR (default /tmp/vdm-slurm), made anew at every start. Runs as root, no
# database, no cgroups; the node has this machine's CPUs (slurmd -C). Ports: VDM_SLURM_PORT
# (slurmctld) and the one above it (slurmd); by default the first free pair from 6817 on,
# so that several clusters (say, two CI runs) can run side by side.
set -eu

dir=${VDM_SLURM_DIR:-/tmp/vdm-slurm}
conf=$dir/slurm.conf
pids=$dir/pids

die() { echo "local-slurm: $*" >&2; exit 1; }

free_ports() {
    python3 - <<'PY'
import socket
for port in range(6817, 7817, 2):
    try:
        for p in (port, port + 1):
            with socket.socket() as s:
                s.bind(("", p))
    except OSError:
        continue
    print(port)
    break
PY
}

# Alive and still the program we started (a recycled pid is left alone).
alive() {
    local pid=$1 name=$2
    [ -r "/proc/$pid/comm" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]
}

running() {
    [ -f "$pids" ] || return 1
    local name pid
    while read -r name pid; do
        alive "$pid" "$name" && return 0
    done <"$pids"
    return 1
}

wait_for_file() {
    local file=$1 what=$2 i
    for i in $(seq 100); do
        [ -s "$file" ] && return 0
        sleep 0.1
    done
    die "$what did not start; see $dir/log/"
}

start() {
    [ "$(id -u)" -eq 0 ] || die "needs root (slurmd starts jobs as their users)"
    for tool in munged mungekey slurmctld slurmd sinfo; do
        command -v "$tool" >/dev/null 2>&1 || die "$tool not found: apt-get install slurm-wlm munge"
    done
    running && die "a cluster from $dir is already running; stop it first"
    local began; began=$(date +%s%N)
    # A fresh start needs empty state: slurmctld refuses state saved under another cluster.
    rm -rf "$dir"
    mkdir -p "$dir"/munge "$dir"/state "$dir"/spool "$dir"/log
    chmod 755 "$dir" "$dir"/munge  # munged wants its socket folder searchable by all
    : >"$pids"

    mungekey --create --keyfile="$dir/munge/munge.key"
    chmod 600 "$dir/munge/munge.key"
    munged --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
           --pid-file="$dir/munge/munged.pid" --log-file="$dir/log/munged.log" \
           --seed-file="$dir/munge/munged.seed"
    wait_for_file "$dir/munge/munged.pid" munged
    echo "munged $(cat "$dir/munge/munged.pid")" >>"$pids"

    local host node port=${VDM_SLURM_PORT:-}
    [ -n "$port" ] || port=$(free_ports)
    [ -n "$port" ] || die "no free pair of ports from 6817 on"
    host=$(hostname -s)
    node=$(slurmd -C | head -n 1)
    cat >"$conf" <<EOF
# Written by scripts/local-slurm.sh: one node, root, no accounting database, no cgroups.
ClusterName=vdmlocal
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0
ReturnToService=2
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=local Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF

    SLURM_CONF=$conf slurmctld -f "$conf"
    wait_for_file "$dir/slurmctld.pid" slurmctld
    echo "slurmctld $(cat "$dir/slurmctld.pid")" >>"$pids"
    SLURM_CONF=$conf slurmd -f "$conf"
    wait_for_file "$dir/slurmd.pid" slurmd
    echo "slurmd $(cat "$dir/slurmd.pid")" >>"$pids"

    local i state=""
    for i in $(seq 300); do
        state=$(SLURM_CONF=$conf sinfo -h -o %T 2>/dev/null || true)
        [ "$state" = idle ] && break
        sleep 0.1
    done
    [ "$state" = idle ] || die "the node is not idle (state: ${state:-none}); see $dir/log/"
    echo "local-slurm: cluster up in $(( ($(date +%s%N) - began) / 1000000 )) ms: partition local, $(SLURM_CONF=$conf sinfo -h -o %c) CPUs, port $port"
    echo "local-slurm: for its clients: eval \"\$($0 env)\""
}

stop() {
    [ -f "$pids" ] || { echo "local-slurm: nothing started from $dir"; return 0; }
    local name pid i
    # Jobs still running are cancelled first, so that no job outlives its cluster.
    pid=$(awk '$1 == "slurmctld" { print $2 }' "$pids")
    if [ -n "$pid" ] && alive "$pid" slurmctld && [ -n "$(SLURM_CONF=$conf squeue -h -o %i 2>/dev/null)" ]; then
        SLURM_CONF=$conf scancel --user="$(id -un)" || true
        for i in $(seq 100); do
            [ -z "$(SLURM_CONF=$conf squeue -h -o %i 2>/dev/null)" ] && break
            sleep 0.1
        done
    fi
    # Node daemon first, then the controller, then munge, each ended by the pid recorded at start.
    for name in slurmd slurmctld munged; do
        pid=$(awk -v n="$name" '$1 == n { print $2 }' "$pids")
        [ -n "$pid" ] || continue
        alive "$pid" "$name" || continue
        kill -TERM "$pid"
        for i in $(seq 100); do
            alive "$pid" "$name" || break
            sleep 0.1
        done
        if alive "$pid" "$name"; then
            kill -KILL "$pid"
        fi
    done
    rm -f "$pids"
    echo "local-slurm: stopped (logs in $dir/log/)"
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    env)
        echo "export SLURM_CONF=$conf"
        # Snakemake's Slurm executor reads USER, which some machines leave unset.
        echo "export USER=\${USER:-$(id -un)}"
        ;;
    *) echo "usage: $0 start|stop|env" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# A Slurm cluster of one or more nodes on this machine, from Debian's slurm-wlm and munge, to try
# the workflow's Slurm path:
#   scripts/local-slurm.sh start [--nodes N]   # fresh cluster, idle when the command returns
#   eval "$(scripts/local-slurm.sh env)"       # SLURM_CONF (and USER) for sbatch, squeue, snakemake
#   scripts/local-slurm.sh stop                # ends what it started, by the recorded process ids
# Everything (munge key and socket, slurm.conf, state, logs) lives in one scratch folder,
# VDM_SLURM_DIR (default /tmp/vdm-slurm): a new or empty folder, or one an earlier start made
# (it holds the marker file .vdm-local-slurm); any other folder is refused, never emptied.
# Runs as root, no database, no cgroups. Nodes: Slurm's multiple-slurmd mode (Debian builds
# slurmd with it): one slurmd per node, named vdm1 .. vdmN, each on its own port, and the
# machine's cores shared out between them (each node's other cores are its CpuSpecList, so a
# job is bound to cores of its own node only). Ports: VDM_SLURM_PORT (slurmctld) and the N above
# it (one per slurmd); by default the first free run of them from 6817 on, so that several
# clusters (say, two CI runs) can run side by side.
set -eu

dir=${VDM_SLURM_DIR:-/tmp/vdm-slurm}
# The daemons change their folder: every path they are given is absolute.
case "$dir" in
    /*) ;;
    *) dir=$PWD/$dir ;;
esac
conf=$dir/slurm.conf
pids=$dir/pids
marker=.vdm-local-slurm
# Seconds that job processes left after the daemons get between SIGTERM and SIGKILL.
grace=3

die() {
    echo "local-slurm: $*" >&2
    if [ -n "${starting:-}" ]; then
        starting=
        stop_daemons >/dev/null 2>&1 || true
    fi
    exit 1
}

usage() { echo "usage: $0 start [--nodes N] | stop | env" >&2; exit 2; }

# The first port p from 6817 on (or the given one) with p .. p+count all free; empty when none.
free_ports() {
    python3 - "$1" "${2:-}" <<'PY'
import socket
import sys

count, given = int(sys.argv[1]), sys.argv[2]

def free(first):
    for p in range(first, first + count + 1):
        with socket.socket() as s:
            try:
                s.bind(("", p))
            except OSError:
                return False
    return True

for first in ([int(given)] if given else range(6817, 7817, count + 1)):
    if free(first):
        print(first)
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

# "pid starttime" of every slurmstepd of this cluster (its slurmd passed our SLURM_CONF on to it)
# and of every process below one: the jobs, which outlive their daemons.
job_processes() {
    python3 - "$conf" <<'PY'
import os
import sys

mark = b"SLURM_CONF=" + os.fsencode(sys.argv[1])
children, stat = {}, {}
for entry in os.listdir("/proc"):
    if not entry.isdigit():
        continue
    try:
        with open(f"/proc/{entry}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except OSError:
        continue
    stat[int(entry)] = fields[19].decode()  # start time in clock ticks since boot
    children.setdefault(int(fields[1]), []).append(int(entry))
todo = []
for pid in stat:
    try:
        with open(f"/proc/{pid}/comm", "rb") as f:
            if f.read().strip() != b"slurmstepd":
                continue
        with open(f"/proc/{pid}/environ", "rb") as f:
            if mark not in f.read().split(b"\0"):
                continue
    except OSError:
        continue
    todo.append(pid)
seen = set()
while todo:
    pid = todo.pop()
    if pid in seen:
        continue
    seen.add(pid)
    todo.extend(children.get(pid, []))
for pid in sorted(seen):
    print(pid, stat[pid])
PY
}

same_process() {
    local pid=$1 started=$2
    [ -r "/proc/$pid/stat" ] && [ "$(awk '{ sub(/.*\) /, ""); print $20 }' "/proc/$pid/stat" 2>/dev/null)" = "$started" ]
}

# The job processes of this cluster: SIGTERM, then SIGKILL for those still there after the grace.
end_job_processes() {
    local list pid started i left
    list=$(job_processes)
    [ -n "$list" ] || return 0
    while read -r pid started; do
        same_process "$pid" "$started" && kill -TERM "$pid" 2>/dev/null || true
    done <<<"$list"
    for i in $(seq $((grace * 10))); do
        left=0
        while read -r pid started; do
            same_process "$pid" "$started" && left=1
        done <<<"$list"
        [ "$left" = 0 ] && return 0
        sleep 0.1
    done
    while read -r pid started; do
        same_process "$pid" "$started" && kill -KILL "$pid" 2>/dev/null || true
    done <<<"$list"
    echo "local-slurm: job processes still running after ${grace} s were killed" >&2
}

# Every daemon recorded, by its pid: the node daemons (all at once), then the controller, then
# munge; SIGKILL for one still there after 10 s.
stop_daemons() {
    [ -f "$pids" ] || return 0
    local name pid i list left
    for name in slurmd slurmctld munged; do
        list=$(awk -v n="$name" '$1 == n { print $2 }' "$pids")
        for pid in $list; do
            alive "$pid" "$name" && kill -TERM "$pid"
        done
        for i in $(seq 100); do
            left=
            for pid in $list; do
                alive "$pid" "$name" && left=1
            done
            [ -n "$left" ] || break
            sleep 0.1
        done
        for pid in $list; do
            alive "$pid" "$name" && kill -KILL "$pid"
        done
    done
    end_job_processes
    rm -f "$pids"
}

# Cores of this machine from slurmd -C, shared out: node k (from 1) of n gets the cores of
# share_first(k) .. share_first(k+1)-1; a node's abstract CPUs of core c are c*T .. c*T+T-1.
node_lines() {
    local n=$1 host=$2 port=$3
    python3 - "$n" "$host" "$port" "$(slurmd -C | head -n 1)" <<'PY'
import sys

n, host, port, line = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
hw = dict(item.split("=", 1) for item in line.split())
boards, sockets = int(hw.get("Boards", 1)), int(hw["SocketsPerBoard"])
cores_per_socket, threads = int(hw["CoresPerSocket"]), int(hw["ThreadsPerCore"])
cores = boards * sockets * cores_per_socket
if n > cores:
    print(f"error {n} nodes need at least {n} cores; this machine has {cores}")
    sys.exit(0)
first = [k * cores // n for k in range(n + 1)]
for k in range(n):
    mine = range(first[k], first[k + 1])
    spec = [str(c * threads + t) for c in range(cores) if c not in mine for t in range(threads)]
    print(
        f"NodeName=vdm{k + 1} NodeHostname={host} NodeAddr=127.0.0.1 Port={port + 1 + k} "
        f"CPUs={cores * threads} Boards={boards} SocketsPerBoard={sockets} CoresPerSocket={cores_per_socket} "
        f"ThreadsPerCore={threads} RealMemory={hw.get('RealMemory', 1)}"
        + (f" CpuSpecList={','.join(spec)}" if spec else "")
        + f" State=UNKNOWN # cores {first[k]}-{first[k + 1] - 1}"
    )
PY
}

# The folder may be used when it is new, empty, or made by an earlier start (its marker).
check_folder() {
    if [ -L "$dir" ] || { [ -e "$dir" ] && [ ! -d "$dir" ]; }; then
        die "VDM_SLURM_DIR=$dir is not a folder; give a new or empty folder"
    fi
    if [ -d "$dir" ] && [ ! -e "$dir/$marker" ] && [ -n "$(ls -A "$dir")" ]; then
        die "VDM_SLURM_DIR=$dir holds files that this script did not make; give a new or empty folder (it is left as it is)"
    fi
}

start() {
    local nodes=1
    while [ $# -gt 0 ]; do
        case "$1" in
            --nodes) [ $# -ge 2 ] || usage; nodes=$2; shift 2 ;;
            --nodes=*) nodes=${1#--nodes=}; shift ;;
            *) usage ;;
        esac
    done
    case "$nodes" in
        '' | *[!0-9]* | 0*) die "--nodes $nodes: give a whole number of nodes, 1 or more" ;;
    esac
    [ "$(id -u)" -eq 0 ] || die "needs root (slurmd starts jobs as their users)"
    for tool in munged mungekey slurmctld slurmd sinfo python3 flock; do
        command -v "$tool" >/dev/null 2>&1 || die "$tool not found: apt-get install slurm-wlm munge"
    done
    check_folder
    local made=
    [ -d "$dir" ] || made=1
    mkdir -p "$dir"
    # One start or stop at a time on a folder; the daemons must not inherit the lock (fd 9).
    exec 9<"$dir"
    flock -w 60 9 || die "another start or stop on $dir did not finish within 60 s"
    check_folder
    running && die "a cluster from $dir is already running; stop it first"

    local port host lines
    port=$(free_ports "$nodes" "${VDM_SLURM_PORT:-}")
    if [ -z "$port" ]; then
        [ -z "$made" ] || rmdir "$dir"
        if [ -n "${VDM_SLURM_PORT:-}" ]; then
            die "VDM_SLURM_PORT=$VDM_SLURM_PORT: ports $VDM_SLURM_PORT to $((VDM_SLURM_PORT + nodes)) are not all free"
        fi
        die "no $((nodes + 1)) free ports in a row from 6817 on"
    fi
    host=$(hostname -s)
    lines=$(node_lines "$nodes" "$host" "$port")
    if [ "${lines#error }" != "$lines" ]; then
        [ -z "$made" ] || rmdir "$dir"
        die "--nodes $nodes: ${lines#error }"
    fi

    local began; began=$(date +%s%N)
    # A fresh start needs empty state: slurmctld refuses state saved under another cluster.
    find "$dir" -mindepth 1 -delete
    : >"$dir/$marker"
    mkdir -p "$dir"/munge "$dir"/state "$dir"/log
    chmod 755 "$dir" "$dir"/munge  # munged wants its socket folder searchable by all
    : >"$pids"
    starting=1

    mungekey --create --keyfile="$dir/munge/munge.key"
    chmod 600 "$dir/munge/munge.key"
    munged --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
           --pid-file="$dir/munge/munged.pid" --log-file="$dir/log/munged.log" \
           --seed-file="$dir/munge/munged.seed" 9<&-
    wait_for_file "$dir/munge/munged.pid" munged
    echo "munged $(cat "$dir/munge/munged.pid")" >>"$pids"

    cat >"$conf" <<EOF
# Written by scripts/local-slurm.sh: $nodes node(s) on this machine (multiple-slurmd mode),
# root, no accounting database, no cgroups.
ClusterName=vdmlocal
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool-%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd-%n.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd-%n.log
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
$lines
PartitionName=local Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF

    SLURM_CONF=$conf slurmctld -f "$conf" 9<&-
    wait_for_file "$dir/slurmctld.pid" slurmctld
    echo "slurmctld $(cat "$dir/slurmctld.pid")" >>"$pids"
    local k
    for k in $(seq "$nodes"); do
        mkdir -p "$dir/spool-vdm$k"
        SLURM_CONF=$conf slurmd -f "$conf" -N "vdm$k" 9<&-
        wait_for_file "$dir/slurmd-vdm$k.pid" "slurmd of node vdm$k"
        echo "slurmd $(cat "$dir/slurmd-vdm$k.pid")" >>"$pids"
    done

    local i state=""
    for i in $(seq 300); do
        state=$(SLURM_CONF=$conf sinfo -h -o %T 2>/dev/null | sort -u || true)
        [ "$state" = idle ] && break
        sleep 0.1
    done
    [ "$state" = idle ] || die "the nodes are not idle (state: ${state:-none}); see $dir/log/"
    starting=
    echo "local-slurm: cluster up in $(( ($(date +%s%N) - began) / 1000000 )) ms: partition local, $nodes node(s) vdm1..vdm$nodes, $(nproc --all) CPUs shared out, port $port"
    echo "local-slurm: for its clients: eval \"\$($0 env)\""
}

stop() {
    [ -d "$dir" ] && [ -e "$dir/$marker" ] || { echo "local-slurm: nothing started from $dir"; return 0; }
    exec 9<"$dir"
    flock -w 60 9 || die "another start or stop on $dir did not finish within 60 s"
    [ -f "$pids" ] || { echo "local-slurm: nothing started from $dir"; return 0; }
    local pid i
    # Jobs still running are cancelled first, so that no job outlives its cluster.
    pid=$(awk '$1 == "slurmctld" { print $2 }' "$pids")
    if [ -n "$pid" ] && alive "$pid" slurmctld && [ -n "$(SLURM_CONF=$conf timeout 5 squeue -h -o %i 2>/dev/null)" ]; then
        SLURM_CONF=$conf timeout 5 scancel --user="$(id -un)" || true
        for i in $(seq 100); do
            [ -z "$(SLURM_CONF=$conf timeout 5 squeue -h -o %i 2>/dev/null)" ] && break
            sleep 0.1
        done
    fi
    # What scancel could not reach (a dead controller) ends with the daemons.
    stop_daemons
    echo "local-slurm: stopped (logs in $dir/log/)"
}

case "${1:-}" in
    start) shift; start "$@" ;;
    stop) [ $# -eq 1 ] || usage; stop ;;
    env)
        [ $# -eq 1 ] || usage
        echo "export SLURM_CONF=$conf"
        # Snakemake's Slurm executor reads USER, which some machines leave unset.
        echo "export USER=\${USER:-$(id -un)}"
        ;;
    *) usage ;;
esac

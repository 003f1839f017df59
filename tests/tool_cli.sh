#!/usr/bin/env bash
# The wqcache tool driven from a shell as a user would, in cache roots of the
# test's own.
#
#   tool_cli.sh CASE WQCACHE [HOLDER [PEER]]
#
# CASE is one of the case_* functions below; HOLDER is the wqtest_tool_holder
# program, PEER the wqtest_api_peer program (the cases with another process).
set -uo pipefail

name=${1:?case}
W=${2:?wqcache program}
HOLDER=${3:-}
PEER=${4:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/wqtool.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
# Every call names its root with --root; one that forgot would land in here,
# never in the user's cache.
unset WQCACHE_DIR
export HOME=$tmp/home XDG_CACHE_HOME=$tmp/xdg

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# run RC ARGS...: runs the tool with standard input from /dev/null, its output
# in $tmp/out and $tmp/err, and checks its exit code.
run() {
    local want=$1
    shift
    "$W" "$@" </dev/null >"$tmp/out" 2>"$tmp/err"
    local rc=$?
    if [ "$rc" -ne "$want" ]; then
        fail "wqcache $* answered $rc, not $want"
        sed 's/^/  stdout: /' "$tmp/out" >&2
        sed 's/^/  stderr: /' "$tmp/err" >&2
    fi
}

# run_in RC INPUT ARGS...: the same with standard input from INPUT.
run_in() {
    local want=$1 input=$2
    shift 2
    "$W" "$@" <"$input" >"$tmp/out" 2>"$tmp/err"
    local rc=$?
    if [ "$rc" -ne "$want" ]; then
        fail "wqcache $* <$input answered $rc, not $want"
        sed 's/^/  stderr: /' "$tmp/err" >&2
    fi
}

has_out() { grep -q -e "$1" "$tmp/out" || fail "stdout lacks '$1': $(head -c 2000 "$tmp/out")"; }
lacks_out() { ! grep -q -e "$1" "$tmp/out" || fail "stdout has '$1'"; }
has_err() { grep -q -e "$1" "$tmp/err" || fail "stderr lacks '$1': $(head -c 2000 "$tmp/err")"; }
same_file() { cmp -s "$1" "$2" || fail "$1 and $2 differ"; }

sha() { printf '%s' "$1" | sha256sum | cut -c1-64; }
data_path() { echo "$2/${1:0:1}/${1:0:2}/$1.dat"; }
file_size() { wc -c <"$1" | tr -d ' '; }

# wait_until SECONDS COMMAND...: the one wait of these tests; runs COMMAND every
# tenth of a second until it succeeds or SECONDS have passed on the clock, then
# once more; its status.
wait_until() {
    local end=$((SECONDS + $1))
    shift
    while [ $SECONDS -lt $end ]; do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

# clock_past T: the clock's seconds are past T.
clock_past() { [ "$(date +%s)" -gt "$1" ]; }

# wait_for_file FILE: waits (60 s at most) until FILE exists; false when it never does.
wait_for_file() { wait_until 60 test -e "$1"; }

# A valid JSON text, where python3 can tell.
is_json() {
    if command -v python3 >/dev/null 2>&1; then
        python3 -c 'import json, sys; json.load(sys.stdin)' <"$tmp/out" || fail "not JSON: $(head -c 500 "$tmp/out")"
    fi
}

case_put_get() {
    local R=$tmp/c
    head -c 200000 /dev/urandom >"$tmp/big"
    run 0 put --root "$R" big-key "$tmp/big"
    # The id is the SHA-256 of the key's bytes.
    [ "$(cat "$tmp/out")" = "$(sha big-key)" ] || fail "put printed '$(cat "$tmp/out")', not the key's id"
    run 0 get --root "$R" big-key -o "$tmp/big.out"
    same_file "$tmp/big" "$tmp/big.out"
    run 0 get --root "$R" big-key
    same_file "$tmp/big" "$tmp/out"
    run 0 get --root "$R" --id "$(sha big-key)" -o "$tmp/by-id"
    same_file "$tmp/big" "$tmp/by-id"

    # Standard input, with "-" and without; bytes of every value, NUL included.
    printf 'a\0b\377c\n' >"$tmp/odd"
    run_in 0 "$tmp/odd" put --root "$R" odd-key -
    run 0 get --root "$R" odd-key
    same_file "$tmp/odd" "$tmp/out"
    run_in 0 "$tmp/odd" put --root "$R" -- --key-with-dashes
    run 0 get --root "$R" -- --key-with-dashes
    same_file "$tmp/odd" "$tmp/out"

    # An object is written once: other bytes under the same key leave it alone.
    printf 'other bytes' >"$tmp/other"
    run 0 put --root "$R" big-key "$tmp/other"
    has_err "already cached"
    run 0 get --root "$R" big-key
    same_file "$tmp/big" "$tmp/out"

    # Empty input is refused, from a file and from standard input.
    : >"$tmp/empty"
    run 2 put --root "$R" empty-key "$tmp/empty"
    has_err "is empty"
    run_in 2 "$tmp/empty" put --root "$R" empty-key
    has_err "standard input is empty"
    run 1 get --root "$R" empty-key
    has_err "not cached"

    # 4 GiB or more is refused before anything is read or stored.
    truncate -s 4G "$tmp/huge" 2>/dev/null && {
        run 2 put --root "$R" huge-key "$tmp/huge"
        has_err "4 GiB or more"
        run 1 get --root "$R" huge-key
    }

    run 1 get --root "$R" never-stored
    has_err "not cached: never-stored"

    # An object above the cache's limit (half the free space, here said to be
    # 200000 bytes) is refused before anything is stored, from a file and from
    # standard input; the objects there stay.
    head -c 100001 /dev/urandom >"$tmp/above"
    WQCACHE_TEST_FREE_BYTES=200000 run 2 put --root "$R" above-key "$tmp/above"
    has_err "^wqcache put: $tmp/above holds 100001 bytes, more than the cache at $R keeps: its limit is 100000 bytes"
    WQCACHE_TEST_FREE_BYTES=200000 run_in 2 "$tmp/above" put --root "$R" above-key
    has_err "^wqcache put: standard input holds more than the cache at $R keeps: its limit is 100000 bytes"
    run 1 get --root "$R" above-key
    run 0 get --root "$R" big-key
    same_file "$tmp/big" "$tmp/out"
    # A pipe is read as a stream, as standard input is.
    run 0 put --root "$R" pipe-key <(cat "$tmp/odd")
    run 0 get --root "$R" pipe-key
    same_file "$tmp/odd" "$tmp/out"

    # "-o -" is standard output; -o files get the permissions the umask leaves.
    run 0 get --root "$R" odd-key -o -
    same_file "$tmp/odd" "$tmp/out"
    [ ! -e ./- ] || fail "get -o - made a file named -"
    local mask want
    for mask in 022:644 077:600 002:664; do
        want=${mask#*:}
        (umask "${mask%%:*}" && "$W" get --root "$R" odd-key -o "$tmp/mode.$want") || fail "get -o under umask $mask"
        [ "$(stat -c %a "$tmp/mode.$want")" = "$want" ] || fail "umask ${mask%%:*}: mode $(stat -c %a "$tmp/mode.$want")"
    done

    # put --json: the id, the cached size and what happened.
    run_in 0 "$tmp/odd" put --root "$R" --json json-key
    is_json
    has_out "{\"id\": \"$(sha json-key)\", \"size\": 6, \"result\": \"stored\"}"
    run 0 put --root "$R" --json json-key "$tmp/other"
    has_out "\"size\": 6, \"result\": \"already_cached\"}"

    # id prints what put stores under, and stores nothing.
    run 0 id never-put
    [ "$(cat "$tmp/out")" = "$(sha never-put)" ] || fail "id printed '$(cat "$tmp/out")'"
    run 1 get --root "$R" never-put
}

# WQCACHE_MAX_BYTES lowers the eviction limit and never raises it; put reads
# standard input no further than the limit allows.
case_limit() {
    local R=$tmp/m k
    head -c 1000 /dev/urandom >"$tmp/k1000"
    for k in a b c d; do
        WQCACHE_MAX_BYTES=3000 run 0 put --root "$R" "$k" "$tmp/k1000"
    done
    WQCACHE_MAX_BYTES=3000 run 0 stat --root "$R"
    has_out "^limit: *3000 "
    has_out "^generation: *[1-9]"   # the eviction rewrote the index
    run 0 ls --root "$R"
    [ "$(wc -l <"$tmp/out")" -lt 4 ] || fail "nothing evicted above WQCACHE_MAX_BYTES=3000: $(cat "$tmp/out")"
    grep -q "^$(sha d) " "$tmp/out" || fail "the newest object went: $(cat "$tmp/out")"
    # Without the setting the same objects stay; a larger value changes nothing.
    local D=$tmp/m2
    for k in a b c d; do run 0 put --root "$D" "$k" "$tmp/k1000"; done
    run 0 ls --root "$D"
    [ "$(wc -l <"$tmp/out")" -eq 4 ] || fail "evicted without the setting: $(cat "$tmp/out")"
    local v
    for v in 500000 0 12x -5 ""; do
        WQCACHE_TEST_FREE_BYTES=200000 WQCACHE_MAX_BYTES=$v run 0 stat --root "$D"
        has_out "^limit: *100000 "
    done
    # An object above the lower limit is refused and named by it.
    WQCACHE_MAX_BYTES=999 run 2 put --root "$D" e "$tmp/k1000"
    has_err "its limit is 999 bytes (999 B: WQCACHE_MAX_BYTES)"

    # 2 GiB from a pipe against a 100 MB limit: refused with the limit, read no
    # further than it, the tool's peak resident memory below 200 MB.
    if command -v python3 >/dev/null 2>&1; then
        W="$W" R="$tmp/big-root" python3 - >"$tmp/rss" 2>"$tmp/err" <<'PY'
import os, resource, subprocess
env = dict(os.environ, WQCACHE_MAX_BYTES="100000000")
gen = subprocess.Popen(["head", "-c", str(2 << 30), "/dev/zero"], stdout=subprocess.PIPE)
tool = subprocess.Popen([os.environ["W"], "put", "--root", os.environ["R"], "big"], stdin=gen.stdout,
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
gen.stdout.close()
err = tool.communicate()[1].decode()
gen.wait()
# The largest of the children waited for: the tool (head is small), in KiB.
print(tool.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)
print(err, end="")
PY
        local rc peak
        read -r rc peak <"$tmp/rss"
        [ "$rc" = 2 ] || fail "put of 2 GiB above the limit answered $rc: $(cat "$tmp/rss" "$tmp/err")"
        grep -q "^wqcache put: standard input holds more than the cache at $tmp/big-root keeps: its limit is 100000000 bytes" \
            "$tmp/rss" || fail "put of 2 GiB said: $(cat "$tmp/rss")"
        if [ -n "${WQTEST_SANITIZED:-}" ]; then
            echo "a sanitized build: the memory bound is not checked" >&2
        else
            [ "$peak" -lt 200000000 ] || fail "put of 2 GiB above a 100 MB limit took $peak bytes of memory"
        fi
    else
        echo "no python3 to measure the memory of a put: skipped" >&2
    fi
}

# rm removes one object, its record and data file; others and other processes
# go on with the index as it is now.
case_rm() {
    [ -x "$HOLDER" ] || { fail "no holder program"; return; }
    local R=$tmp/r k
    for k in one two three; do
        printf 'bytes of %s' "$k" >"$tmp/in.$k"
        run 0 put --root "$R" "$k" "$tmp/in.$k"
    done
    # Another process holds the index loaded and an object open for writing.
    "$HOLDER" "$R" held "$tmp/ready" "$tmp/go" 0 "bytes of the holder" &
    local holder=$!
    wait_for_file "$tmp/ready"
    run 1 rm --root "$R" held
    has_err "another process is writing it now"
    # put --json of an object being written: its size is not known yet.
    run 1 put --root "$R" --json held "$tmp/in.one"
    is_json
    has_out "{\"id\": \"$(sha held)\", \"size\": null, \"result\": \"being_written\"}"
    run 1 stat --root "$R" held
    has_out "^state: *being written$"

    run 0 rm --root "$R" two
    has_err "removed $(sha two) (12 bytes)"
    [ ! -e "$(data_path "$(sha two)" "$R")" ] || fail "rm left the data file"
    run 1 get --root "$R" two
    run 1 rm --root "$R" two
    has_err "not cached: two"
    run 0 rm --root "$R" -q --id "$(sha three)"
    [ ! -s "$tmp/err" ] || fail "rm -q said: $(cat "$tmp/err")"

    # The holder's write comes after the removals, into the index as it is now.
    touch "$tmp/go"
    wait "$holder" || fail "the holder ended with $?"
    run 0 ls --root "$R" --sort id
    [ "$(awk '{print $1}' "$tmp/out")" = "$(printf '%s\n' "$(sha one)" "$(sha held)" | sort)" ] ||
        fail "ls after rm: $(cat "$tmp/out")"
    run 0 verify --root "$R"
    # Several keys at once, in one rewrite; one not cached makes it answer 1.
    printf 'x' >"$tmp/in.x"
    run 0 put --root "$R" x1 "$tmp/in.x"
    run 0 put --root "$R" x2 "$tmp/in.x"
    run 1 rm --root "$R" --json x1 x2 never
    is_json
    has_out "{\"key\": \"x1\", \"id\": \"$(sha x1)\", \"result\": \"removed\", \"size\": 1}"
    has_out "{\"key\": \"never\", \"id\": \"$(sha never)\", \"result\": \"not_cached\", \"size\": null}"
    has_err "removed $(sha x2) (1 byte)$"
    has_err "not cached: never"
    run 1 ls --root "$R" x1
    # A removed key can be stored anew, with new bytes.
    printf 'new bytes' >"$tmp/in.new"
    run 0 put --root "$R" two "$tmp/in.new"
    run 0 get --root "$R" two
    same_file "$tmp/in.new" "$tmp/out"
    run 0 get --root "$R" one
    same_file "$tmp/in.one" "$tmp/out"
    run 0 stat --root "$R"
    has_out "^objects: *3$"
    has_out "^generation: *3$"
}

# The library's trace lines stay off unless asked for; -q silences what only
# informs.
case_output() {
    local R=$tmp/o
    printf 'some bytes' >"$tmp/in"
    run 0 put --root "$R" k "$tmp/in"
    rm "$(data_path "$(sha k)" "$R")"
    run 1 get --root "$R" k
    [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "get said more than its own line: $(cat "$tmp/err")"
    has_err "^wqcache get: cached, but its data file cannot be read"
    # That get's release removed the lost object: it is stored and lost anew.
    run 1 get --root "$R" k
    has_err "not cached: k"
    local how
    for how in "-v get" "get -v" "WQCACHE_TRACE_LEVEL=0 get"; do
        run 0 put --root "$R" k "$tmp/in"
        rm "$(data_path "$(sha k)" "$R")"
        # shellcheck disable=SC2086
        env ${how%%get*} "$W" ${how#*=0 } --root "$R" k </dev/null >"$tmp/out" 2>"$tmp/err"
        has_err "read_data_from_file"
    done

    run 0 put --root "$R" -q other "$tmp/in"
    run 0 -q put --root "$R" other "$tmp/in"
    [ ! -s "$tmp/err" ] || fail "put -q said: $(cat "$tmp/err")"
    [ "$(cat "$tmp/out")" = "$(sha other)" ] || fail "put -q printed '$(cat "$tmp/out")'"
    run 1 get --root "$R" -q missing
    has_err "not cached: missing"

    # Progress: on a terminal only, and only for work longer than a second.
    if ! command -v script >/dev/null 2>&1 || ! script -qec true /dev/null >/dev/null 2>&1; then
        echo "no pseudo-terminal can be made here: the progress checks are skipped" >&2
    else
        local feed="(head -c 3000000 /dev/zero; sleep 1.5; head -c 3000000 /dev/zero)"
        script -qec "bash -c '$feed | $W put --root $R slow-input'" /dev/null >"$tmp/tty" 2>&1 ||
            fail "put on a terminal: $(cat "$tmp/tty")"
        grep -q "reading standard input: " "$tmp/tty" || fail "no progress on a terminal: $(cat -v "$tmp/tty")"
        bash -c "$feed | $W put --root $R slow-input2" >"$tmp/out" 2>"$tmp/err" </dev/null
        [ ! -s "$tmp/err" ] || fail "progress off a terminal: $(cat -v "$tmp/err")"
        # A check shorter than a second draws no progress; -q none at all.
        script -qec "$W verify --root $R" /dev/null >"$tmp/tty" 2>&1
        ! grep -q "wqcache verify: " "$tmp/tty" || fail "verify drew progress in a short run: $(cat -v "$tmp/tty")"
        script -qec "bash -c '$feed | $W put -q --root $R slow-input3'" /dev/null >"$tmp/tty" 2>&1
        ! grep -q "reading standard input: " "$tmp/tty" || fail "put -q drew progress: $(cat -v "$tmp/tty")"
    fi
}

# Commands that only look never create a root, from --root or from the setting.
case_read_only() {
    local R=$tmp/none c
    for c in "stat" "ls" "verify" "get k" "rm k"; do
        # shellcheck disable=SC2086
        WQCACHE_DIR=$R run 1 $c
        has_err "no cache at $R"
        # shellcheck disable=SC2086
        run 1 $c
        has_err "no cache at $XDG_CACHE_HOME/orb_conf/wqcache"
    done
    WQCACHE_DIR=$R run 0 id k
    # A root too long for the cache is refused before any of it is made.
    local long=$tmp/$(printf 'd%.0s' $(seq 1 190))
    printf 'x' >"$tmp/in1"
    run 2 put --root "$long/sub" k "$tmp/in1"
    has_err "is longer than 181 characters"
    [ ! -e "$long" ] || fail "a root too long was made"
    [ ! -e "$R" ] && [ ! -e "$XDG_CACHE_HOME" ] || fail "a command that only looks made a root"
    # A root without an index: nothing cached, and no index made by looking.
    mkdir -p "$R"
    run 1 get --root "$R" k
    has_err "not cached: k"
    run 1 rm --root "$R" k
    [ -z "$(ls -A "$R")" ] || fail "looking made $(ls -A "$R")"
    # A root whose state file is gone (no process of it runs): looking at it
    # makes none, and finds what is cached.
    printf 'bytes' >"$tmp/in2"
    run 0 put --root "$R" k "$tmp/in2"
    rm -f "$R/wqcache.shm"
    run 0 stat --root "$R"
    has_out "^objects: *1$"
    run 0 ls --root "$R"
    run 0 get --root "$R" k
    run 0 verify --root "$R"
    [ ! -e "$R/wqcache.shm" ] || fail "a command that only looks made the state file"
}

# With a standard stream closed the tool does nothing and says so where it can:
# no file it opens can take the stream's number (an object's bytes meant for
# standard output would land in it), and output that cannot arrive is never
# reported as written. Another process keeps the shared segment alive meanwhile.
case_closed_streams() {
    [ -x "$HOLDER" ] || { fail "no holder program"; return; }
    local R=$tmp/s
    head -c 3000000 /dev/urandom >"$tmp/in"
    run 0 put --root "$R" k "$tmp/in"
    "$HOLDER" "$R" held "$tmp/ready" "$tmp/go" 0 "bytes of the holder" &
    local holder=$!
    wait_for_file "$tmp/ready"
    "$W" put --root "$R" k2 "$tmp/in" <&- >&- 2>&-
    [ $? -eq 2 ] || fail "put with 0-2 closed did not answer 2"
    "$W" get --root "$R" k <&- >&- 2>"$tmp/err"
    [ $? -eq 2 ] || fail "get with 0 and 1 closed did not answer 2"
    has_err "^wqcache: standard input and standard output are closed; nothing done"
    "$W" get --root "$R" k >&- 2>"$tmp/err" </dev/null
    [ $? -eq 2 ] || fail "get with 1 closed did not answer 2"
    has_err "^wqcache: standard output is closed; nothing done"
    "$W" get --root "$R" k -o "$tmp/got" <&- 2>"$tmp/err" >/dev/null
    [ $? -eq 2 ] || fail "get -o with 0 closed did not answer 2"
    has_err "^wqcache: standard input is closed"
    [ ! -e "$tmp/got" ] || fail "get -o with 0 closed wrote its file"
    "$W" get --root "$R" missing </dev/null >/dev/null 2>&-
    [ $? -eq 2 ] || fail "get of a missing object with 2 closed did not answer 2"
    run 0 put --root "$R" k3 "$tmp/in"
    touch "$tmp/go"
    wait "$holder" || fail "the holder ended with $?"
    run 0 stat --root "$R"
    has_out "^objects: *3$"
    has_out "^being written now: *0$"
    run 0 verify --root "$R"

    # Output that cannot be written fails the command, whatever it printed.
    local c
    for c in "id k" "help" "help put" "--help" "--version" "ls --root $R" "stat --root $R" "get --root $R k" \
        "put --root $R k3 $tmp/in" "verify --root $R"; do
        # shellcheck disable=SC2086
        "$W" $c </dev/null >/dev/full 2>"$tmp/err"
        local rc=$?
        [ $rc -eq 2 ] || fail "wqcache $c >/dev/full answered $rc, not 2"
        has_err "cannot write standard output"
        [ "$(grep -c "cannot write" "$tmp/err")" -eq 1 ] || fail "wqcache $c >/dev/full: not one line: $(cat "$tmp/err")"
    done
}

# plain_err TEXT: the tool's message says TEXT in its own words, names no
# internal function or module, and points at -v.
plain_err() {
    grep -qE -e "$1" "$tmp/err" || fail "stderr lacks '$1': $(head -c 2000 "$tmp/err")"
    ! grep -qE 'WQCacheIndex::|wqcache: wqcache|WQ_Mutex:|WQ_Shared:|\[V120\]|CacheEntry_' "$tmp/err" ||
        fail "stderr names the library's insides: $(cat "$tmp/err")"
    grep -q -e "-v tells more" "$tmp/err" || fail "stderr does not point at -v: $(cat "$tmp/err")"
}

# A failure of the library shows its cause in plain words; -v shows the library's
# own line beside it. Each fault is made where this machine allows it.
case_reasons() {
    local R=$tmp/x
    printf 'some bytes' >"$tmp/in"
    run 0 put --root "$R" k "$tmp/in"
    run 0 put --root "$R" k2 "$tmp/in"
    local id
    id=$(sha k)

    # A root that cannot be written: immutable for the superuser (whom modes do
    # not stop), without write permission for anyone else.
    local locked=""
    if [ "$(id -u)" -eq 0 ]; then
        chattr +i "$R" 2>/dev/null && locked=immutable
    else
        chmod 555 "$R" && locked=mode
    fi
    if [ -n "$locked" ]; then
        # It is read from a state of this process's own: its objects read back,
        # nothing is made there, and writes are refused at once with the reason.
        run 0 get --root "$R" k
        run 2 put --root "$R" k3 "$tmp/in"
        plain_err "^wqcache put: cannot open 'k3' in the cache: the cache root is read-only for this process \($R\)"
        run 2 -v put --root "$R" k3 "$tmp/in"
        has_err "is read-only for this process: no writer made"
        run 2 rm --root "$R" k
        plain_err "^wqcache rm: cannot remove $id: .*read-only for this process"
        [ -e "$(data_path "$id" "$R")" ] || fail "rm deleted a data file of a root it may not write"
        run 2 clear --root "$R"
        has_out "^cleared $R in part: 0 of 2 objects, 0 B removed; 2 stayed$"
        has_out "^stayed: $(sha k2) (record"
        plain_err "^wqcache clear: 2 of 2 objects stayed: "
        if [ "$locked" = immutable ]; then chattr -i "$R"; else chmod 755 "$R"; fi
        run 0 clear --root "$R"
        has_out "^cleared $R: 2 objects, 20 B removed$"
    else
        echo "no root that cannot be written can be made here: skipped" >&2
    fi

    # A full volume: a file system of 4 MiB, mounted where the superuser can. The
    # cache is made first (its shared state file takes its room at once), then
    # the volume is filled but for 200 kB.
    if [ "$(id -u)" -eq 0 ] && mkdir -p "$tmp/small" && mount -t tmpfs -o size=4m tmpfs "$tmp/small" 2>/dev/null; then
        printf 'x' >"$tmp/one"
        WQCACHE_TEST_FREE_BYTES=100000000 run 0 put --root "$tmp/small/r" first "$tmp/one"
        local avail
        avail=$(df -B1 --output=avail "$tmp/small" | tail -1)
        head -c $((avail - 200000)) /dev/zero >"$tmp/small/fill"
        head -c 300000 /dev/urandom >"$tmp/300k"
        # The free space the limit is made from is said to be larger: the write
        # itself meets the full volume.
        WQCACHE_TEST_FREE_BYTES=100000000 run 2 put --root "$tmp/small/r" k "$tmp/300k"
        plain_err "^wqcache put: cannot store 'k': no space left on device \($tmp/small/r/"
        # Where even the shared state file finds no room, the cache cannot be opened.
        WQCACHE_TEST_FREE_BYTES=100000000 run 2 put --root "$tmp/small/r2" k "$tmp/one"
        plain_err "^wqcache put: cannot open the cache at $tmp/small/r2: no space left on device"
        umount "$tmp/small"
    else
        echo "no small file system can be mounted here: the full volume is skipped" >&2
    fi
    # The shared state file of another user in the root (the Troubleshooting case).
    if [ "$(id -u)" -eq 0 ] && id -u nobody >/dev/null 2>&1; then
        mkdir -m 700 "$tmp/foreign"
        : >"$tmp/foreign/wqcache.shm"
        chown nobody "$tmp/foreign/wqcache.shm"
        run 2 put --root "$tmp/foreign" k "$tmp/in"
        plain_err "^wqcache put: cannot open the cache at $tmp/foreign: the cache's lock object belongs to another user \(uid [0-9]+\)"
    fi
}

# The manual page renders without a warning; the completion knows the commands.
case_shell_files() {
    local dir
    dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tools/wqcache" && pwd)
    if command -v groff >/dev/null 2>&1; then
        LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$dir/wqcache.1" 2>"$tmp/err" || fail "groff answered $?"
        [ ! -s "$tmp/err" ] || fail "groff warned: $(cat "$tmp/err")"
        local c
        for c in put get id rm ls stat verify clear demo; do
            grep -q "^\.BI\? $c\b" "$dir/wqcache.1" || fail "the manual page lacks $c"
        done
        # Every setting the library reads, in the manual page and in --help; the
        # version the tool says and the page's.
        local s
        "$W" --help >"$tmp/out" 2>&1
        for s in WQCACHE_DIR WQCACHE_LOCK_TIMEOUT_MS WQCACHE_MAX_BYTES WQCACHE_TRACE_LEVEL WQCACHE_TRACE_FILE WQCACHE_TRACE_FILE_LINE; do
            grep -q "^\.B $s$" "$dir/wqcache.1" || fail "the manual page lacks $s"
            has_out "^  $s "
        done
        grep -q 'LOCALAPPDATA' "$dir/wqcache.1" || fail "the manual page lacks the Windows root"
        local v
        v=$("$W" --version | awk '{print $2}')
        grep -q "^\.TH WQCACHE 1 \"[0-9-]*\" \"orb_conf_wqcache $v\"" "$dir/wqcache.1" ||
            fail "the manual page's version is not $v: $(head -1 "$dir/wqcache.1")"
    else
        echo "groff not installed: the manual page is not rendered" >&2
    fi
    # shellcheck disable=SC1091
    source "$dir/wqcache.bash-completion"
    local case_ want
    for case_ in "r|rm" "--root /tmp get --|--wait" "help v|verify" "demo --k|--keep" "ls --sort s|size"; do
        local line=${case_%|*}
        want=${case_#*|}
        read -r -a COMP_WORDS <<<"wqcache $line"
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMPREPLY=()
        _wqcache
        printf '%s\n' "${COMPREPLY[@]}" | grep -qx -e "$want" || fail "completion of '$line': ${COMPREPLY[*]}"
    done
    # What must not be offered: file names for put's KEY, --root for id. The
    # current word is empty or a prefix of a name in this directory.
    : >"$tmp/afile"
    local line no
    for case_ in "put |afile" "--root /tmp put --wait 1 |afile" "id --|--root"; do
        line=${case_%|*}
        no=${case_#*|}
        read -r -a COMP_WORDS <<<"wqcache $line"
        [ "${line: -1}" = " " ] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMPREPLY=()
        (cd "$tmp" && _wqcache && ! printf '%s\n' "${COMPREPLY[@]}" | grep -qx -e "$no") ||
            fail "completion of '$line' offers $no: ${COMPREPLY[*]}"
    done
    read -r -a COMP_WORDS <<<"wqcache put key a"
    COMP_CWORD=3
    COMPREPLY=()
    (cd "$tmp" && _wqcache && printf '%s\n' "${COMPREPLY[@]}" | grep -qx afile) ||
        fail "completion of put's FILE lacks afile"
}

# wait_for_text FILE TEXT: waits (60 s at most) until FILE holds TEXT.
wait_for_text() {
    wait_until 60 grep -q -e "$2" "$1" 2>/dev/null || fail "'$2' never showed in $1: $(cat "$1" 2>/dev/null)"
}

# Another process holds an object open for writing: put and get say so, and
# with --wait they wait for its write and then take its bytes.
case_pending() {
    [ -x "$HOLDER" ] || { fail "no holder program"; return; }
    local R=$tmp/p
    printf 'bytes of the tool' >"$tmp/in"
    "$HOLDER" "$R" held-key "$tmp/ready" "$tmp/go" 0 "bytes of the holder" &
    local holder=$!
    wait_for_file "$tmp/ready" || fail "the holder never opened its object"

    run 1 put --root "$R" held-key "$tmp/in"
    has_err "another process is writing it now"
    run 1 get --root "$R" held-key
    has_err "another process is writing it now"
    run 1 get --root "$R" --wait 0.2 held-key
    has_err "still writing it after 0.2 s"

    # Both wait; the holder writes once they say they are waiting.
    "$W" put --root "$R" --wait 60 held-key "$tmp/in" >"$tmp/put.out" 2>"$tmp/put.err" </dev/null &
    local putter=$!
    "$W" get --root "$R" --wait 60 held-key >"$tmp/get.out" 2>"$tmp/get.err" </dev/null &
    local getter=$!
    wait_for_text "$tmp/put.err" "waiting up to 60 s"
    wait_for_text "$tmp/get.err" "waiting up to 60 s"
    touch "$tmp/go"
    wait "$holder" || fail "the holder ended with $?"
    wait "$putter" || fail "put --wait answered $?: $(cat "$tmp/put.err")"
    wait "$getter" || fail "get --wait answered $?: $(cat "$tmp/get.err")"
    grep -q "written meanwhile by another process" "$tmp/put.err" || fail "put --wait: $(cat "$tmp/put.err")"
    [ "$(cat "$tmp/put.out")" = "$(sha held-key)" ] || fail "put --wait printed $(cat "$tmp/put.out")"
    [ "$(cat "$tmp/get.out")" = "bytes of the holder" ] || fail "get --wait gave '$(cat "$tmp/get.out")'"
    run 0 get --root "$R" held-key
    [ "$(cat "$tmp/out")" = "bytes of the holder" ] || fail "get gave '$(cat "$tmp/out")'"
}

# The writer that put --wait and get --wait wait for ends without storing the
# object: it releases its claim unwritten, or it is killed. They notice within
# one poll: put stores its own bytes, get says the object is not cached and
# gives the claim it took back.
case_writer_gone() {
    [ -x "$PEER" ] || { fail "no peer program"; return; }
    local R=$tmp/w case_ end cmd key peer rc
    for case_ in drop:put drop:get kill:put kill:get; do
        end=${case_%%:*} cmd=${case_#*:} key=gone-$end-$cmd
        printf 'bytes of %s' "$key" >"$tmp/in.$key"
        # The peer claims the object and holds the claim until told to drop it;
        # then it lives on until the end of the case, so only the release ends
        # its write. Killed, it never gets that far.
        WQCACHE_DIR=$R "$PEER" init "claim:$key" "signal:$tmp/claimed.$key" "wait:$tmp/drop.$key" "drop:$key" \
            "wait:$tmp/done.$key" end &
        peer=$!
        wait_for_file "$tmp/claimed.$key" || fail "$case_: the peer never claimed $key"
        if [ "$cmd" = put ]; then
            "$W" put --root "$R" --json --wait 30 "$key" "$tmp/in.$key" >"$tmp/out.$key" 2>"$tmp/err.$key" </dev/null &
        else
            "$W" get --root "$R" --wait 30 "$key" >"$tmp/out.$key" 2>"$tmp/err.$key" </dev/null &
        fi
        local tool=$!
        wait_for_text "$tmp/err.$key" "waiting up to 30 s"
        if [ "$end" = drop ]; then
            touch "$tmp/drop.$key"
        else
            kill -KILL "$peer"
        fi
        wait "$tool"
        rc=$?
        touch "$tmp/done.$key"
        wait "$peer"
        if [ "$end" = drop ]; then
            [ $? -eq 0 ] || fail "$case_: the peer failed"
        fi
        if [ "$cmd" = put ]; then
            [ $rc -eq 0 ] || fail "$case_: put --wait answered $rc: $(cat "$tmp/err.$key")"
            grep -q "{\"id\": \"$(sha "$key")\", \"size\": $(file_size "$tmp/in.$key"), \"result\": \"stored\"}" \
                "$tmp/out.$key" || fail "$case_: put --wait printed $(cat "$tmp/out.$key")"
            grep -q "ended without storing it; storing these bytes" "$tmp/err.$key" ||
                fail "$case_: put --wait said $(cat "$tmp/err.$key")"
            run 0 get --root "$R" "$key"
            same_file "$tmp/in.$key" "$tmp/out"
        else
            [ $rc -eq 1 ] || fail "$case_: get --wait answered $rc: $(cat "$tmp/err.$key")"
            grep -q "^wqcache get: not cached: $key (the process that was writing it ended without storing it)$" \
                "$tmp/err.$key" || fail "$case_: get --wait said $(cat "$tmp/err.$key")"
            [ ! -s "$tmp/out.$key" ] || fail "$case_: get --wait wrote $(cat "$tmp/out.$key")"
            # The claim get took to look is given back: the object can be stored.
            run 0 put --root "$R" --json "$key" "$tmp/in.$key"
            has_out "\"result\": \"stored\"}"
            run 0 get --root "$R" "$key"
            same_file "$tmp/in.$key" "$tmp/out"
        fi
    done
    run 0 stat --root "$R"
    has_out "^objects: *4$"
    run 0 verify --root "$R"
}

# The counters of all processes of a root, kept in its state file: also while
# no process runs, so that the tool's commands see what ended ones counted.
case_counters() {
    [ -x "$HOLDER" ] || { fail "no holder program"; return; }
    # Two commands, each a process that ends: the third sees what they counted.
    local Q=$tmp/c2
    printf 'counted bytes' >"$tmp/in"
    run 0 put --root "$Q" a "$tmp/in"
    run 0 get --root "$Q" a
    run 0 stat --root "$Q" --json
    has_out '"hits": 1, "misses": 1, "writes": 1, "evictions": 0'

    local R=$tmp/c
    printf 'counted bytes' >"$tmp/in"
    "$HOLDER" "$R" held "$tmp/ready" "$tmp/go" 0 "bytes of the holder" &
    local holder=$!
    wait_for_file "$tmp/ready" || fail "the holder never opened its object"
    run 0 put --root "$R" a "$tmp/in"
    run 0 get --root "$R" a
    run 0 get --root "$R" a
    run 1 get --root "$R" absent
    run 0 stat --root "$R"
    has_out "^hits: *2$"
    has_out "^misses: *3$"
    has_out "^writes: *1$"
    has_out "^evictions: *0$"
    run 0 stat --root "$R" --json
    is_json
    has_out '"hits": 2, "misses": 3, "writes": 1, "evictions": 0'
    touch "$tmp/go"
    wait "$holder" || fail "the holder ended with $?"
    # The last process out (it wrote its object) leaves them for the next.
    run 0 stat --root "$R"
    has_out "^hits: *2$"
    has_out "^writes: *2$"
    run 0 stat --root "$R" -v
    has_out "^  stale_table: *[0-9][0-9]*$"
    run 0 stat --root "$R" --reset
    run 0 stat --root "$R" --json
    has_out '"hits": 0, "misses": 0, "writes": 0, "evictions": 0'
    run 0 get --root "$R" a
    run 0 stat --root "$R" -z
    run 0 stat --root "$R"
    has_out "^hits: *0$"
}

case_ls_stat() {
    local R=$tmp/l
    head -c 10 /dev/urandom >"$tmp/s10"
    head -c 3000 /dev/urandom >"$tmp/s3000"
    head -c 500 /dev/urandom >"$tmp/s500"
    run 0 put --root "$R" small "$tmp/s10"
    run 0 put --root "$R" large "$tmp/s3000"
    run 0 put --root "$R" middle "$tmp/s500"

    run 0 ls --root "$R"
    [ "$(wc -l <"$tmp/out")" -eq 3 ] || fail "ls gave $(wc -l <"$tmp/out") lines, not 3"
    local line_re='^[0-9a-f]{64} +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}$'
    [ "$(grep -Ec "$line_re" "$tmp/out")" -eq 3 ] || fail "ls lines not as expected: $(cat "$tmp/out")"
    # Index order, with each id's size.
    [ "$(awk '{print $1, $2}' "$tmp/out" | tr '\n' ' ')" = "$(sha small) 10 $(sha large) 3000 $(sha middle) 500 " ] ||
        fail "ls ids and sizes: $(cat "$tmp/out")"

    # Only the records of the keys asked for; one not cached answers 1.
    run 0 ls --root "$R" middle small
    [ "$(awk '{print $1}' "$tmp/out" | tr '\n' ' ')" = "$(sha small) $(sha middle) " ] || fail "ls KEY: $(cat "$tmp/out")"
    run 1 ls --root "$R" --id "$(sha large)" "$(sha nothing)"
    [ "$(wc -l <"$tmp/out")" -eq 1 ] || fail "ls --id: $(cat "$tmp/out")"
    has_err "not cached: $(sha nothing)"
    run 0 stat --root "$R" middle
    has_out "^id: *$(sha middle)$"
    has_out "^state: *cached$"
    has_out "^size: *500 bytes"
    has_out "^data file: *$(data_path "$(sha middle)" "$R")$"
    run 1 stat --root "$R" --json middle nothing
    is_json
    has_out "\"key\": \"nothing\", \"id\": \"$(sha nothing)\", \"state\": \"not_cached\"}"
    run 0 get --root "$R" --json small
    is_json
    has_out "^{\"key\": \"small\", \"id\": \"$(sha small)\", \"result\": \"cached\", \"size\": 10, \"flag\": 0, "
    run 0 get --root "$R" --json small -o "$tmp/small.json-copy"
    same_file "$tmp/s10" "$tmp/small.json-copy"
    run 1 get --root "$R" --json nothing
    has_out "\"result\": \"not_cached\"}"

    run 0 ls --root "$R" --sort size
    [ "$(awk '{print $2}' "$tmp/out" | tr '\n' ' ')" = "3000 500 10 " ] || fail "--sort size: $(cat "$tmp/out")"
    run 0 ls --root "$R" --sort id
    [ "$(awk '{print $1}' "$tmp/out")" = "$(printf '%s\n' "$(sha small)" "$(sha large)" "$(sha middle)" | sort)" ] ||
        fail "--sort id: $(cat "$tmp/out")"

    run 0 ls --root "$R" --json
    is_json
    [ "$(grep -c '"id": ' "$tmp/out")" -eq 3 ] || fail "ls --json: $(cat "$tmp/out")"
    has_out "\"id\": \"$(sha large)\", \"size\": 3000"

    run 0 stat --root "$R"
    has_out "^objects: *3$"
    has_out "^bytes: *3510 "
    has_out "^index size: *929 bytes"     # 8 + 3 x 307
    has_out "^generation: *0$"
    has_out "^being written now: *0$"
    run 0 stat --root "$R" --json
    is_json
    has_out '"objects": 3, "bytes": 3510'
    has_out '"index_size": 929'

    # Opening an object stamps its access (in seconds): after a read in a later
    # second than the writes, "small" is the newest.
    local written_at
    written_at=$(date +%s)
    wait_until 5 clock_past "$written_at" || fail "the clock did not move on"
    run 0 get --root "$R" small -o "$tmp/small.out"
    run 0 ls --root "$R" --sort access
    [ "$(tail -n 1 "$tmp/out" | awk '{print $1}')" = "$(sha small)" ] || fail "--sort access: $(cat "$tmp/out")"

    # A foreign file and directory under the root stay through a clear, and
    # the directory level that holds a foreign file stays with it.
    echo thesis >"$R/thesis.tex"
    mkdir -p "$R/sub" && echo notes >"$R/sub/notes"
    local id
    id=$(sha small)
    echo mine >"$R/${id:0:1}/${id:0:2}/notes.txt"
    run 0 clear --root "$R" --json
    is_json
    has_out "\"result\": \"cleared\", \"objects\": 3, \"removed\": 3, \"bytes\": 3510, \"stayed\": \[\]}"
    [ "$(cat "$R/thesis.tex")" = thesis ] || fail "clear removed thesis.tex"
    [ "$(cat "$R/sub/notes")" = notes ] || fail "clear removed sub/notes"
    [ "$(cat "$R/${id:0:1}/${id:0:2}/notes.txt")" = mine ] || fail "clear removed a file among the data files"
    [ ! -e "$(data_path "$id" "$R")" ] || fail "clear left a data file"
    rm -r "$R/thesis.tex" "$R/sub" "$R/${id:0:1}"

    # A directory that holds no index is no cache: refused unless forced.
    local D=$tmp/docs
    mkdir -p "$D/sub" && echo thesis >"$D/thesis.tex" && echo x >"$D/sub/x"
    run 2 clear --root "$D"
    has_err "no cache index"
    [ ! -e "$D/wqcache.idx" ] || fail "a refused clear made an index"
    run 0 clear --root "$D" --force
    [ "$(cat "$D/thesis.tex")" = thesis ] && [ "$(cat "$D/sub/x")" = x ] || fail "clear --force removed foreign files"
    run 0 ls --root "$R"
    [ ! -s "$tmp/out" ] || fail "ls after clear: $(cat "$tmp/out")"
    run 0 stat --root "$R"
    has_out "^objects: *0$"
    run 1 get --root "$R" small
    run 0 ls --root "$R" --json
    is_json
    # One of each: the words agree with the numbers.
    printf 'x' >"$tmp/s1"
    run 0 put --root "$R" one "$tmp/s1"
    run 0 verify --root "$R"
    has_out "1 record, 1 data file; no problems found"
    run 0 clear --root "$R"
    has_out "^cleared $R: 1 object, 1 B removed$"
    # A root that does not exist is not made to clear it.
    run 1 clear --root "$tmp/no-root"
    has_err "no cache at $tmp/no-root"
    [ ! -e "$tmp/no-root" ] || fail "clear made the root it was to clear"
}

case_verify() {
    local R=$tmp/v
    local k
    for k in a b c d; do
        printf 'the bytes of %s, and some more' "$k" >"$tmp/in"
        run 0 put --root "$R" "$k" "$tmp/in"
    done
    run 0 verify --root "$R"
    has_out "4 records, 4 data files; no problems found"
    cp "$R/wqcache.idx" "$tmp/idx.before"

    local da db dc dd orphan
    da=$(data_path "$(sha a)" "$R")
    db=$(data_path "$(sha b)" "$R")
    dc=$(data_path "$(sha c)" "$R")
    dd=$(data_path "$(sha d)" "$R")
    orphan=$(data_path "$(sha never-stored)" "$R")
    rm "$da"
    truncate -s 3 "$db"
    mkdir -p "$(dirname "$orphan")"
    echo junk >"$orphan"
    echo partial >"$R/wqcache.idx.tmp"
    echo "my notes" >"$R/notes.txt"

    run 1 verify --root "$R"
    has_out "data file missing: $da"
    has_out "data file is 3 bytes, shorter than the record's 29: $db"
    has_out "data file that no record names: $orphan"
    has_out "temporary file .*: $R/wqcache.idx.tmp"
    has_out "does not make (left alone): $R/notes.txt"
    [ "$(grep -c '^problem:' "$tmp/out")" -eq 5 ] || fail "verify: $(cat "$tmp/out")"
    lacks_out "$dc"
    [ -e "$orphan" ] || fail "verify without --repair removed $orphan"

    run 1 verify --root "$R" --json
    is_json
    has_out '"problem_count": 5'
    has_out "data file missing: $da"
    has_out "{\"kind\": \"data_file_missing\", \"id\": \"$(sha a)\", \"path\": \"$da\", "
    has_out "{\"kind\": \"data_file_short\", \"id\": \"$(sha b)\", \"path\": \"$db\", "
    has_out "{\"kind\": \"unnamed_data_file\", \"id\": \"$(sha never-stored)\", \"path\": \"$orphan\", "
    has_out "{\"kind\": \"foreign_entry\", \"path\": \"$R/notes.txt\", "
    has_out '"removed": \[\]'

    # --repair removes the unnamed files and the records without a whole data
    # file, through the cache's removal; nothing else.
    run 1 verify --root "$R" --repair
    has_out "removed: $orphan"
    has_out "removed: $R/wqcache.idx.tmp"
    has_out "removed: record of $(sha a) (29 bytes), its data file not whole"
    has_out "removed: record of $(sha b) (29 bytes), its data file not whole"
    [ ! -e "$orphan" ] || fail "--repair left $orphan"
    [ ! -e "$R/wqcache.idx.tmp" ] || fail "--repair left the temporary file"
    [ -e "$R/notes.txt" ] || fail "--repair removed a file the cache does not make"
    [ ! -e "$db" ] || fail "--repair left the short data file $db"
    [ -e "$dc" ] && [ -e "$dd" ] || fail "--repair removed a whole data file"
    [ ! -e "$da" ] || fail "a missing data file came back"
    [ "$(file_size "$R/wqcache.idx")" -eq $((8 + 2 * 307)) ] || fail "--repair left $(file_size "$R/wqcache.idx") bytes of index"

    run 1 verify --root "$R"
    [ "$(grep -c '^problem:' "$tmp/out")" -eq 1 ] || fail "verify after --repair: $(cat "$tmp/out")"
    has_out "2 records, 2 data files"
    lacks_out "no record names"
    # The objects can be stored again; the others kept their bytes.
    printf 'the bytes of %s, and some more' b >"$tmp/in"
    run 0 put --root "$R" b "$tmp/in"
    run 0 get --root "$R" b
    same_file "$tmp/in" "$tmp/out"
    printf 'the bytes of %s, and some more' c >"$tmp/in"
    run 0 get --root "$R" c
    same_file "$tmp/in" "$tmp/out"
}

# Index files that are not what the library writes; verify reads them without
# loading them (a load would empty a cache of another version).
case_verify_index() {
    local B=$tmp/base
    printf 'first object' >"$tmp/in1"
    printf 'second object' >"$tmp/in2"
    run 0 put --root "$B" one "$tmp/in1"
    run 0 put --root "$B" two "$tmp/in2"
    local kind want
    for kind in duplicate cut version short; do
        local R=$tmp/$kind
        cp -a "$B" "$R"
        case $kind in
        duplicate)
            dd if="$B/wqcache.idx" bs=1 skip=8 count=307 status=none >>"$R/wqcache.idx"
            want="record at position 622 has the same id as the record at 8: $(sha one)" ;;
        cut)
            printf 'xxxxx' >>"$R/wqcache.idx"
            want="a cut-off record of 5 bytes at position 622" ;;
        version)
            # main 2, minor 1: the two bytes swapped
            printf '\001\002' | dd of="$R/wqcache.idx" bs=1 seek=4 conv=notrunc status=none
            want="format version 2.1, not 1.2" ;;
        short)
            truncate -s 5 "$R/wqcache.idx"
            want="shorter than its 8-byte header" ;;
        esac
        run 1 verify --root "$R"
        has_out "$want"
        cp "$R/wqcache.idx" "$tmp/idx.$kind"
        run 1 verify --root "$R" --repair
        same_file "$tmp/idx.$kind" "$R/wqcache.idx"
        [ -e "$(data_path "$(sha one)" "$R")" ] && [ -e "$(data_path "$(sha two)" "$R")" ] ||
            fail "$kind: verify --repair removed a data file"
    done
    run 1 ls --root "$tmp/version"
    has_err "format version 2.1"
    run 1 stat --root "$tmp/short"
    has_out "^index format: *cut"
}

case_usage() {
    local R=$tmp/u
    mkdir -p "$R"
    # exit code | stderr text | arguments (one word per argument)
    local table=(
        "2|Usage: wqcache|"
        "2|unknown command 'bogus'|bogus"
        "2|missing KEY|put"
        "2|missing KEY|get --root $R"
        "2|unexpected argument 'extra'|get --root $R k extra"
        "2|option '--root' given twice|put --root $R --root $R k"
        "2|option '-o' given twice|get --root $R -o a -o b k"
        "2|option '--root' needs a value|ls --root"
        "2|option '--root' needs a directory|ls --root="
        "2|unknown option '--frob'|verify --root $R --frob"
        "2|unknown option '--sort'|clear --root $R --sort"
        "2|option '--json' takes no value|ls --root $R --json=yes"
        "2|--sort takes access, size or id|ls --root $R --sort nope"
        "2|unexpected argument 'extra'|clear --root $R extra"
        "2|unknown option '-x'|-x"
        "2|unknown option '-x'|ls --root $R -x"
        "2|not a 64-digit hexadecimal id|get --root $R --id abc"
        "2|--wait needs a number of seconds|put --root $R --wait -1 k $R"
        "2|--workers takes a number from 2 to 16|demo --root $R --workers 1"
        "2|cannot open $R/no-such-file|put --root $R k $R/no-such-file"
        "2|cannot read $R: |put --root $R k $R"
        "1|no cache at $R/missing|ls --root $R/missing"
        "1|no cache at $R/missing|verify --root $R/missing"
        "1|no cache at $R/missing|get --root $R/missing k"
        "1|no cache at $R/missing|rm --root $R/missing k"
        "2|missing KEY|id"
        "2|unexpected argument 'b'|id a b"
        "2|not a 64-digit hexadecimal id|rm --root $R --id abc"
        "2|option '--keep' takes no value|demo --root $R --keep=1"
    )
    local entry
    for entry in "${table[@]}"; do
        local rc=${entry%%|*}
        local rest=${entry#*|}
        local text=${rest%%|*}
        local args=${rest#*|}
        # shellcheck disable=SC2086
        run "$rc" $args
        grep -qF -e "$text" "$tmp/err" || fail "wqcache $args: stderr lacks '$text': $(cat "$tmp/err")"
    done
    # Inspecting a mistyped root never creates it; a usage error stores nothing.
    [ ! -e "$R/missing" ] || fail "a missing root was created"
    [ ! -e "$R/wqcache.idx" ] || fail "a failed put made an index"

    run 0 --help
    has_out "Commands:"
    local c
    for c in put get id rm ls stat verify clear demo; do
        run 0 "$c" --help
        has_out "^Usage: wqcache $c"
        run 0 help "$c"
        has_out "^Usage: wqcache $c"
    done
    run 0 --version
    has_out "^wqcache [0-9]"
    run 0 -V
    has_out "^wqcache [0-9]"
    run 0 help --help
    has_out "Commands:"
    for c in ls stat verify clear; do
        run 0 "$c" --help
        has_out "^  -q "
    done
    # Output choices bundle, before the command and after it.
    run 0 -vvv stat --root "$R"
    has_out "^root: *$R$"
    run 0 stat -qv --root "$R"
    run 0 --help
    has_out "-V, --version"
    has_out "^  rm "
    # --root in front of the command is the command's.
    run 0 --root "$R" stat
    has_out "^root: *$R$"
}

case_demo() {
    local R=$tmp/d
    printf 'a user object' >"$tmp/in"
    run 0 put --root "$R" mine "$tmp/in"
    (cd "$R" && find . | sort) >"$tmp/tree.before"
    run 0 demo --root "$R" --objects 12
    # Its objects, the directories and files it made are gone; the rest stays.
    (cd "$R" && find . | sort) >"$tmp/tree.after"
    cmp -s "$tmp/tree.before" "$tmp/tree.after" ||
        fail "the demo changed the root: $(diff "$tmp/tree.before" "$tmp/tree.after")"
    has_out "^The cache at $R is as the demo found it.$"
    has_out "^process  *pid  *stored  *read  *waited"
    has_out "^all "
    has_out "Each of the 14 objects (the 12 shared ones, \"slow\" and \"slow-open\") was written by exactly one process"
    has_out "every object has its bytes"
    # The table's writes add up to the same 14; the removal counts those 14 and
    # the 4 reports apart.
    [ "$(awk '$1 == "all" {print $2}' "$tmp/out")" = 14 ] || fail "the table's writes: $(grep '^all' "$tmp/out")"
    [ "$(awk '$1 ~ /^[0-9]+$/ {s += $3} END {print s}' "$tmp/out")" = 14 ] || fail "the processes' writes: $(cat "$tmp/out")"
    has_out "The demo's 14 objects and the 4 reports of its processes (.*) were removed again"
    run 0 ls --root "$R"
    [ "$(awk '{print $1}' "$tmp/out")" = "$(sha mine)" ] || fail "ls after demo: $(cat "$tmp/out")"
    run 0 verify --root "$R"
    # A root it had to make, and the levels above it, go whole.
    run 0 demo --root "$tmp/fresh/a/b" --workers 2 --objects 2
    [ ! -e "$tmp/fresh" ] || fail "the demo left $(find "$tmp/fresh")"
    run 0 demo --root "$R" --workers 3 --objects 5 --keep
    has_out "Each of the 7 objects (the 5 shared ones, \"slow\" and \"slow-open\") was written by exactly one process"
    # 5 + 2 objects and 3 reports kept: every object stored once, none lost.
    run 0 stat --root "$R"
    has_out "^objects: *11$"
    run 0 verify --root "$R"
    run 0 get --root "$R" mine
    same_file "$tmp/in" "$tmp/out"
}

if ! declare -F "case_$name" >/dev/null; then
    echo "unknown case '$name'" >&2
    exit 2
fi
"case_$name"
if [ "$failures" -ne 0 ]; then
    echo "tool_cli $name: $failures failed checks" >&2
    exit 1
fi
echo "tool_cli $name: ok"

#!/usr/bin/env bash
# The wqcache tool driven from a shell as a user would, in cache roots of the
# test's own.
#
#   tool_cli.sh CASE WQCACHE [HOLDER]
#
# CASE is one of the case_* functions below; HOLDER is the wqtest_tool_holder
# program (the pending case only).
set -uo pipefail

name=${1:?case}
W=${2:?wqcache program}
HOLDER=${3:-}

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
}

# wait_for_text FILE TEXT: waits (60 s at most) until FILE holds TEXT.
wait_for_text() {
    local i=0
    while ! grep -q -e "$2" "$1" 2>/dev/null && [ $i -lt 600 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    grep -q -e "$2" "$1" 2>/dev/null || fail "'$2' never showed in $1: $(cat "$1" 2>/dev/null)"
}

# Another process holds an object open for writing: put and get say so, and
# with --wait they wait for its write and then take its bytes.
case_pending() {
    [ -x "$HOLDER" ] || { fail "no holder program"; return; }
    local R=$tmp/p
    printf 'bytes of the tool' >"$tmp/in"
    "$HOLDER" "$R" held-key "$tmp/ready" "$tmp/go" 0 "bytes of the holder" &
    local holder=$!
    local i=0
    while [ ! -e "$tmp/ready" ] && [ $i -lt 600 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    [ -e "$tmp/ready" ] || fail "the holder never opened its object"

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

    # Opening an object stamps its access: after a read, "small" is the newest.
    sleep 1.1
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
    run 0 clear --root "$R"
    has_out "cleared"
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

    # --repair removes the unnamed files and nothing else.
    run 1 verify --root "$R" --repair
    has_out "removed: $orphan"
    has_out "removed: $R/wqcache.idx.tmp"
    [ ! -e "$orphan" ] || fail "--repair left $orphan"
    [ ! -e "$R/wqcache.idx.tmp" ] || fail "--repair left the temporary file"
    [ -e "$R/notes.txt" ] || fail "--repair removed a file the cache does not make"
    [ "$(file_size "$db")" -eq 3 ] || fail "--repair changed $db"
    [ -e "$dc" ] && [ -e "$dd" ] || fail "--repair removed a named data file"
    [ ! -e "$da" ] || fail "a missing data file came back"
    same_file "$tmp/idx.before" "$R/wqcache.idx"

    run 1 verify --root "$R"
    [ "$(grep -c '^problem:' "$tmp/out")" -eq 3 ] || fail "verify after --repair: $(cat "$tmp/out")"
    lacks_out "no record names"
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
        "2|unknown option '--json'|clear --root $R --json"
        "2|option '--json' takes no value|ls --root $R --json=yes"
        "2|--sort takes access, size or id|ls --root $R --sort nope"
        "2|unexpected argument 'extra'|stat --root $R extra"
        "2|not a 64-digit hexadecimal id|get --root $R --id abc"
        "2|--wait needs a number of seconds|put --root $R --wait -1 k $R"
        "2|--workers takes a number from 2 to 16|demo --root $R --workers 1"
        "2|cannot open $R/no-such-file|put --root $R k $R/no-such-file"
        "2|cannot read $R: |put --root $R k $R"
        "1|no cache at $R/missing|ls --root $R/missing"
        "1|no cache at $R/missing|verify --root $R/missing"
        "1|no cache at $R/missing|get --root $R/missing k"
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
    for c in put get ls stat verify clear demo; do
        run 0 "$c" --help
        has_out "^Usage: wqcache $c"
        run 0 help "$c"
        has_out "^Usage: wqcache $c"
    done
    run 0 --version
    # --root in front of the command is the command's.
    run 0 --root "$R" stat
    has_out "^root: *$R$"
}

case_demo() {
    local R=$tmp/d
    run 0 demo --root "$R"
    has_out "^process  *pid  *stored  *read  *waited"
    has_out "^all "
    has_out "Each of the 14 objects was written by exactly one process"
    has_out "every object has its bytes"
    run 0 verify --root "$R"
    run 0 demo --root "$R" --workers 3 --objects 5
    has_out "Each of the 7 objects was written by exactly one process"
    # 12 + 2 objects and 4 reports, then 5 + 2 objects and 3 reports: every
    # object stored once, none lost.
    run 0 stat --root "$R"
    has_out "^objects: *28$"
    run 0 verify --root "$R"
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

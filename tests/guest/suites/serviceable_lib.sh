# Helpers of the serviceable-module suites (sourced after lib.sh and pinned_lib.sh).

sv_module=tavrin_lsm_serviceable
sv_dir=/proc/$sv_module
client=/bin/guest_nlclient

# poll SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails after SECONDS.
poll() {
	tries=$(($1 * 10))
	shift
	while [ $tries -gt 0 ]; do
		"$@" >/dev/null 2>&1 && return 0
		sleep 0.1
		tries=$((tries - 1))
	done
	return 1
}

# start_recorder FILE: registers a recording client in the background; prints its port id.
start_recorder() {
	rm -f "$1" "$1.ready" "$1.stop"
	$client record "$1" >"$1.out" 2>&1 &
	echo $! >"$1.pid"
	poll 10 test -e "$1.ready" && awk '{ print $2 }' "$1.ready"
}

recorder_gone() {
	[ "$($probe dead "$(cat "$1.pid")")" = 1 ]
}

# stop_recorder FILE: the recorder drains what is queued and ends.
stop_recorder() {
	touch "$1.stop"
	poll 10 recorder_gone "$1"
}

# storm_while FLAG OUT WORKERS N [PROGRAM ARG...]: storms of WORKERS x N children (guest_probe
# storm), one after the other for as long as the file FLAG exists (one at least); each storm's
# count of children is a line of OUT. Run in the background beside what the storm must overlap.
storm_while() {
	local flag=$1 out=$2
	shift 2
	: >"$out"
	while :; do
		$probe storm "$out.pids" "$@" >>"$out"
		[ -e "$flag" ] || return 0
	done
}

# storm_total OUT WORKERS N: the children of the storms storm_while counted in OUT, where each
# storm had all WORKERS x N of them; nothing otherwise.
storm_total() {
	awk -v each=$(($2 * $3)) '$1 != each { bad = 1 } { n += $1 } END { if (!bad && NR) print n }' "$1"
}

# exit_field FILE TGID FIELD [NTH]: FIELD of the NTH (default 1) exit line of group TGID.
exit_field() {
	awk -v tgid="tgid=$2" -v field="$3=" -v nth="${4:-1}" '
		$1 == "exit" && $5 == tgid && ++seen == nth {
			for (i = 2; i <= NF; i++)
				if (index($i, field) == 1) print substr($i, length(field) + 1)
		}' "$1"
}

# exit_count FILE TGID: the exit lines of group TGID.
exit_count() {
	grep -c "^exit .* tgid=$2 " "$1"
}

# has_exit FILE TGID [COUNT]: at least COUNT (default 1) exit lines of group TGID.
has_exit() {
	[ "$(exit_count "$1" "$2")" -ge "${3:-1}" ]
}

# Little-endian hex of a 64-bit number.
le64() {
	printf '%s%s' "$(le32 $(($1 & 0xffffffff)))" "$(le32 $((($1 >> 32) & 0xffffffff)))"
}

# exit_hex EXECID TGID TIME: an ExitMessage's 20 bytes.
exit_hex() {
	printf '02000000%s%s%s' "$(le64 "$3")" "$(le32 "$1")" "$(le32 "$2")"
}

# signal_write EXECID SIGNAL: one 8-byte write to `signal`; its result.
signal_write() {
	$probe write $sv_dir/signal "$(le32 "$1")$(le32 "$2")"
}

# mem_figure NAME: "task_contexts" or "exec_contexts" remaining, or "Diff" of the allocations.
mem_figure() {
	case $1 in
	Diff) awk '$1 == "Diff:" { print $2 }' $sv_dir/mem ;;
	*) awk -v name="$1" '$2 == name && $3 == "remain" { print $1 }' $sv_dir/mem ;;
	esac
}

# exec_line FILE TGID [NTH]: the NTH (default: the last) exec line of group TGID.
exec_line() {
	awk -v tgid="tgid=$2" '$1 == "exec" && $8 == tgid' "$1" | sed -n "${3:-\$}p"
}
# has_exec FILE TGID PATH: an exec line of group TGID for the image PATH arrived.
has_exec() {
	[ -n "$(awk -v tgid="tgid=$2" -v path="path=$3" '$1 == "exec" && $8 == tgid && $12 == path' "$1")" ]
}
# field LINE NAME: a field of an exec line (args may hold spaces).
field() {
	case $2 in
	args) echo "$1" | sed 's/.* args=\(.*\) env=.*/\1/' ;;
	hex) echo "$1" | sed 's/.* hex=//' ;;
	*) echo "$1" | sed "s/.* $2=\([^ ]*\).*/\1/" ;;
	esac
}
# digest_of LINE md5|sha256: the digest in the message, from its hex (offsets 96 and 112).
digest_of() {
	h=$(field "$1" hex)
	case $2 in
	md5) echo "$h" | cut -c193-224 ;;
	sha256) echo "$h" | cut -c225-288 ;;
	esac
}

sha256() {
	sha256sum "$1" | cut -d' ' -f1
}

# block_sha256 DIGEST...: a block tag on each sha256 digest, and prevention on.
block_sha256() {
	for digest in "$@"; do
		$probe write $sv_dir/tags/add_sha256_module_tags "$digest$(le32 1)$(le64 43)" >/dev/null
	done
	$probe write $sv_dir/tags/current_system_tags "$(le32 1)$(le64 50)" >/dev/null
}

# blocked_image FILE [SIZE]: a copy of the probe with a tail of its own (other digests, the
# same program), SIZE bytes long with a hole when given.
blocked_image() {
	cp /bin/guest_probe "$1"
	printf '%s' "$1" >>"$1"
	[ -z "$2" ] || truncate -s "$2" "$1"
	chmod 755 "$1"
}

# read_bytes PID: what the process has read so far (its exec check's hashing included).
read_bytes() {
	awk '$1 == "rchar:" { print $2 }' "/proc/$1/io" 2>/dev/null
}

# reading PID BYTES: the process has read at least BYTES.
reading() {
	[ "$(read_bytes "$1")" -ge "$2" ] 2>/dev/null
}

# sv_bind NAME [MODULE]: loads the pinned module and the serviceable one (or MODULE, a build of
# it), binds it and registers a recorder on $nl (/tmp/nl-NAME); the checks are NAME.*.
sv_bind() {
	check_true $1.insmod_pinned insmod /modules/$pinned_module.ko
	check_true $1.insmod insmod "${2:-/modules/$sv_module.ko}"
	check $1.bind 2 "$(enable_write "$one_nl")"
	nl=/tmp/nl-$1
	check_true $1.recorder test -n "$(start_recorder $nl)"
}

# sv_unload NAME: the recorder ends (what it received well formed), the module is unbound
# (unless it is already), removed with nothing left allocated, and the pinned module goes.
sv_unload() {
	stop_recorder $nl
	check $1.envelopes_good "" "$(grep '^bad' $nl)"
	[ "$(cat $pinned_dir/enable)" = 0 ] || check $1.unbind 2 "$(enable_write "$zero_nl")"
	check_true $1.rmmod rmmod $sv_module
	check $1.heap_balanced "serviceable_lsm:     Diff:   0" \
		"$(dmesg | grep -o 'serviceable_lsm:     Diff:.*' | tail -n 1)"
	$probe write $pinned_dir/pinned "$(hex 0)" >/dev/null
	check_true $1.rmmod_pinned rmmod $pinned_module
}

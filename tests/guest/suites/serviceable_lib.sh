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

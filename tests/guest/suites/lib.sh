# Helpers of the guest suites (sourced). Every check prints "PASS name", "FAIL name: ..." or,
# where the running kernel lacks what it needs, "SKIP name: ..." on the console; the
# host-side runner collects them. A skipped check never counts as passed.

probe=/bin/guest_probe

# The stress boot (tavrin.stress=1 on the kernel's command line) runs the storms far longer.
stress_boot() {
	grep -qw 'tavrin.stress=1' /proc/cmdline
}

# sized NORMAL STRESS: the figure this boot uses.
sized() {
	if stress_boot; then
		echo "$2"
	else
		echo "$1"
	fi
}

# Set by `requires` while the checks that follow need something this kernel lacks.
skip_reason=

# requires PROBE REASON...: the checks up to the next `requires_end` need what PROBE (a
# command run now) finds in the running kernel; where it finds nothing they print
# "SKIP name: REASON" instead of running.
requires() {
	probe_command=$1
	shift
	if $probe_command; then
		skip_reason=
	else
		skip_reason="$*"
	fi
}

requires_end() {
	skip_reason=
}

# check_stress_boot NAME: in the stress boot, the kernel took the settings that make any warning,
# soft lockup or task hung for 60 s fatal (called where no `requires` is in force).
check_stress_boot() {
	requires stress_boot "not the stress boot"
	check "$1" "1 1 1 60" "$(cat /proc/sys/kernel/panic_on_warn /proc/sys/kernel/softlockup_panic \
		/proc/sys/kernel/hung_task_panic /proc/sys/kernel/hung_task_timeout_secs | tr '\n' ' ' | sed 's/ $//')"
	requires_end
}

# report NAME FAILURE: one check's line; an empty FAILURE is a pass.
report() {
	if [ -n "$skip_reason" ]; then
		echo "SKIP $1: $skip_reason"
	elif [ -z "$2" ]; then
		echo "PASS $1"
	else
		echo "FAIL $1: $2"
	fi
}

# check NAME EXPECTED ACTUAL
check() {
	if [ "$2" = "$3" ]; then
		report "$1" ""
	else
		report "$1" "expected '$2', got '$3'"
	fi
}

# check_true NAME COMMAND...: passes when the command succeeds (not run when skipped).
check_true() {
	name=$1
	shift
	if [ -n "$skip_reason" ]; then
		report "$name" ""
	elif "$@" >/dev/null 2>&1; then
		report "$name" ""
	else
		report "$name" "'$*' failed"
	fi
}

# check_false NAME COMMAND...: passes when the command fails (not run when skipped).
check_false() {
	name=$1
	shift
	if [ -n "$skip_reason" ]; then
		report "$name" ""
	elif "$@" >/dev/null 2>&1; then
		report "$name" "'$*' succeeded"
	else
		report "$name" ""
	fi
}

# Time since boot in hundredths of a second.
uptime_centiseconds() {
	read -r up _ </proc/uptime
	echo "${up%.*}${up#*.}"
}

# Hex of the bytes of a text (no newline added).
hex() {
	printf '%s' "$1" | xxd -p | tr -d '\n'
}

# Little-endian hex of a 16- or 32-bit number.
le16() {
	printf '%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255))
}
le32() {
	printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
		$((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}
# Network byte order hex of a 16-bit number.
be16() {
	printf '%02x%02x' $((($1 >> 8) & 255)) $(($1 & 255))
}

zeros() {
	i=0
	while [ $i -lt "$1" ]; do
		printf '00'
		i=$((i + 1))
	done
}

# Helpers of the pinned-module suites (sourced after lib.sh).

pinned_dir=/proc/tavrin_lsm_pinned_9403
pinned_module=tavrin_lsm_pinned_9403
one_nl=$(hex '1
')
zero_nl=$(hex '0
')

# count MODULE ENTRY: how often the stand-in MODULE saw ENTRY called.
count() {
	awk -v n="$2" '$1 == n { print $2 }' "/proc/$1/calls"
}

# grew NAME MODULE ENTRY COMMAND...: passes when COMMAND makes the stand-in see ENTRY.
grew() {
	name=$1 module=$2 entry=$3
	shift 3
	before=$(count "$module" "$entry")
	"$@" >/dev/null 2>&1
	after=$(count "$module" "$entry")
	if [ "$after" -gt "$before" ]; then
		report "$name" ""
	else
		report "$name" "$entry stayed at $before after '$*'"
	fi
}

# True unless the pinned module, loaded, said that this kernel gives it no security hooks to
# install (from 6.9 the kernel calls them through static calls). The checks that need the
# hooks follow `requires_hooks`.
security_hooks() {
	! dmesg | grep -qF "pinned_lsm: this kernel has no security_hook_heads: no security hooks installed"
}

requires_hooks() {
	requires security_hooks "the pinned module installs no security hooks on this kernel"
}

# fips_mode: the kernel runs in FIPS mode (fips=1), where md5 is not computed.
fips_mode() {
	[ "$(cat /proc/sys/crypto/fips_enabled 2>/dev/null)" = 1 ]
}

# logged NAME TEXT: passes when the kernel log holds TEXT.
logged() {
	check_true "$1" sh -c "dmesg | grep -qF -- \"$2\""
}

enable_write() {
	$probe write $pinned_dir/enable "$1"
}

enable_state() {
	$probe read $pinned_dir/enable 64
}

# The stand-in's kal file: one command, its result.
kal() {
	printf '%s' "$1" >/proc/serviceable_standin/kal && cat /proc/serviceable_standin/kal
}

# Everything a bound module sees: an exec (with its fork and exit), file operations and a
# file system coming and going.
exercise_hooks() {
	sh -c /bin/true
	mkdir -p /tmp/hooks && cd /tmp/hooks || return
	echo data >file
	cat file >/dev/null
	chmod 600 file
	ln file link
	mv link moved
	rm moved
	mkdir -p mnt && mount -t tmpfs none mnt && umount mnt
	cd /
}

# The cost of the security hooks on the system calls every process makes: open+close and read
# of a cached file by 8 threads on the guest's 2 CPUs, and the median and 90th percentile of
# one fork+exec+exit+wait of a small static program (2,000 in a row, its image cached), with the
# modules loaded, bound and an agent registered, against no module loaded; the exec also with
# the modules bound and no agent (no message built or sent), which splits its cost between the
# checks and the messages. Three times each, in turns, the fastest run counting. Printed, not
# judged (a timing in an emulated guest is no test); measured once per kernel with security
# hooks (not in the boot that panics on warnings).
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh

file=/tmp/cost-file
head -c 4096 /bin/guest_probe >$file
nl=/tmp/nl-cost
exec_target=/tmp/cost-exec
cp /bin/guest_probe $exec_target

# exec_measure: "exec_median_ns M exec_p90_ns P" of 2,000 execs, after 20 that warm the caches.
exec_measure() {
	$probe execloop $exec_target 20 >/dev/null
	set -- $($probe execloop $exec_target 2000)
	[ "$2" = 0 ] && echo "exec_median_ns $3 exec_p90_ns $4"
}

measure() {
	echo "$(/bin/guest_syscall_bench $file 8 20000) $(exec_measure)"
}

bound() {
	insmod /modules/$pinned_module.ko &&
		insmod /modules/$sv_module.ko &&
		[ "$(enable_write "$one_nl")" = 2 ] &&
		echo "unregistered $(exec_measure)" &&
		[ -n "$(start_recorder $nl)" ] &&
		echo "bound $(measure)"
	stop_recorder $nl
	enable_write "$zero_nl" >/dev/null
	rmmod $sv_module
	$probe write $pinned_dir/pinned "$(hex 0)" >/dev/null
	rmmod $pinned_module
}

if ! security_hooks || grep -q panic_on_warn=1 /proc/cmdline; then
	echo "SKIP cost.measured: timings are taken in the plain boot of a kernel with security hooks"
	exit 0
fi
runs=
for round in 1 2 3; do
	runs="$runs
bare $(measure)
$(bound)"
done
check cost.measured 6 "$(echo "$runs" |
	grep -cE '^(bare|bound) open_close_ns [0-9]+ read_ns [0-9]+ exec_median_ns [0-9]+ exec_p90_ns [0-9]+$')"
check cost.measured_unregistered 3 "$(echo "$runs" | grep -cE '^unregistered exec_median_ns [0-9]+ exec_p90_ns [0-9]+$')"
check_false cost.modules_gone grep -q tavrin_lsm /proc/modules

# best KIND FIELD: the smallest figure of FIELD among the runs of KIND.
best() {
	echo "$runs" | awk -v kind="$1" -v f="$2" '$1 == kind { for (i = 2; i < NF; i++) if ($i == f) print $(i + 1) }' |
		sort -n | head -n 1
}
# ratio FIELD [KIND]: the best figure of KIND (default bound) against the best bare one.
ratio() {
	awk -v a="$(best "${2:-bound}" "$1")" -v b="$(best bare "$1")" 'BEGIN { printf "%.2f", a / b }'
}
echo "BENCH syscall_cost open_close_ratio=$(ratio open_close_ns) read_ratio=$(ratio read_ns)" \
	"bare_open_close_ns=$(best bare open_close_ns) bound_open_close_ns=$(best bound open_close_ns)" \
	"bare_read_ns=$(best bare read_ns) bound_read_ns=$(best bound read_ns)"
echo "BENCH exec_latency median_ratio=$(ratio exec_median_ns) p90_ratio=$(ratio exec_p90_ns)" \
	"unregistered_median_ratio=$(ratio exec_median_ns unregistered)" \
	"bare_median_ns=$(best bare exec_median_ns) unregistered_median_ns=$(best unregistered exec_median_ns)" \
	"bound_median_ns=$(best bound exec_median_ns) bare_p90_ns=$(best bare exec_p90_ns)" \
	"bound_p90_ns=$(best bound exec_p90_ns)"

# Processes whose io_uring threads come and go (the kernel starts them without the fork
# tracepoint and ends them as any thread): an SQPOLL ring's polling thread, and the io-wq
# workers of a thread that ends. Each process stays tracked while it lives: an image it execs
# under a block tag is refused and reported, also while another of its threads ends during
# the check, and a lineage kill reaches it. No lineage of it ends before it does. This suite
# also runs alone in a boot with slab debugging, where a context freed under a running check
# shows.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh

uring=/bin/guest_uring
sv_bind uring

dead_now() {
	[ "$($probe dead "$1")" = 1 ]
}

# early_exits FILE TGID PATH: exit lines of group TGID before its exec line for PATH.
early_exits() {
	awk -v tgid="tgid=$2" -v path="path=$3" '
		$1 == "exec" && $8 == tgid && $12 == path { exit }
		$1 == "exit" && $5 == tgid { n++ }
		END { print n + 0 }' "$1"
}

requires_hooks
for mode in sqpoll workers; do
	small=/tmp/uring-blocked-$mode
	big=/tmp/uring-big-$mode
	blocked_image $small
	blocked_image $big 16M
	block_sha256 "$(sha256 $small)" "$(sha256 $big)"

	# The process execs a blocked image once its ring's threads have gone.
	$uring $mode exec $small noop >/tmp/uring.out 2>&1 &
	pid=$!
	wait $pid
	check uring.${mode}_blocked_refused -1 "$(cat /tmp/uring.out)"
	security_hooks && poll 10 has_exec $nl $pid $small
	check uring.${mode}_blocked_reported 5 "$(field "$(exec_line $nl $pid)" type)"
	check uring.${mode}_no_early_exit 0 "$(early_exits $nl $pid $small)"

	# The same, while a second thread of the process ends during the check.
	$uring $mode exec-as-thread-ends $big noop >/tmp/uring.out 2>&1 &
	pid=$!
	wait $pid
	check uring.${mode}_thread_ended_blocked_refused "-1 thread-ended" "$(tr '\n' ' ' </tmp/uring.out | sed 's/ $//')"
	security_hooks && poll 10 has_exec $nl $pid $big
	check uring.${mode}_thread_ended_blocked_reported 5 "$(field "$(exec_line $nl $pid)" type)"
	check uring.${mode}_thread_ended_no_early_exit 0 "$(early_exits $nl $pid $big)"

	# A lineage kill reaches the process.
	rm -f /tmp/uring-$mode.pid
	$uring $mode wait /tmp/uring-$mode.pid >/dev/null 2>&1 &
	pid=$!
	poll 20 test -s /tmp/uring-$mode.pid
	security_hooks && poll 10 has_exec $nl $pid $uring
	lineage=$(field "$(exec_line $nl $pid)" execid)
	check uring.${mode}_lineage_alive 0 "$(exit_count $nl $pid)"
	check uring.${mode}_kill_lineage 8 "$(signal_write "${lineage:-0}" 9)"
	check_true uring.${mode}_killed poll 10 dead_now $pid
	kill -9 $pid 2>/dev/null
	wait $pid 2>/dev/null
done
requires_end

sv_unload uring

# Thousands of short processes fork, start threads, exec and exit with an agent registered:
# every lineage is reported once and, when the storm is over, every context it made is gone.
# Then the same storm, with files made, written, renamed and removed beside it, while the module
# is bound and unbound over and over: the kernel stays quiet (the runner fails the boot on any
# oops or warning) and unbound nothing remains. The stress boot runs 400 binding rounds (its
# storm of 20,000 processes runs under the agent: 50-agent.sh).
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh

check_stress_boot storm.stress_boot_fatal
insmod /modules/$pinned_module.ko
insmod /modules/$sv_module.ko
check pinned.bind_for_storm 2 "$(enable_write "$one_nl")"
nl=/tmp/storm-nl
start_recorder $nl >/dev/null
# The storm's images hashed once before the heap is measured: the cache then holds them.
storm_target=/tmp/storm-target
cp $probe $storm_target
$probe storm /tmp/storm-warm 1 1 $storm_target noop >/dev/null
tasks=$(mem_figure task_contexts)
execs=$(mem_figure exec_contexts)
heap=$(mem_figure Diff)

children=2000
started=$(uptime_centiseconds)
check storm.children $children "$($probe storm /tmp/storm-pids 4 $((children / 4)) $storm_target noop)"
elapsed=$(($(uptime_centiseconds) - started))
echo "MEASURE storm.execs $children in $elapsed cs: $((children * 100 / (elapsed + 1))) execs/s"
# Each child's exec started a lineage that its exit ended (pids come round again in the stress
# boot: each exit is paired with the exec of the image that started its lineage before it).
exits_all() {
	[ "$(awk -v path="path=$storm_target" '$1 == "exec" && $12 == path { open[$4] = 1 }
		$1 == "exit" && open[$4] { n++; delete open[$4] } END { print n + 0 }' $nl)" -ge $children ]
}
# Lineages, exec contexts and their messages come from the exec check.
requires_hooks
check_true storm.every_lineage_reported poll 30 exits_all
requires_end
# Back to where the storm found them, or below: a process that lived then (the stress boot's
# traffic of the suites before) may have ended since; a leak only grows.
not_above() { # not_above NAME LEVEL FIGURE
	check_true "$1" sh -c "[ $3 -le $2 ]"
}
not_above storm.tasks_back "$tasks" "$(mem_figure task_contexts)"
requires_hooks
not_above storm.execs_back "$execs" "$(mem_figure exec_contexts)"
requires_end
not_above storm.heap_back "$heap" "$(mem_figure Diff)"
requires_hooks
check storm.no_drops 0 "$(cat $sv_dir/drops)"
requires_end
stop_recorder $nl
requires_hooks
check storm.envelopes_good "" "$(grep '^bad' $nl)"
check storm.lineages_once "" "$(awk '$1 == "exit" { print $4 }' $nl | sort | uniq -d)"
check storm.message_ids_once "" "$(awk '$1 == "exit" { print $2 }' $nl | sort | uniq -d)"
requires_end

# Binding and unbinding while the storm and the file churn go on.
file_churn() {
	mkdir -p /tmp/churn
	n=0
	while [ ! -e /tmp/stop-churn ]; do
		echo $n >/tmp/churn/a
		cat /tmp/churn/a >/dev/null
		mv /tmp/churn/a /tmp/churn/b
		rm /tmp/churn/b
		n=$((n + 1))
	done
}
rm -f /tmp/stop-churn
file_churn &
churn=$!
# The storm goes on until the last round.
touch /tmp/storm2.on
storm_while /tmp/storm2.on /tmp/storm2.out 2 200 &
storm=$!
rounds=$(sized 20 400)
bad=0
i=0
started=$(uptime_centiseconds)
while [ $i -lt $rounds ]; do
	[ "$(enable_write "$zero_nl")" = 2 ] || bad=$((bad + 1))
	[ "$(enable_write "$one_nl")" = 2 ] || bad=$((bad + 1))
	i=$((i + 1))
done
elapsed=$(($(uptime_centiseconds) - started))
rm /tmp/storm2.on
wait $storm
touch /tmp/stop-churn
wait $churn
storm2=$(storm_total /tmp/storm2.out 2 200)
echo "MEASURE storm.bind_rounds $rounds in $elapsed cs, beside a storm of ${storm2:-?} processes"
check storm.switches_answered 0 "$bad"
check_true storm.second_storm test -n "$storm2"
check storm.unbind 2 "$(enable_write "$zero_nl")"
check storm.unbound_empty "0 0" "$(mem_figure task_contexts) $(mem_figure exec_contexts)"
check_true storm.rmmod rmmod $sv_module
check storm.exit_heap "serviceable_lsm:     Diff:   0" "$(dmesg | grep -o 'serviceable_lsm:     Diff:.*' | tail -n 1)"
$probe write $pinned_dir/pinned "$(hex 0)" >/dev/null
check_true storm.rmmod_pinned rmmod $pinned_module

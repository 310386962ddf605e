# Thousands of short processes fork, start threads, exec and exit with an agent registered:
# every lineage is reported once and, when the storm is over, every context it made is gone.
# Then the same storm while the module is bound and unbound over and over: the kernel stays
# quiet (the runner fails the boot on any oops or warning) and unbound nothing remains.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh

insmod /modules/$pinned_module.ko
insmod /modules/$sv_module.ko
check pinned.bind_for_storm 2 "$(enable_write "$one_nl")"
nl=/tmp/storm-nl
start_recorder $nl >/dev/null
# The storm's images hashed once before the heap is measured: the cache then holds them.
$probe storm /tmp/storm-warm 1 1 >/dev/null
tasks=$(mem_figure task_contexts)
execs=$(mem_figure exec_contexts)
heap=$(mem_figure Diff)

check storm.children 2000 "$($probe storm /tmp/storm-pids 4 500)"
# Each child's exec started a lineage that its exit ended.
exits_all() {
	[ "$(awk 'NR == FNR { child["tgid=" $1] = 1; next }
		$1 == "exit" && child[$5] { n++ } END { print n + 0 }' /tmp/storm-pids $nl)" = 2000 ]
}
# Lineages, exec contexts and their messages come from the exec check.
requires_hooks
check_true storm.every_lineage_reported poll 30 exits_all
requires_end
check storm.tasks_back "$tasks" "$(mem_figure task_contexts)"
requires_hooks
check storm.execs_back "$execs" "$(mem_figure exec_contexts)"
requires_end
check storm.heap_back "$heap" "$(mem_figure Diff)"
requires_hooks
check storm.no_drops 0 "$(cat $sv_dir/drops)"
requires_end
stop_recorder $nl
requires_hooks
check storm.envelopes_good "" "$(grep '^bad' $nl)"
check storm.lineages_once "" "$(awk '$1 == "exit" { print $4 }' $nl | sort | uniq -d)"
check storm.message_ids_once "" "$(awk '$1 == "exit" { print $2 }' $nl | sort | uniq -d)"
requires_end

# Binding and unbinding while the storm goes on.
$probe storm /tmp/storm-pids2 2 400 >/tmp/storm2.out &
storm=$!
rounds=20
bad=0
i=0
while [ $i -lt $rounds ]; do
	[ "$(enable_write "$zero_nl")" = 2 ] || bad=$((bad + 1))
	[ "$(enable_write "$one_nl")" = 2 ] || bad=$((bad + 1))
	i=$((i + 1))
done
wait $storm
check storm.switches_answered 0 "$bad"
check storm.second_storm 800 "$(cat /tmp/storm2.out)"
check storm.unbind 2 "$(enable_write "$zero_nl")"
check storm.unbound_empty "0 0" "$(mem_figure task_contexts) $(mem_figure exec_contexts)"
check_true storm.rmmod rmmod $sv_module
check storm.exit_heap "serviceable_lsm:     Diff:   0" "$(dmesg | grep -o 'serviceable_lsm:     Diff:.*' | tail -n 1)"
$probe write $pinned_dir/pinned "$(hex 0)" >/dev/null
check_true storm.rmmod_pinned rmmod $pinned_module

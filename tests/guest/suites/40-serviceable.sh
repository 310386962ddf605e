# The serviceable module in the real kernel, bound by the pinned module: its frame (start
# and roll-back, /proc files, licence, version, parameter), the generic-netlink port and the
# agent's registration, the ExitMessages of ended lineages byte for byte, the lineage kill
# through `signal`, and the socket counters of network telemetry.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh

check_true sv.insmod_pinned insmod /modules/$pinned_module.ko

# A port that cannot start rolls back what started before it and fails the load.
check_true sv.insmod_occupier insmod /modules/serviceable_helper.ko occupy_family=1
check_false sv.insmod_without_port insmod /modules/$sv_module.ko
check sv.rollback_lines "serviceable_lsm: failed to initialize qv port
serviceable_lsm: rolled back context state
serviceable_lsm: rolled back per-cpu counters
serviceable_lsm: rolled back debug heap" \
	"$(dmesg | grep -oE 'serviceable_lsm: (failed to initialize|rolled back) .*' | tail -n 4)"
check_false sv.no_proc_after_rollback test -e $sv_dir
check_true sv.rmmod_occupier rmmod serviceable_helper

# The frame.
check_true sv.insmod insmod /modules/$sv_module.ko
logged sv.log_complete "serviceable_lsm: initialization complete"
check sv.files "drops mem pid signal syscalls tags" "$(ls $sv_dir | tr '\n' ' ' | sed 's/ $//')"
for file in mem drops pid syscalls signal; do
	check sv.mode_$file 400 "$(stat -c %a $sv_dir/$file)"
done
check sv.version 0.0.0 "$(cat /sys/module/$sv_module/version)"
check_true sv.licence_proprietary grep -q P /sys/module/$sv_module/taint
check sv.parameter "644 0" "$(stat -c %a /sys/module/$sv_module/parameters/which_derived_class) $(cat /sys/module/$sv_module/parameters/which_derived_class)"
check_true sv.depends_on_pinned test -e /sys/module/$pinned_module/holders/$sv_module
check sv.nothing_tracked_unbound "0 0" "$(mem_figure task_contexts) $(mem_figure exec_contexts)"
check sv.pid_unregistered "2 $(hex '0
')" "$($probe read $sv_dir/pid 64)"
check sv.drops_none "2 $(hex '0
')" "$($probe read $sv_dir/drops 64)"

# Root without CAP_SYS_ADMIN reads nothing and signals nothing.
for file in mem drops pid syscalls; do
	check sv.nonadmin_$file "open-failed -1" "$($probe as-nonadmin read $sv_dir/$file 64)"
done
check sv.nonadmin_signal "open-failed -1" "$($probe as-nonadmin write $sv_dir/signal "$(le32 1)$(le32 9)")"
logged sv.log_nonadmin "serviceable_lsm: signal open refused: the caller lacks CAP_SYS_ADMIN"

# The family as the kernel shows it: version 1, no user header, attributes up to 5, one
# command that is admin-only (flag 1) with a do-handler (flag 2) and no dump (flag 4).
family=$($client family)
check sv.family_properties "version=1 hdrsize=0 maxattr=5" "$(echo "$family" | cut -d' ' -f2-4)"
ops=$(echo "$family" | sed 's/.*ops=//')
check sv.family_one_command 1 "${ops%%:*}"
check sv.family_command_flags 3 $((${ops#*:} & 7))
check sv.family_other_namespace "error -2" "$(unshare -n $client family)"

# Bound with no agent ever registered: a lineage that ends uses up a message id, counts no
# drop.
check pinned.bind_serviceable 2 "$(enable_write "$one_nl")"
check_true sv.seeded test "$(mem_figure task_contexts)" -gt 10
$probe noop
check sv.no_drop_without_agent 0 "$(cat $sv_dir/drops)"

# Registration as the agent does it, the reply checked byte for byte; a client that goes
# is forgotten, and what it no longer receives counts as dropped.
check_true sv.register sh -c "$client register | grep -q '^registered '"
check sv.pid_forgotten "2 $(hex '0
')" "$($probe read $sv_dir/pid 64)"
check sv.register_nonadmin "error -1" "$($probe as-nonadmin $client register)"
logged sv.log_register_nonadmin "]: operation not permitted"
check sv.register_without_net_admin "error -1" "$($probe as-nonadmin-net $client register)"
drops=$(cat $sv_dir/drops)
$probe noop
requires_hooks
check_true sv.drops_after_agent_gone test "$(cat $sv_dir/drops)" -gt "$drops"
requires_end

nl=/tmp/nl1
port=$(start_recorder $nl)
check_true sv.recorder_registered test -n "$port"
check sv.pid_registered "$port" "$(cat $sv_dir/pid)"

# A process that execs twice: the first image's lineage ends at the second exec, the second
# at the exit. Each ExitMessage is 20 bytes, field for field.
start=$(date +%s)
rm -f /tmp/go
$probe exec /bin/guest_probe wait /tmp/go &
twice=$!
requires_hooks
check_true sv.exit_at_second_exec poll 10 has_exit $nl $twice
requires_end
check sv.still_running_then 0 "$($probe dead $twice)"
touch /tmp/go
wait $twice
requires_hooks
check_true sv.exit_at_exit poll 10 has_exit $nl $twice 2
first=$(exit_field $nl $twice execid 1)
second=$(exit_field $nl $twice execid 2)
check_true sv.two_lineages test "$first" != "$second"
time=$(exit_field $nl $twice time 1)
check sv.exit_bytes "$(exit_hex "$first" $twice "$time")" "$(exit_field $nl $twice hex 1)"
check_true sv.exit_time test $((time / 1000000000)) -ge $((start - 2)) -a $((time / 1000000000)) -le $(($(date +%s) + 2))
check_true sv.first_id_after_unregistered_send test "$(head -n 1 $nl | sed 's/.* id=\([0-9]*\) .*/\1/')" -gt 1
requires_end

# An exec that fails after its check (an ELF signature, but no loadable image): the pending
# lineage ends at the exit, before the image's own.
printf '\177ELF but no loadable image\n' >/tmp/not-a-binary
chmod 755 /tmp/not-a-binary
check sv.badexec -8 "$($probe badexec /tmp/not-a-binary)"
$probe badexec /tmp/not-a-binary >/tmp/badexec.out &
badpid=$!
wait $badpid
requires_hooks
check_true sv.failed_exec_ended poll 10 has_exit $nl $badpid 2
check_true sv.pending_ends_first test "$(exit_field $nl $badpid execid 1)" -gt "$(exit_field $nl $badpid execid 2)"

# The lineage kill: a forked tree of sleepers dies whole; another tree and init live on.
$probe tree /tmp/control 2 &
poll 10 test -e /tmp/control
pids=$($probe lineage /tmp/victim 3)
before=$(echo $pids | cut -d' ' -f1)
after=$(echo $pids | cut -d' ' -f3)
security_hooks && poll 10 has_exit $nl $after
x=$(exit_field $nl $before execid)
y=$(exit_field $nl $after execid)
# Nothing else exec'd between the two no-ops: the tree's lineage is the id between theirs.
check sv.lineage_calibrated $((x + 2)) "$y"
victim=$((x + 1))
check sv.kill_lineage 8 "$(signal_write $victim 9)"
victims=$(cat /tmp/victim)
dead_all() { [ "$($probe dead $victims)" = 7 ]; }
check_true sv.lineage_dead poll 10 dead_all
check sv.control_alive 0 "$($probe dead $(cat /tmp/control))"
check sv.init_alive 0 "$($probe dead 1)"
check_true sv.lineage_end_reported poll 10 grep -q "^exit .* execid=$victim " $nl
check sv.kill_again -3 "$(signal_write $victim 9)"
requires_end
check sv.signal_not_sigkill -22 "$(signal_write 1 15)"
check sv.signal_7_bytes -22 "$($probe write $sv_dir/signal "$(le32 1)000000")"
check sv.signal_unknown -3 "$(signal_write 999999 9)"
# The seeding gave init the first id: its lineage is signalled, init itself never.
check sv.kill_init_lineage 8 "$(signal_write 1 9)"
check sv.init_survives 0 "$($probe dead 1)"
kill $(cat /tmp/control)

# A second registration takes the messages; the first client's going changes nothing.
nl2=/tmp/nl2
port2=$(start_recorder $nl2)
check sv.pid_second "$port2" "$(cat $sv_dir/pid)"
$probe noop &
noop=$!
wait $noop
requires_hooks
check_true sv.second_receives poll 10 has_exit $nl2 $noop
requires_end
stop_recorder $nl
requires_hooks
check sv.first_received_nothing 0 "$(exit_count $nl $noop)"
requires_end
check sv.pid_still_second "$port2" "$(cat $sv_dir/pid)"
requires_hooks
check sv.envelopes_good "" "$(grep '^bad' $nl $nl2)"
requires_end

# A released socket gives its port id back before its release is announced, and any socket
# may bind the id in between (the helper holds that window open for 3 s): bound by an
# unprivileged process there, it receives nothing; what the agent's socket no longer
# receives counts as dropped.
check_true sv.insmod_helper insmod /modules/serviceable_helper.ko
echo "$port2" >/sys/module/serviceable_helper/parameters/hold_release_port
port_free() {
	! awk -v port="$1" '$2 == 16 && $3 == port { found = 1 } END { exit !found }' /proc/net/netlink
}
drops=$(cat $sv_dir/drops)
touch $nl2.stop
check_true sv.agent_port_given_back poll 5 port_free "$port2"
$probe as-nonadmin $client listen-port "$port2" 2 >/tmp/listen-window.out &
sleep 0.3
$probe noop
$probe noop
wait $!
requires_hooks
check sv.port_taken_meanwhile_receives_nothing 0 "$(cat /tmp/listen-window.out)"
check_true sv.drops_while_agent_closes test "$(cat $sv_dir/drops)" -gt "$drops"
requires_end
stop_recorder $nl2
echo 0 >/sys/module/serviceable_helper/parameters/hold_release_port

# Once the agent's socket is gone, one bound to the same port id receives nothing.
check sv.pid_after_release 0 "$(cat $sv_dir/pid)"
$client listen-port "$port2" 3 >/tmp/listen.out &
sleep 0.5
$probe noop
$probe noop
wait
requires_hooks
check sv.rebound_port_receives_nothing 0 "$(cat /tmp/listen.out)"
requires_end

# A registered agent that reads nothing: deliveries are refused and counted, the
# registration stays.
hold=/tmp/hold
rm -f $hold.ready $hold.stop
$client hold $hold &
poll 10 test -e $hold.ready
holder=$(awk '{ print $2 }' $hold.ready)
drops=$(cat $sv_dir/drops)
i=0
while [ $i -lt 40 ]; do
	$probe noop
	i=$((i + 1))
done
requires_hooks
check_true sv.drops_counted test "$(cat $sv_dir/drops)" -gt "$drops"
requires_end
check sv.pid_after_drops "$holder" "$(cat $sv_dir/pid)"
touch $hold.stop
wait

# Network telemetry: the socket counters count Internet sockets only, and a read clears.
check sv.syscalls_off "connect:0 successful_connect:0 listen:0 successful_listen:0 accept:0 successful_accept:0 bind:0 successful_bind:0" \
	"$($probe tcp 127.0.0.1 5601 >/dev/null; cat $sv_dir/syscalls | tr '\n' ' ' | sed 's/ $//')"
echo 1 >/proc/serviceable_helper/telemetry
check sv.telemetry_on 0 "$(cat /proc/serviceable_helper/telemetry)"
cat $sv_dir/syscalls >/dev/null
check sv.tcp connected "$($probe tcp 127.0.0.1 5602)"
# A non-blocking connect in progress counts as a connect that did not succeed.
check sv.syscalls_tcp "connect:1 successful_connect:0 listen:1 successful_listen:1 accept:1 successful_accept:1 bind:1 successful_bind:1" \
	"$(cat $sv_dir/syscalls | tr '\n' ' ' | sed 's/ $//')"
check sv.unix connected "$($probe unix /tmp/unix-socket)"
check sv.syscalls_unix_uncounted "connect:0 successful_connect:0 listen:0 successful_listen:0 accept:0 successful_accept:0 bind:0 successful_bind:0" \
	"$(cat $sv_dir/syscalls | tr '\n' ' ' | sed 's/ $//')"
echo 0 >/proc/serviceable_helper/telemetry
$probe tcp 127.0.0.1 5603 >/dev/null
check sv.syscalls_telemetry_off "connect:0 successful_connect:0 listen:0 successful_listen:0 accept:0 successful_accept:0 bind:0 successful_bind:0" \
	"$(cat $sv_dir/syscalls | tr '\n' ' ' | sed 's/ $//')"
check_true sv.rmmod_helper rmmod serviceable_helper

# Unbound, no context stays (the image hash cache keeps its entries while the module is
# loaded); removal logs the statistics and frees everything.
check pinned.unbind_serviceable 2 "$(enable_write "$zero_nl")"
check sv.unbound_empty "0 0" "$(mem_figure task_contexts) $(mem_figure exec_contexts)"
check_true sv.rmmod rmmod $sv_module
logged sv.log_removing "serviceable_lsm: removing..."
check sv.log_exit_heap "serviceable_lsm:     Diff:   0" "$(dmesg | grep -o 'serviceable_lsm:     Diff:.*' | tail -n 1)"
check_false sv.family_gone sh -c "$client family | grep -q id="
$probe write $pinned_dir/pinned "$(hex 0)" >/dev/null
check_true sv.rmmod_pinned rmmod $pinned_module

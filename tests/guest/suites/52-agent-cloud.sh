# The agent and its cloud in the guest: the test cloud listens on the guest's loopback with the
# certificate the build pins, tavrind starts the agent, which connects to it and reports; events
# the cloud injects reach the agent's bus with their typed fields (a request is answered and
# acknowledged; a field of the wrong wire type makes the agent refuse the event whole). Then the
# cloud's requests act on the real modules: module tags and system tags block and release an
# image, network telemetry counts a prober's socket calls, an LD_PRELOAD setting is reported, and
# a process lineage is killed while an exec'd child and another tree live.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh
. /suites/agent_lib.sh

agent_setup
check_true cloud.start cloud_start
check_true cloud.agent_start agent_start
check_true cloud.connect poll 60 cloud_connected
check_true cloud.agent_online poll 60 cloud_has 0x338000AC

check_true cloud.inject_wrong_type cloud_inject 0x308000E9 600:varint:7
refused=$cloud_last_txid
check_true cloud.inject cloud_inject 0x308000E9 600:text:guest-request-1
check_true cloud.inject_acked poll 20 cloud_acked "$cloud_last_txid"
check_true cloud.inject_answered poll 20 cloud_has 0x3080028E "600:bytes:$(hex guest-request-1)"
check_false cloud.wrong_type_not_acked cloud_acked "$refused"

# Tags from the cloud: a block tag on an image's sha256 and prevention on make its exec fail with
# EPERM; removing the tag lets it run again.
requires_hooks
blocked=/tmp/cloud-blocked
cp /bin/guest_probe $blocked && printf 'cloud' >>$blocked && chmod 755 $blocked
sha=$(sha256sum $blocked | cut -d' ' -f1)
refused() {
	[ "$($probe badexec $blocked)" = -1 ]
}
check_true cloud.block_tag cloud_inject 0x308001A2 "46:bytes:$sha" 337:fixed64:43
check_true cloud.prevention_on cloud_inject 0x30800208 337:fixed64:50
check_true cloud.blocked_eperm poll 20 refused
check_true cloud.untag cloud_inject 0x308001D3 "46:bytes:$sha" 337:fixed64:43
check_true cloud.runs_again poll 20 $blocked noop
requires_end

# Network telemetry on (system tag 554; prevention goes off with it): the prober's socket calls
# add up in the TelemetryCounters that follow (every 2 s in this build), a Unix-socket connect
# adds nothing.
counter_sum() {
	cloud_events 0x308004A6 | tr ' ' '\n' | awk -F: -v n="$1" '$1 == n { s += $3 } END { print s + 0 }'
}
counted() {
	[ "$(counter_sum 1643)" -ge 2 ] && [ "$(counter_sum 1644)" -ge 1 ] && [ "$(counter_sum 1645)" -ge 1 ] &&
		[ "$(counter_sum 1646)" -ge 1 ]
}
check_true cloud.telemetry_on cloud_inject 0x30800208 337:fixed64:554
# The run after the switch has passed: what the counters hold now is the probes'.
sleep 3
check cloud.unix_probe connected "$($probe unix /tmp/cloud-telemetry.sock)"
check cloud.socket_probe done "$($probe sockets 127.0.0.1 47001)"
check_true cloud.counters_arrive poll 30 counted
sleep 3
for item in connect:1643:2 accept:1644:1 listen:1645:1 bind:1646:1 connect_ok:1647:1 accept_ok:1648:1 \
	listen_ok:1649:1 bind_ok:1650:1; do
	name=${item%%:*} rest=${item#*:}
	check "cloud.telemetry_$name" "${rest#*:}" "$(counter_sum "${rest%%:*}")"
done
# Whole seconds between two collections' time stamps, each taken after its run has read the
# counters: a slow read in the emulated guest moves a stamp, so 1 to 3 for the 2-s interval.
interval=$(cloud_value "$(cloud_events 0x308004A6 | tail -n 1)" 1640)
check_true cloud.telemetry_interval sh -c "[ ${interval:-0} -ge 1 ] && [ ${interval:-0} -le 3 ]"
check_true cloud.telemetry_off cloud_inject 0x30800208 337:fixed64:1

requires_hooks
# LD_PRELOAD on a program: CriticalEnvironmentVariableChanged names its process and the value.
preloaded=/tmp/cloud-preloaded
cp /bin/guest_probe $preloaded
LD_PRELOAD=x $preloaded noop &
pid=$!
wait $pid
check_true cloud.preload_recorded poll 10 has_recorded CreateProcess 44=$pid
check_true cloud.preload_reported poll 20 cloud_has 0x3080037B "2:varint:$(upid_of $pid)" \
	"1039:bytes:$(hex LD_PRELOAD)" "1040:bytes:$(hex x)"

# A kill request for a forked tree of sleepers (by its CreateProcess UID): every member dies; a
# child that exec'd (its own lineage) and another tree live. The reply says 0, and for the same
# target again 0x122: its lineage is gone.
rm -f /tmp/cloud-victim /tmp/cloud-control
$probe tree /tmp/cloud-control 2 &
sh -c "sleep 600 & exec $probe tree /tmp/cloud-victim 2" &
root=$!
tree_up() {
	[ "$(wc -w </tmp/cloud-victim 2>/dev/null)" = 5 ] && [ "$(wc -w </tmp/cloud-control 2>/dev/null)" = 5 ]
}
check_true cloud.trees_up poll 10 tree_up
check_true cloud.tree_recorded poll 10 has_recorded CreateProcess 44=$root 13=/bin/guest_probe
uid=$(value_of "$(recorded_lines CreateProcess 44=$root 13=/bin/guest_probe | tail -n 1)" 6)
sleeper=
for child in $(cat /proc/$root/task/$root/children); do
	[ "$(cat /proc/$child/comm)" = sleep ] && sleeper=$child
done
check_true cloud.kill_request cloud_inject 0x32800209 74:varint:4711 "6:varint:$uid" 737:varint:99
check_true cloud.kill_reply poll 20 cloud_has 0x3280020A 4:varint:0 74:varint:4711 737:varint:99
victims_dead() {
	[ "$($probe dead $(cat /tmp/cloud-victim))" = 5 ]
}
check_true cloud.lineage_dead poll 10 victims_dead
check_true cloud.execd_child_found test -n "$sleeper"
check cloud.execd_child_alive 0 "$($probe dead $sleeper)"
check cloud.other_tree_alive 0 "$($probe dead $(cat /tmp/cloud-control))"
check_true cloud.kill_again cloud_inject 0x32800209 74:varint:4712 "6:varint:$uid" 737:varint:100
check_true cloud.gone_reply poll 20 cloud_has 0x3280020A 4:varint:290 74:varint:4712 737:varint:100
kill -KILL $(cat /tmp/cloud-control) $sleeper 2>/dev/null
requires_end

check_true cloud.agent_stop agent_stop
check_true cloud.stop cloud_stop

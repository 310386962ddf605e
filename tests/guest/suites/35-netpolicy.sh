# The containment policy end to end in the real kernel: the agent's policy manager (driven by
# netpolicy_driver) over the real rule proxy and containment module. Contained, loopback and the
# whitelist stay reachable and other addresses are dropped both ways; TCP holes for one port pass
# it until given back; a fresh manager finds the containment in the kernel and takes it over;
# released, everything passes. The guest has no NIC: the other addresses are documentation
# addresses on the guest's own loopback.
. /suites/lib.sh
. /suites/netpolicy_lib.sh

netpolicy_addresses add

# Loopback both families, the whitelist both families, another address going out and coming in.
reachability() {
	echo "$($probe tcp 127.0.0.1 8080) $($probe tcp ::1 8080)" \
		"$($probe tcp $white 8080) $($probe tcp $white6 8080)" \
		"$($probe udp $peer 5353 from $white) $($probe udp $white 5353 from $peer)" \
		"$($probe udp $peer6 5353 from $white6)"
}
# TCP from one blocked address to another on port 8443 (a hole's port) and 8444.
hole_traffic() {
	echo "$($probe tcp $peer 8443 from $client) $($probe tcp $peer 8444 from $client)"
}

# Without the module the manager starts and containment fails; it works once the module is in.
session_start
check netpolicy.ready_without_module "ready contained 0" "$session_ready"
check_false netpolicy.contain_without_module test "$(np contain)" = "$ok"
check_true netpolicy.insmod insmod /modules/tavrin_nf_netcontain.ko

# Open: the whitelist waits for containment and holes are not needed.
check netpolicy.whitelist_before_containment "$ok" "$(np whitelist 192.0.2.0/24 2001:db8:1::/48)"
check netpolicy.hole_while_open "$ok dummy" "$(np allow-local 8443 ipv4)"
check netpolicy.open_switch "$(switch_is 0)" "$(switch_state)"
check netpolicy.open_kernel_rules "$(kernel_rules_are 0)" "$(kernel_rules)"
check netpolicy.open_before "connected connected connected connected received received received" \
	"$(reachability)"
check netpolicy.holes_port_before "connected connected" "$(hole_traffic)"
stream_start $peer $client
sleep 1
stream_stop
check netpolicy.open_stream "sent through" "$stream"

check netpolicy.contain "$ok" "$(np contain)"
check netpolicy.contained "contained 1" "$(np contained)"
check netpolicy.switch_on "$(switch_is 3)" "$(switch_state)"
# Block all, DHCP and both loopbacks (10 kernel rules), and each whitelist network both ways.
check netpolicy.kernel_rules_contained "$(kernel_rules_are 14)" "$(kernel_rules)"
check netpolicy.contained_traffic "connected connected connected connected dropped dropped dropped" \
	"$(reachability)"
check netpolicy.contained_blocked_tcp failed "$($probe tcp $peer 8080)"

# A new list replaces the old one at once.
check netpolicy.whitelist_replaced "$ok" "$(np whitelist 198.51.100.0/24)"
check netpolicy.whitelist_new_reachable "connected received" \
	"$($probe tcp $peer 8080) $($probe udp $peer 5353 from $client)"
check netpolicy.whitelist_old_dropped dropped "$($probe udp $white 5353 from $peer)"
check netpolicy.whitelist_restored "$ok" "$(np whitelist 192.0.2.0/24 2001:db8:1::/48)"

# TCP holes for port 8443: with both ends on this host a connection needs the local hole (the
# server's side) and the remote one (the client's side).
check netpolicy.hole_local "$ok hole 0" "$(np allow-local 8443 ipv4)"
check netpolicy.hole_local_alone "failed" "$($probe tcp $peer 8443 from $client)"
check netpolicy.hole_remote "$ok hole 1" "$(np allow-remote 8443 ipv4)"
check netpolicy.holes_port "connected failed" "$(hole_traffic)"
check netpolicy.holes_ipv4_only failed "$($probe tcp $peer6 8443)"
check netpolicy.kernel_rules_holes "$(kernel_rules_are 18)" "$(kernel_rules)"
# The same hole again shares the committed one: giving one back keeps it.
check netpolicy.hole_shared "$ok hole 2" "$(np allow-local 8443 ipv4)"
check netpolicy.kernel_rules_shared "$(kernel_rules_are 18)" "$(kernel_rules)"
check netpolicy.hole_release_one released "$(np release-hole 0)"
check netpolicy.hole_still_shared connected "$($probe tcp $peer 8443 from $client)"
check netpolicy.hole_release_last released "$(np release-hole 2)"
check netpolicy.hole_released failed "$($probe tcp $peer 8443 from $client)"
check netpolicy.hole_release_remote released "$(np release-hole 1)"
check netpolicy.kernel_rules_holes_released "$(kernel_rules_are 14)" "$(kernel_rules)"

# The manager goes with containment and two holes in force: all of it stays in the kernel.
np allow-local 8443 ipv4 >/dev/null
np allow-remote 8443 ipv4 >/dev/null
session_end
check netpolicy.quit_contained "$ok" "$session"
check netpolicy.after_quit_switch "$(switch_is 3)" "$(switch_state)"
check netpolicy.after_quit_holes "connected" "$($probe tcp $peer 8443 from $client)"
check netpolicy.after_quit_blocked dropped "$($probe udp $peer 5353 from $white)"

# A fresh manager finds the containment and takes it over: the holes nobody holds and the
# whitelist go until the list comes again; the host stays contained throughout.
# Datagrams between two blocked addresses while the new manager starts: none gets through.
stream_start $peer $client
session_start
stream_stop
check netpolicy.restart_stream "sent none" "$stream"
check netpolicy.restart_ready "ready contained 1" "$session_ready"
check netpolicy.restart_switch "$(switch_is 3)" "$(switch_state)"
check netpolicy.restart_kernel_rules "$(kernel_rules_are 10)" "$(kernel_rules)"
check netpolicy.restart_holes_gone failed "$($probe tcp $peer 8443 from $client)"
check netpolicy.restart_whitelist_waits dropped "$($probe udp $white 5353 from $client)"
check netpolicy.restart_whitelist "$ok" "$(np whitelist 192.0.2.0/24 2001:db8:1::/48)"
check netpolicy.restart_traffic "connected connected connected connected dropped dropped dropped" \
	"$(reachability)"

# The largest whitelist (4096 records: 8192 kernel rules) in one write.
check netpolicy.whitelist_largest "$ok" "$(np whitelist-hosts $many_first 4096)"
check netpolicy.kernel_rules_largest "$(kernel_rules_are 8202)" "$(kernel_rules)"
check netpolicy.largest_last_host connected "$($probe tcp $many_last 8080)"
check netpolicy.largest_next_host dropped "$($probe udp $many_after 5353 from $many_last)"
# A restart that finds the largest whitelist removes its 4096 rules in one write and contains
# afresh; how long the new manager took to be ready goes to the console.
session_end
check netpolicy.quit_largest "$ok" "$session"
started=$(uptime_centiseconds)
session_start
echo "MEASURE netpolicy.restart_4096_records $(($(uptime_centiseconds) - started))0 ms"
check netpolicy.restart_largest_ready "ready contained 1" "$session_ready"
check netpolicy.restart_largest_rules "$(kernel_rules_are 10)" "$(kernel_rules)"
# 64 records (138 kernel rules) take the next manager more than its first read to find.
check netpolicy.whitelist_64 "$ok" "$(np whitelist-hosts $many_first 64)"
check netpolicy.kernel_rules_64 "$(kernel_rules_are 138)" "$(kernel_rules)"
session_end
check netpolicy.quit_64 "$ok" "$session"
session_start
check netpolicy.restart_64_ready "ready contained 1" "$session_ready"
check netpolicy.restart_64_rules "$(kernel_rules_are 10)" "$(kernel_rules)"

# Released and contained over and over while datagrams flow on loopback and TCP connections are
# made there: every answer is right and loopback never stops; released at the end, the host is
# open, and a fresh manager finds in the kernel what the last one left.
tcp_flood() {
	while [ ! -e /tmp/netpolicy.stop ]; do
		[ "$($probe tcp 127.0.0.1 8090)" = connected ] || echo failed
	done >/tmp/netpolicy.tcp
}
stream_start 127.0.0.1 127.0.0.1
tcp_flood &
tcp_flood_pid=$!
toggles=$(sized 20 2000)
bad=0
i=0
started=$(uptime_centiseconds)
while [ $i -lt $toggles ]; do
	[ "$(np release)" = "$ok" ] || bad=$((bad + 1))
	[ "$(np contain)" = "$ok" ] || bad=$((bad + 1))
	i=$((i + 2))
done
check netpolicy.toggles_answered 0 "$bad"
check netpolicy.toggles_release "$ok" "$(np release)"
echo "MEASURE netpolicy.toggles $toggles in $(($(uptime_centiseconds) - started)) cs"
stream_stop
wait $tcp_flood_pid
check netpolicy.toggles_loopback_udp "sent through" "$stream"
check netpolicy.toggles_loopback_tcp 0 "$(grep -c failed /tmp/netpolicy.tcp)"
check netpolicy.toggles_released_switch "$(switch_is 0)" "$(switch_state)"
check netpolicy.toggles_released_rules "$(kernel_rules_are 0)" "$(kernel_rules)"
check netpolicy.toggles_released_traffic received "$($probe udp $peer 5353 from $client)"
session_end
check netpolicy.quit_toggled "$ok" "$session"
session_start
check netpolicy.toggled_ready "ready contained 0" "$session_ready"
check netpolicy.contain_again "$ok" "$(np contain)"

# Released, everything passes and the module may go.
check netpolicy.release "$ok" "$(np release)"
check netpolicy.released "contained 0" "$(np contained)"
check netpolicy.released_switch "$(switch_is 0)" "$(switch_state)"
check netpolicy.released_kernel_rules "$(kernel_rules_are 0)" "$(kernel_rules)"
check netpolicy.released_traffic "connected connected connected connected received received received" \
	"$(reachability)"
check netpolicy.released_holes_port "connected connected" "$(hole_traffic)"
check netpolicy.hole_after_release "$ok dummy" "$(np allow-remote 8443 ipv4)"
session_end
check netpolicy.quit_released "$ok" "$session"
check_true netpolicy.rmmod rmmod tavrin_nf_netcontain
check_true netpolicy.no_leak sh -c 'dmesg | grep "networkcontain_nf:     Diff:" | tail -1 | grep -q "Diff:   0"'

# Leave no store and no addresses for the next suites.
rm -f $store /tmp/netpolicy.*
netpolicy_addresses del

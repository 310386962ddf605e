# Containment decisions on real packets whose headers need decoding (IPv4 options, IPv6
# extension headers), address and mask rules, and rule sets replaced under traffic.
. /suites/lib.sh
. /suites/netcontain_rules.sh

dir=/proc/tavrin_nf_netcontain

# write_rules RULE_HEX...: replaces the rule set; checks the write took it whole.
write_rules() {
	buffer=$(rules_buffer $# "$@")
	result=$($probe write $dir/rules "$buffer")
	[ "$result" = $((${#buffer} / 2)) ] || echo "FAIL netcontain_traffic.write_rules: $result"
}

check_true netcontain_traffic.insmod insmod /modules/tavrin_nf_netcontain.ko
check netcontain_traffic.contain 1 "$($probe write $dir/networkcontained "$(hex 1)")"

# Only UDP to port 5353 passes. A packet whose transport header was not found keeps the
# extension header's number as protocol (no UDP rule matches it); one whose ports were not
# read has port 0 (a port rule's port is then not compared).
write_rules $(block_all 2 10) \
	"$(rule 0 2 1 17 0 5353)" "$(rule 0 2 0 17 5353 0)" \
	"$(rule 0 10 1 17 0 5353)" "$(rule 0 10 0 17 5353 0)"
check netcontain_traffic.ipv4_allowed_port received "$($probe udp 127.0.0.1 5353)"
check netcontain_traffic.ipv4_options_allowed_port received "$($probe udp 127.0.0.1 5353 options)"
check netcontain_traffic.ipv4_options_other_port dropped "$($probe udp 127.0.0.1 53 options)"
check netcontain_traffic.ipv6_allowed_port received "$($probe udp ::1 5353)"
check netcontain_traffic.ipv6_extension_allowed_port received "$($probe udp ::1 5353 options)"
check netcontain_traffic.ipv6_extension_other_port dropped "$($probe udp ::1 53 options)"

# IPv6 reassembles after LOCAL_IN, so the hooks see every fragment of a datagram larger than
# the MTU. A fragment after the first carries no UDP header: it is judged by its addresses and
# the protocol its fragment header names, so an allowed datagram arrives whole.
ip link set lo mtu 1280
check netcontain_traffic.ipv6_fragments_allowed_port received "$($probe udp ::1 5353 size 3000)"
check netcontain_traffic.ipv6_fragments_other_port dropped "$($probe udp ::1 53 size 3000)"
ip link set lo mtu 65536

# ICMP has no ports: a protocol rule with any ports lets ping through, nothing else.
write_rules $(block_all 2) "$(rule 0 2 1 1 0 0)" "$(rule 0 2 0 1 0 0)"
check_true netcontain_traffic.icmp_allowed ping -c 1 -W 2 127.0.0.1
check netcontain_traffic.icmp_rule_not_udp dropped "$($probe udp 127.0.0.1 53)"

# Address rules: exact (zero mask) and masked, on the remote side going out and the local
# side coming in.
exact=$(zeros 16)
host_mask=$(ipv4 255.255.255.255)
write_rules $(block_all 2) \
	"$(rule_at 0 2 1 0 0 0 "$any_address" "$any_address" "$(ipv4 127.0.0.2)" "$exact")" \
	"$(rule_at 0 2 0 0 0 0 "$(ipv4 127.0.0.2)" "$exact" "$any_address" "$any_address")"
check netcontain_traffic.exact_address_allowed received "$($probe udp 127.0.0.2 53)"
check netcontain_traffic.exact_address_other dropped "$($probe udp 127.0.0.3 53)"

write_rules $(block_all 2) \
	"$(rule_at 0 2 1 0 0 0 "$any_address" "$any_address" "$(ipv4 127.0.0.0)" "$(ipv4 255.255.255.0)")" \
	"$(rule_at 0 2 0 0 0 0 "$(ipv4 127.0.0.0)" "$(ipv4 255.255.255.0)" "$any_address" "$any_address")"
check netcontain_traffic.masked_address_allowed "received received" \
	"$($probe udp 127.0.0.2 53) $($probe udp 127.0.0.3 53)"
check netcontain_traffic.masked_address_outside dropped "$($probe udp 127.0.1.2 53)"

write_rules $(block_all 2) \
	"$(rule_at 0 2 1 0 0 0 "$any_address" "$any_address" "$(ipv4 127.0.0.2)" "$host_mask")" \
	"$(rule_at 0 2 0 0 0 0 "$(ipv4 127.0.0.2)" "$host_mask" "$any_address" "$any_address")"
check netcontain_traffic.host_mask "received dropped" \
	"$($probe udp 127.0.0.2 53) $($probe udp 127.0.0.3 53)"

# Rule sets replaced continuously while packets are matched: every packet sees one whole
# set (UDP to 5353 allowed in both), and the kernel stays quiet.
allow_5353=$(rules_buffer 6 $(block_all 2 10) "$(rule 0 2 1 17 0 5353)" "$(rule 0 2 0 17 5353 0)")
allow_5353_tcp=$(rules_buffer 7 $(block_all 2 10) "$(rule 0 2 1 17 0 5353)" \
	"$(rule 0 2 0 17 5353 0)" "$(rule 0 2 1 6 0 0)")
$probe write $dir/rules "$allow_5353" >/dev/null
(
	i=0
	while [ $i -lt 100 ]; do
		$probe write $dir/rules "$allow_5353" >/dev/null
		$probe write $dir/rules "$allow_5353_tcp" >/dev/null
		i=$((i + 1))
	done
	echo done >/tmp/swaps-done
) &
rounds=0
wrong=
while [ ! -e /tmp/swaps-done ]; do
	pair="$($probe udp 127.0.0.1 5353) $($probe udp 127.0.0.1 53)"
	[ "$pair" = "received dropped" ] || wrong="$wrong [$pair]"
	rounds=$((rounds + 1))
done
wait
check netcontain_traffic.swap_under_traffic "" "$wrong"
check_true netcontain_traffic.swap_traffic_ran test $rounds -gt 0

# The hooks sit in the initial network namespace only: another namespace's loopback is not
# contained, while the initial one stays blocked.
write_rules $(block_all 2 10)
check netcontain_traffic.blocked_in_initial_namespace dropped "$($probe udp 127.0.0.1 53)"
check netcontain_traffic.other_namespace_not_contained received \
	"$(unshare -n sh -c "ip link set lo up && $probe udp 127.0.0.1 53")"

check netcontain_traffic.release 1 "$($probe write $dir/networkcontained "$(hex 0)")"
check_true netcontain_traffic.rmmod rmmod tavrin_nf_netcontain
check_true netcontain_traffic.no_leak sh -c 'dmesg | grep "networkcontain_nf:     Diff:" | tail -1 | grep -q "Diff:   0"'

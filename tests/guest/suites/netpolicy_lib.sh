# Helpers of the containment policy suites (sourced after lib.sh): sessions of netpolicy_driver
# (the agent's policy manager over the real rule proxy and module), the module's switch and rule
# count, a datagram stream that tells whether anything got through, and the documentation
# addresses the suites put on the guest's own loopback (the guest has no NIC).
. /suites/netcontain_rules.sh

driver=/bin/netpolicy_driver
dir=/proc/tavrin_nf_netcontain
iproute=/usr/sbin/ip
store=/opt/Veldmark/networkcontainstore

# Whitelisted (192.0.2.0/24, 2001:db8:1::/48) and not (198.51.100.0/24, 2001:db8:2::/48).
white=192.0.2.1
white6=2001:db8:1::1
peer=198.51.100.7
client=198.51.100.8
peer6=2001:db8:2::7
# The first and last host of a 4096-host whitelist, and the host after it.
many_first=2001:db8:3::
many_last=2001:db8:3::fff
many_after=2001:db8:3::1000

# netpolicy_addresses add|del: the addresses above on lo.
netpolicy_addresses() {
	for address in $white $peer $client; do
		$iproute addr "$1" $address/32 dev lo
	done
	for address in $white6 $peer6 $many_last $many_after; do
		if [ "$1" = add ]; then
			$iproute addr add $address/128 dev lo nodad
		else
			$iproute addr del $address/128 dev lo
		fi
	done
}

# A driver session: commands on fd 3, one answer per command on fd 4.
session_start() {
	rm -f /tmp/netpolicy.in /tmp/netpolicy.out
	mkfifo /tmp/netpolicy.in /tmp/netpolicy.out
	$driver </tmp/netpolicy.in >/tmp/netpolicy.out &
	session_pid=$!
	exec 3>/tmp/netpolicy.in 4</tmp/netpolicy.out
	read -r session_ready <&4
}
np() {
	echo "$*" >&3
	read -r answer <&4
	echo "$answer"
}
# Sets session to the answer of quit. Not in a subshell: the driver must be waited for here, or
# its later exit interrupts the next session's opening of the pipes.
session_end() {
	session=$(np quit)
	exec 3>&- 4<&-
	wait $session_pid
}

ok="status 0x00000000"
switch_state() {
	$probe read $dir/networkcontained 64
}
switch_is() {
	echo "2 $(hex "$1
")"
}
kernel_rules() {
	$probe read $dir/rules 8
}
kernel_rules_are() {
	echo "8 $(rules_buffer "$1")"
}

# A stream of datagrams from SOURCE to ADDRESS in the background until stream_stop, which sets
# stream to whether any were sent and whether any got through. (Not in a subshell: it waits.)
stream_start() {
	rm -f /tmp/netpolicy.stop
	$probe udp-stream "$1" 5354 "$2" /tmp/netpolicy.stop >/tmp/netpolicy.stream &
	stream_pid=$!
}
stream_stop() {
	touch /tmp/netpolicy.stop
	wait $stream_pid
	set -- $(cat /tmp/netpolicy.stream)
	[ "${2:-0}" -gt 0 ] && stream=sent || stream=nothing-sent
	[ "${4:-}" = 0 ] && stream="$stream none" || stream="$stream through"
}

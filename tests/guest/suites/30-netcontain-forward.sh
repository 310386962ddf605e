# A contained host forwards nothing: traffic it routes between two network namespaces (as for
# containers or virtual machines) stops while contained and flows again after the release.
# The namespaces' own local traffic is theirs and stays untouched.
. /suites/lib.sh

dir=/proc/tavrin_nf_netcontain
iproute=/usr/sbin/ip

# Two namespaces, each held by a sleeping process and joined to this one by a veth pair;
# this namespace routes between them.
check_true netcontain_forward.veth insmod /modules/veth.ko
unshare -n sleep 600 &
left=$!
unshare -n sleep 600 &
right=$!
sleep 1
# veth_link NAME PID NUMBER: the pair NAME (here) / NAME-peer (in PID's namespace) on
# 10.9.NUMBER.0/24 and fd09:NUMBER::/64, routed through this namespace. Without duplicate
# address detection IPv6 routes at once.
veth_link() {
	$iproute link add "$1" type veth peer name "$1-peer" netns "$2" &&
		$iproute addr add "10.9.$3.1/24" dev "$1" &&
		$iproute addr add "fd09:$3::1/64" dev "$1" nodad &&
		sysctl -qw "net.ipv6.conf.$1.accept_dad=0" &&
		$iproute link set "$1" up &&
		nsenter -t "$2" -n sh -c "
			$iproute link set lo up &&
			$iproute addr add 10.9.$3.2/24 dev $1-peer &&
			$iproute addr add fd09:$3::2/64 dev $1-peer nodad &&
			sysctl -qw net.ipv6.conf.$1-peer.accept_dad=0 &&
			$iproute link set $1-peer up &&
			$iproute route add default via 10.9.$3.1 &&
			$iproute -6 route add default via fd09:$3::1"
}
check_true netcontain_forward.left_link veth_link fwl $left 1
check_true netcontain_forward.right_link veth_link fwr $right 2
sysctl -qw net.ipv4.ip_forward=1
sysctl -qw net.ipv6.conf.all.forwarding=1

forwarded() {
	echo "$($probe udp-via $left $right 10.9.2.2 5353) $($probe udp-via $left $right fd09:2::2 5353)"
}

check netcontain_forward.before "received received" "$(forwarded)"
check_true netcontain_forward.insmod insmod /modules/tavrin_nf_netcontain.ko
check netcontain_forward.contain 1 "$($probe write $dir/networkcontained "$(hex 1)")"
# No rules: the host's own traffic passes, forwarded traffic does not.
check netcontain_forward.own_traffic_contained received "$($probe udp 127.0.0.1 5353)"
check netcontain_forward.contained "dropped dropped" "$(forwarded)"
check netcontain_forward.namespace_local_traffic received "$($probe udp-via $left $left 127.0.0.1 5353)"
check netcontain_forward.release 1 "$($probe write $dir/networkcontained "$(hex 0)")"
check netcontain_forward.after_release "received received" "$(forwarded)"
check_true netcontain_forward.rmmod rmmod tavrin_nf_netcontain

kill $left $right
wait

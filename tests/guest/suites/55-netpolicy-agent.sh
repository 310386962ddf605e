# The containment policy across the agent's restarts: a host contained by the policy manager
# (netpolicy_driver) stays contained while the agent starts and stops under tavrind, and a
# datagram stream between two blocked addresses gets nothing through meanwhile; with the switch
# off (which drops the rules) and the module removed, the agent's next start brings the stored
# rules back.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh
. /suites/agent_lib.sh
. /suites/netpolicy_lib.sh

netpolicy_addresses add
agent_setup
rm -f $store

check_true netpolicy_agent.insmod insmod /modules/tavrin_nf_netcontain.ko
session_start
check netpolicy_agent.contain "$ok" "$(np contain)"
session_end
check netpolicy_agent.quit "$ok" "$session"
check_true netpolicy_agent.stored test -s $store

# The agent's policy manager takes the containment over: its commit replaces the store's file.
stored=$(stat -c %i $store)
stream_start $peer $client
check_true netpolicy_agent.start agent_start
check netpolicy_agent.running_switch "$(switch_is 3)" "$(switch_state)"
check netpolicy_agent.running_loopback connected "$($probe tcp 127.0.0.1 8080)"
check_true netpolicy_agent.stop agent_stop
stream_stop
check netpolicy_agent.start_stop_stream "sent none" "$stream"
check_false netpolicy_agent.agent_committed test "$(stat -c %i $store)" = "$stored"
check netpolicy_agent.stopped_switch "$(switch_is 3)" "$(switch_state)"
check_true netpolicy_agent.module_kept test -d $dir

check netpolicy_agent.switch_off 1 "$($probe write $dir/networkcontained "$(hex 0)")"
check netpolicy_agent.switch_off_open received "$($probe udp $peer 5353 from $client)"
check_true netpolicy_agent.rmmod rmmod tavrin_nf_netcontain
check_true netpolicy_agent.start_from_store agent_start
check netpolicy_agent.restored_switch "$(switch_is 3)" "$(switch_state)"
check netpolicy_agent.restored_traffic "connected dropped" \
	"$($probe tcp 127.0.0.1 8080) $($probe udp $peer 5353 from $client)"
check_true netpolicy_agent.stop_restored agent_stop

# Released through the policy manager: open again, and the module may go.
session_start
check netpolicy_agent.release "$ok" "$(np release)"
session_end
check netpolicy_agent.quit_released "$ok" "$session"
check netpolicy_agent.released_open received "$($probe udp $peer 5353 from $client)"
check_true netpolicy_agent.rmmod_released rmmod tavrin_nf_netcontain

rm -f $store /tmp/netpolicy.*
netpolicy_addresses del

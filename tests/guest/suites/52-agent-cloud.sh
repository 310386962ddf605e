# The agent and its cloud in the guest: the test cloud listens on the guest's loopback with the
# certificate the build pins, tavrind starts the agent, which connects to it and reports; events
# the cloud injects reach the agent's bus with their typed fields (a request is answered and
# acknowledged; a field of the wrong wire type makes the agent refuse the event whole).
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

check_true cloud.agent_stop agent_stop
check_true cloud.stop cloud_stop

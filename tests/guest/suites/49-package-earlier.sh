# The earlier release the package carries beside the current one: choosing it is turning the links
# of the agent, the control tool and the module archive to its folder. The installed tavrind then
# runs the earlier agent, whose loader loads and enables that release's pinned module from that
# release's archive, and which reports itself to the test cloud with its own version. It needs a
# boot where no other release's pinned module is resident (its own boot; skipped after the current
# release's suites), and turns the links back at its end.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh
. /suites/agent_lib.sh
. /suites/netpolicy_lib.sh

release=8103
version=5.17.8103.0
earlier_pinned=tavrin_lsm_pinned_$release

# No pinned module of another release is resident.
only_pinned_release() {
	for module in /sys/module/tavrin_lsm_pinned_*; do
		[ -e "$module" ] && [ "$module" != /sys/module/$earlier_pinned ] && return 1
	done
	return 0
}

# turn_links RELEASE: the three installed names point into RELEASE's folder.
turn_links() {
	for name in tavrin-sensor tavrinctl KernelModuleArchive; do
		ln -sfn $install/$1/$name $install/$name
	done
}

# switch_reads STATE: the containment module's switch reads STATE.
switch_reads() {
	[ "$(switch_state)" = "$(switch_is "$1")" ]
}

for name in tavrin-sensor tavrinctl KernelModuleArchive; do
	check_true earlier.installed_$name test -f $install/$release/$name
done

alone="another release's pinned module is resident in this boot"
requires only_pinned_release "$alone"
if [ -z "$skip_reason" ]; then
	current=$(basename "$(dirname "$(readlink $install/tavrin-sensor)")")
	turn_links $release
	host_setup
fi
check_true earlier.tool_version sh -c "$install/tavrinctl -g --version | grep -q 'version = $version'"
requires_end

# The cloud runs before the agent starts, so its first connection finds it.
earlier_online() {
	only_pinned_release && has_test_cloud
}
requires earlier_online "no test cloud in a release build, or $alone"
check_true earlier.cloud_start cloud_start
requires_end

requires only_pinned_release "$alone"
check_true earlier.start agent_start
check earlier.pinned_enabled 3 "$(cat /proc/$earlier_pinned/enable 2>/dev/null)"
check earlier.agent_program $install/$release/tavrin-sensor "$(readlink /proc/"$(agent_pid)"/exe)"
requires_end

requires earlier_online "no test cloud in a release build, or $alone"
[ -z "$skip_reason" ] && poll 60 agent_online
check earlier.agent_online_version "$(hex $version)" "$(online_version)"
# A containment request from the cloud reaches the release's request actor, whose policy manager
# contains the host through the real containment module; a release request opens it again.
check_true earlier.open_before switch_reads 0
check_true earlier.contain_request cloud_inject 0x30800291
check_true earlier.contained poll 30 switch_reads 3
check_true earlier.release_request cloud_inject 0x30800292
check_true earlier.released poll 30 switch_reads 0
requires_end

requires only_pinned_release "$alone"
check_true earlier.stop agent_stop
[ -z "$skip_reason" ] && turn_links "$current"
requires_end
earlier_online && cloud_stop

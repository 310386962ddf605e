# The sensor as its package installs it (the package's files unpacked into this guest; no
# maintainer script runs): the installed names are links into the release's folder, the installed
# tavrind runs the installed agent through its link, the agent's loader loads the three modules
# from the installed archive, and the agent reports itself to the test cloud on this guest's
# loopback with the package's version. SIGTERM to the supervisor stops both. Later suites put the
# recording build in the agent's place.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh
. /suites/agent_lib.sh

release=9403
for name in tavrin-sensor tavrinctl tavrind KernelModuleArchive; do
	check package.link_$name $install/$release/$name "$(readlink $install/$name)"
done

host_setup
requires has_test_cloud "no test cloud in a release build"
check_true package.cloud_start cloud_start
requires_end
check_true package.start agent_start
for module in $pinned_module $sv_module tavrin_nf_netcontain; do
	check_true package.loaded_$module test -d /sys/module/$module
done
supervisor=$(supervisor_pid)
check package.supervisor_program $install/$release/tavrind "$(readlink /proc/$supervisor/exe)"
check package.agent_program $install/$release/tavrin-sensor "$(readlink /proc/"$(agent_pid)"/exe)"

requires has_test_cloud "no test cloud in a release build"
has_test_cloud && poll 60 agent_online
check package.agent_online_version "$(hex 5.29.9403.0)" "$(online_version)"
requires_end

check_true package.stop agent_stop
check_false package.serviceable_removed test -d /sys/module/$sv_module
has_test_cloud && cloud_stop

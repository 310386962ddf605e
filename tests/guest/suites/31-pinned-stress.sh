# Pinning and unpinning, binding and unbinding over and over while processes fork, exec and
# exit and files are opened on every CPU: every switch answers as it should and the kernel
# stays quiet (the runner fails the boot on any oops or warning).
. /suites/lib.sh
. /suites/pinned_lib.sh

insmod /modules/$pinned_module.ko
insmod /modules/serviceable_standin.ko
churn() {
	while [ ! -e /tmp/stop-churn ]; do
		sh -c /bin/true
		cat /proc/version >/dev/null
	done
}
rm -f /tmp/stop-churn
churn &
churn &
churn &
# Unpinning removes the hooks and pinning installs them again, while they run on every CPU
# into a bound module.
pins=0
[ "$(enable_write "$(hex 1)")" = 1 ] || pins=$((pins + 1))
i=0
while [ $i -lt 5 ]; do
	[ "$($probe write $pinned_dir/pinned "$(hex 0)")" = 1 ] || pins=$((pins + 1))
	[ "$($probe write $pinned_dir/pinned "$(hex 1)")" = 1 ] || pins=$((pins + 1))
	i=$((i + 1))
done
[ "$(enable_write "$(hex 0)")" = 1 ] || pins=$((pins + 1))
rounds=40
bad=0
i=0
while [ $i -lt $rounds ]; do
	[ "$(enable_write "$(hex 1)")" = 1 ] || bad=$((bad + 1))
	[ "$(enable_write "$(hex 0)")" = 1 ] || bad=$((bad + 1))
	i=$((i + 1))
done
touch /tmp/stop-churn
wait
check stress.every_pin_answered 0 "$pins"
check stress.every_switch_answered 0 "$bad"
check stress.enable_walks $((rounds + 1)) "$(count serviceable_standin enable)"
check stress.disable_walks $((rounds + 1)) "$(count serviceable_standin disable)"
check_true stress.probes_ran test "$(count serviceable_standin probe_exec)" -gt 0
check stress.enable_off "2 $zero_nl" "$(enable_state)"
check_true stress.rmmod_standin rmmod serviceable_standin
$probe write $pinned_dir/pinned "$(hex 0)" >/dev/null
check_true stress.rmmod_pinned rmmod $pinned_module

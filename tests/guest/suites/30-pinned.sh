# The pinned module in the real kernel: load, pinning, its /proc switches, binding the
# serviceable module's stand-in (refused for a wrong build number, missing names, a failing
# enable walk), hooks and probes reaching the bound module and nothing while unbound, the
# kernel abstraction layer's exports, and removal.
. /suites/lib.sh
. /suites/pinned_lib.sh

check_true pinned.insmod insmod /modules/$pinned_module.ko
# It goes without security hooks exactly where the kernel has no hook lists to join.
check pinned.hooks_where_lists "$(grep -c ' security_hook_heads$' /proc/kallsyms)" \
	"$(security_hooks && echo 1 || echo 0)"
requires_hooks
logged pinned.log_heads "pinned_lsm: security lsm hook heads initialized"
logged pinned.log_hooks_added "pinned_lsm: added QV lsm callbacks to security_hook_heads"
requires_end
check pinned.mode_enable 600 "$(stat -c %a $pinned_dir/enable)"
check pinned.mode_pinned 600 "$(stat -c %a $pinned_dir/pinned)"
check pinned.enable_read_off "2 $zero_nl" "$(enable_state)"
check pinned.pinned_read_on "2 $one_nl" "$($probe read $pinned_dir/pinned 64)"
check_false pinned.rmmod_while_pinned rmmod $pinned_module
check_true pinned.loaded_while_pinned test -d $pinned_dir

check pinned.enable_rejects_2 -22 "$(enable_write "$(hex 2)")"
check pinned.enable_rejects_9_bytes -7 "$(enable_write "$(hex 000000001)")"
check pinned.pinned_rejects_2 -22 "$($probe write $pinned_dir/pinned "$(hex 2)")"
check pinned.unbind_while_unbound -16 "$(enable_write "$(hex 0)")"

# Nothing to bind.
check pinned.bind_without_module -49 "$(enable_write "$one_nl")"
logged pinned.log_without_module "]: Failed to take reference on serviceable module"
check pinned.enable_off_without_module "2 $zero_nl" "$(enable_state)"

# Another release's build number.
check_true pinned.insmod_standin_9402 insmod /modules/serviceable_standin.ko build_number=9402
check pinned.bind_build_9402 -49 "$(enable_write "$one_nl")"
logged pinned.log_build_9402 "pinned_lsm: bad serviceable module build number: 9402"
check pinned.enable_off_after_9402 "2 $zero_nl" "$(enable_state)"
check_true pinned.rmmod_after_9402 rmmod serviceable_standin

# A module that lacks two entry points: both are named, nothing of it is called.
check_true pinned.insmod_partial insmod /modules/serviceable_standin_partial.ko
check pinned.bind_partial -49 "$(enable_write "$one_nl")"
logged pinned.log_missing_rename "]: Failed to find symbol 'qvhook_security_inode_rename'"
logged pinned.log_missing_sys_exit "]: Failed to find symbol 'veldmark_probe_sys_exit'"
check pinned.partial_not_called 0 "$(count serviceable_standin_partial build_number)"
check_true pinned.rmmod_partial rmmod serviceable_standin_partial

# A failing enable walk is undone by the disable walk; no probe stays.
check_true pinned.insmod_standin insmod /modules/serviceable_standin.ko enable_error=-12
check pinned.bind_failing_walk -12 "$(enable_write "$one_nl")"
logged pinned.log_failing_walk "pinned_lsm: veldmark_stop_machine_for_enable failed with -12"
check pinned.failing_walk_undone 1 "$(count serviceable_standin disable)"
check pinned.enable_off_after_failing_walk "2 $zero_nl" "$(enable_state)"
forks=$(count serviceable_standin probe_fork)
sh -c /bin/true
check pinned.no_probe_after_failed_bind "$forks" "$(count serviceable_standin probe_fork)"
echo 0 >/sys/module/serviceable_standin/parameters/enable_error

# Bound without the containment module.
check pinned.bind 2 "$(enable_write "$one_nl")"
check pinned.enable_read_on "2 $(hex '3
')" "$(enable_state)"
logged pinned.log_bound "]: load_serviceable_symbols succeeded"
logged pinned.log_without_netcontain "]: Failed to take reference on networkcontain module"
check_true pinned.seeded test "$(count serviceable_standin seeded)" -gt 10
check pinned.bind_twice -16 "$(enable_write "$(hex 1)")"
logged pinned.log_bind_twice "]: load_serviceable_symbols: EBUSY"
check pinned.enable_still_on "2 $(hex '3
')" "$(enable_state)"
check_false pinned.rmmod_standin_while_bound rmmod serviceable_standin

# Root without CAP_SYS_ADMIN (root in a container) neither changes nor reads the switches.
check pinned.nonadmin_unbind -1 "$($probe as-nonadmin write $pinned_dir/enable "$(hex 0)")"
check pinned.nonadmin_unpin -1 "$($probe as-nonadmin write $pinned_dir/pinned "$(hex 0)")"
check pinned.nonadmin_read "-1 " "$($probe as-nonadmin read $pinned_dir/enable 64)"
check pinned.nonadmin_read_pinned "-1 " "$($probe as-nonadmin read $pinned_dir/pinned 64)"
logged pinned.log_nonadmin "pinned_lsm: enable write refused: the caller lacks CAP_SYS_ADMIN"
logged pinned.log_nonadmin_read "pinned_lsm: pinned read refused: the caller lacks CAP_SYS_ADMIN"
check pinned.still_bound_after_nonadmin "2 $(hex '3
')" "$(enable_state)"
check pinned.still_pinned_after_nonadmin "2 $one_nl" "$($probe read $pinned_dir/pinned 64)"

grew pinned.probe_exec serviceable_standin probe_exec sh -c /bin/true
grew pinned.probe_fork serviceable_standin probe_fork sh -c /bin/true
grew pinned.probe_exit serviceable_standin probe_exit sh -c /bin/true
requires_hooks
grew pinned.hook_bprm_check serviceable_standin bprm_check_security sh -c /bin/true
grew pinned.hook_file_open serviceable_standin file_open cat /proc/version
grew pinned.hook_file_permission serviceable_standin file_permission cat /proc/version
grew pinned.hook_inode_setattr serviceable_standin inode_setattr chmod 644 /tmp
grew pinned.hook_inode_link serviceable_standin inode_link sh -c 'touch /tmp/l1 && ln /tmp/l1 /tmp/l2'
grew pinned.hook_inode_rename serviceable_standin inode_rename mv /tmp/l2 /tmp/l3
grew pinned.hook_inode_unlink serviceable_standin inode_unlink rm /tmp/l3
grew pinned.hook_sb_free serviceable_standin sb_free_security sh -c 'mkdir -p /tmp/m && mount -t tmpfs none /tmp/m && umount /tmp/m'

# The exec check's verdict is the exec's.
printf '#!/bin/sh\nexit 0\n' >/tmp/refuse-me
chmod 755 /tmp/refuse-me
printf refuse-me >/sys/module/serviceable_standin/parameters/refuse_exec
sh -c /tmp/refuse-me 2>/dev/null
check pinned.refused_exec_fails 126 "$?"
printf none >/sys/module/serviceable_standin/parameters/refuse_exec
check_true pinned.allowed_exec_runs /tmp/refuse-me
requires_end

# Network telemetry: the sys_exit probe follows the bound module's asking.
check pinned.telemetry_on 0 "$(kal 'telemetry 1')"
grew pinned.probe_sys_exit serviceable_standin probe_sys_exit ls /
check pinned.telemetry_on_twice 0 "$(kal 'telemetry 1')"
check pinned.telemetry_off 0 "$(kal 'telemetry 0')"
calls=$(count serviceable_standin probe_sys_exit)
ls / >/dev/null
check pinned.probe_sys_exit_off "$calls" "$(count serviceable_standin probe_sys_exit)"

# The kernel abstraction layer, from a module that is not GPL.
printf 'abc' >/tmp/abc
: >/tmp/empty
check kal.hash_busybox "$(md5sum /bin/busybox | cut -d' ' -f1) $(sha256sum /bin/busybox | cut -d' ' -f1)" \
	"$(kal 'hash /bin/busybox')"
check kal.hash_abc "900150983cd24fb0d6963f7d28e17f72 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" \
	"$(kal 'hash /tmp/abc')"
check kal.hash_empty "d41d8cd98f00b204e9800998ecf8427e e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" \
	"$(kal 'hash /tmp/empty')"
mkdir -p /tmp/kal/a/b /tmp/kal/c
: >/tmp/kal/a/b/f1
: >/tmp/kal/a/f2
: >/tmp/kal/f3
check kal.dentry_path "/kal/a/b/f1" "$(kal 'path /tmp/kal/a/b/f1 64')"
check kal.dentry_path_fits "/kal/a/b/f1" "$(kal 'path /tmp/kal/a/b/f1 12')"
check kal.dentry_path_too_long "error -36" "$(kal 'path /tmp/kal/a/b/f1 11')"
tree=$(kal 'tree /tmp/kal 4096')
check kal.tree_result "result 0" "$(echo "$tree" | tail -n 1)"
check kal.tree_paths "/tmp/kal/a/b/f1 15 $(stat -c %i /tmp/kal/a/b/f1)
/tmp/kal/a/f2 13 $(stat -c %i /tmp/kal/a/f2)
/tmp/kal/c 10 $(stat -c %i /tmp/kal/c)
/tmp/kal/f3 11 $(stat -c %i /tmp/kal/f3)" "$(echo "$tree" | sed '$d' | sort)"
# 14 bytes hold "/tmp/kal/a/f2" with its NUL but not "/tmp/kal/a/b/f1": the walk stops.
check kal.tree_too_long "result -36" "$(kal 'tree /tmp/kal 14' | tail -n 1)"
now=$(date +%s)
kal_time=$(kal time)
check_true kal.time test $((kal_time / 1000000000 - now)) -ge -2 -a $((kal_time / 1000000000 - now)) -le 2
check kal.pid_max "$(cat /proc/sys/kernel/pid_max)" "$(kal pidmax)"
check kal.task_init init "$(kal 'task 1')"
check kal.task_none none "$(kal 'task 4000000')"
check kal.tty_none none "$(kal tty)"
check kal.stop_machine 7 "$(kal 'stopmachine 7')"
check kal.copy_nofault "0 copy -14" "$(kal copy)"

# Unbound: hooks and probes reach nothing, the telemetry probe cannot be asked for.
check pinned.unbind 2 "$(enable_write "$zero_nl")"
check pinned.enable_read_unbound "2 $zero_nl" "$(enable_state)"
check pinned.unbind_disable_walk 2 "$(count serviceable_standin disable)"
before=$(cat /proc/serviceable_standin/calls)
exercise_hooks
requires_hooks
check pinned.hooks_harmless_unbound "$before" "$(cat /proc/serviceable_standin/calls)"
requires_end
check pinned.telemetry_unbound -49 "$(kal 'telemetry 1')"
logged pinned.log_telemetry_unbound "]: static_tracepoints_register: 3, probes not initialized"
check_true pinned.rmmod_standin_unbound rmmod serviceable_standin

# Rebound, now holding the containment module, which cannot go meanwhile.
check_true pinned.insmod_netcontain insmod /modules/tavrin_nf_netcontain.ko
check_true pinned.insmod_standin_again insmod /modules/serviceable_standin.ko
check pinned.rebind 1 "$(enable_write "$(hex 1)")"
check pinned.netcontain_held 1 "$(cat /sys/module/tavrin_nf_netcontain/refcnt)"
check_false pinned.rmmod_netcontain_while_bound rmmod tavrin_nf_netcontain
requires_hooks
grew pinned.rebound_hooks serviceable_standin bprm_check_security sh -c /bin/true
requires_end
# Unpinning removes the security hooks (the probes stay with the binding), so the module can
# only go with none of its hooks left in the kernel's lists; pinning installs them again.
# Unpinned, the pinned module still cannot go while a module that imports it is loaded.
check pinned.unpin 1 "$($probe write $pinned_dir/pinned "$(hex 0)")"
requires_hooks
logged pinned.log_hooks_removed_at_unpin "pinned_lsm: removed QV lsm callback from security_hook_heads"
calls=$(count serviceable_standin bprm_check_security)
sh -c /bin/true
check pinned.unpinned_without_hooks "$calls" "$(count serviceable_standin bprm_check_security)"
requires_end
grew pinned.unpinned_probes serviceable_standin probe_exec sh -c /bin/true
check pinned.pinned_read_off "2 $zero_nl" "$($probe read $pinned_dir/pinned 64)"
check_false pinned.rmmod_while_imported rmmod $pinned_module
check pinned.pin_again 1 "$($probe write $pinned_dir/pinned "$(hex 1)")"
requires_hooks
grew pinned.repinned_hooks serviceable_standin bprm_check_security sh -c /bin/true
requires_end
check pinned.unbind_again 1 "$(enable_write "$(hex 0)")"
check pinned.netcontain_released 0 "$(cat /sys/module/tavrin_nf_netcontain/refcnt)"
check_true pinned.rmmod_netcontain rmmod tavrin_nf_netcontain
check_true pinned.rmmod_standin_again rmmod serviceable_standin

# Removal with a module bound that imports nothing, while a task sleeps inside a hook: the
# unpin removes the hooks and waits for the sleeper to leave them, the removal unbinds.
check_true pinned.insmod_bare insmod /modules/serviceable_standin_bare.ko slow_open=slow-file slow_open_ms=1500
check pinned.bind_bare 1 "$(enable_write "$(hex 1)")"
: >/tmp/slow-file
cat /tmp/slow-file &
sleeper=$!
sleep 0.3
check pinned.unpin_for_removal 1 "$($probe write $pinned_dir/pinned "$(hex 0)")"
check_true pinned.rmmod_unpinned rmmod $pinned_module
wait $sleeper
sleeper_status=$?
logged pinned.log_unsupported_rmmod "pinned_lsm: Unsupported rmmod of $pinned_module"
requires_hooks
check pinned.sleeper_finished 0 "$sleeper_status"
logged pinned.log_hooks_removed "pinned_lsm: removed QV lsm callback from security_hook_heads"
requires_end
check pinned.removal_unbound 1 "$(count serviceable_standin_bare disable)"
check_false pinned.proc_gone test -e $pinned_dir
before=$(cat /proc/serviceable_standin_bare/calls)
exercise_hooks
requires_hooks
check pinned.hooks_gone "$before" "$(cat /proc/serviceable_standin_bare/calls)"
requires_end
check_true pinned.rmmod_bare rmmod serviceable_standin_bare

# Loaded again, the hooks come back.
check_true pinned.insmod_again insmod /modules/$pinned_module.ko
check pinned.enable_off_again "2 $zero_nl" "$(enable_state)"
$probe write $pinned_dir/pinned "$(hex 0)" >/dev/null
check_true pinned.rmmod_again rmmod $pinned_module

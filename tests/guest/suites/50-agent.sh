# The agent as a host runs it: tavrind starts tavrin-sensor, whose loader loads the modules from
# the archive and whose kernel link registers with the serviceable module; the recording build's
# EventRecorder shows what the agent publishes. Programs run here arrive as CreateProcess and
# ImageHash (digests as md5sum and sha256sum give them) and end as TerminateProcess; the critical
# files' write and read arrive; an image with a block tag is refused with EPERM and published as
# the four blocked-exec events, without CreateProcess. A write of /etc/passwd right after its
# writer started raises the correlator's detection, one 4 s later none. A storm of short
# processes loses nothing; the message log follows the setting; SIGTERM leaves only the pinned
# module; a killed agent is started again and events flow. Without security hooks (newer kernels) only the start, the
# registration and the stop are checked. A sanitized build of the agent must write no report.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh
. /suites/agent_lib.sh

check_stress_boot agent.stress_boot_fatal

# The critical files exist before the module starts watching them.
printf 'root:x:0:0:root:/root:/bin/sh\nagentuser:x:1234:2345::/tmp:/bin/sh\n' >/etc/passwd
printf 'root:x:0:\nagentgroup:x:2345:\n' >/etc/group
printf 'root:*:19000:0:99999:7:::\n' >/etc/shadow
chmod 640 /etc/shadow
target=/tmp/agent-target
cp /bin/guest_probe $target
cp /bin/guest_probe /tmp/agent-blocked
printf 'blocked' >>/tmp/agent-blocked
chmod 755 /tmp/agent-blocked

# The agent is killed below (twice, 20 times in the stress boot): quick deaths must not use up the
# supervisor's respawns.
kills=$(sized 2 20)
agent_setup
check_true agent.start agent_start -n $((kills + 10))
for module in $pinned_module $sv_module tavrin_nf_netcontain; do
	check_true agent.loaded_$module test -d /sys/module/$module
done
supervisor=$(supervisor_pid)
agent=$(agent_pid)
check agent.child_of_supervisor "$supervisor" "$(awk '{ print $4 }' /proc/$agent/stat 2>/dev/null)"

requires_hooks
# A program with arguments, started by a shell and held until its events are in.
rm -f /tmp/go
sh -c "$target wait /tmp/go; :" &
shell=$!
security_hooks && poll 10 has_recorded CreateProcess 13=$target
line=$(recorded_lines CreateProcess 13=$target)
pid=$(value_of "$line" 44)
upid=$(value_of "$line" 6)
check agent.create_pid "$(tr -d ' ' </proc/$shell/task/$shell/children)" "$pid"
check agent.create_path $target "$(value_of "$line" 13)"
check agent.create_command_line "$target wait /tmp/go" "$(value_of "$line" 14)"
check agent.create_parent_upid "$(upid_of $shell)" "$(value_of "$line" 8)"
check_true agent.create_upid test "${upid:-0}" != 0
security_hooks && poll 10 has_recorded ImageHash 6=$upid
hash=$(recorded_lines ImageHash 6=$upid)
check agent.image_path $target "$(value_of "$hash" 13)"
check agent.image_md5 "$(md5sum $target | cut -d' ' -f1)" "$(value_of "$hash" 51)"
check agent.image_sha256 "$(sha256sum $target | cut -d' ' -f1)" "$(value_of "$hash" 46)"
touch /tmp/go
wait $shell
security_hooks && poll 10 has_recorded TerminateProcess 44=$pid
check agent.terminate_upid "$upid" "$(value_of "$(recorded_lines TerminateProcess 44=$pid)" 6)"

# The situational model: programs become records. Two children of one shell share the tree id the
# model gave the shell (its parent ran before the agent); the test route tags each program, and a
# program's TerminateProcess carries what its record holds.
rm -f /tmp/go
sh -c "$target wait /tmp/go & $target wait /tmp/go; wait" &
tree_shell=$!
two_children() {
	[ "$(recorded_lines CreateProcess 13=$target 8="$(upid_of $tree_shell)" | grep -c .)" = 2 ]
}
security_hooks && poll 10 two_children
shell_upid=$(upid_of $tree_shell)
shell_tree=$(value_of "$(recorded_lines ProcessTree 6=$shell_upid)" 72)
check_true agent.model_shell_tree test "${shell_tree:-0}" != 0
children=$(recorded_lines CreateProcess 13=$target 8=$shell_upid)
check agent.model_children_share_the_tree "$shell_tree $shell_tree" \
	"$(printf '%s\n' "$children" | while read -r line; do value_of "$line" 72; done | tr '\n' ' ' | sed 's/ $//')"
check agent.model_programs_tagged "37,4294967333 37,4294967333" \
	"$(printf '%s\n' "$children" | while read -r line; do value_of "$line" 337; done | tr '\n' ' ' | sed 's/ $//')"
child=$(value_of "$(printf '%s\n' "$children" | head -n 1)" 6)
touch /tmp/go
wait $tree_shell
security_hooks && poll 10 has_recorded TerminateProcess 6=$child
ended=$(recorded_lines TerminateProcess 6=$child)
check agent.model_terminate_path "$target" "$(value_of "$ended" 13)"
check agent.model_terminate_command_line "$target wait /tmp/go" "$(value_of "$ended" 14)"
check agent.model_terminate_tree "$shell_tree" "$(value_of "$ended" 72)"
check agent.model_terminate_tags "37,4294967333" "$(value_of "$ended" 337)"

# The credentials of a program run as another user, as the kernel holds them.
# (In a directory of its own: an earlier suite leaves /tmp closed to other users.)
mkdir -p -m 755 /var/agent-user && rm -f /var/agent-user/go
user_target=/var/agent-user/target
cp $target $user_target
su agentuser -s /bin/sh -c "exec $user_target wait /var/agent-user/go" &
pid=$!
security_hooks && poll 10 has_recorded CreateProcess 13=$user_target 44=$pid
line=$(recorded_lines CreateProcess 13=$user_target 44=$pid)
ids=$(awk '$1 == "Uid:" || $1 == "Gid:" { print $2, $3, $4 }' /proc/$pid/status | tr '\n' ' ')
check agent.create_credentials "1234 1234 1234 2345 2345 2345 " "$ids"
check agent.create_credential_fields "$ids" \
	"$(for field in 295 107 291 292 108 293; do printf '%s ' "$(value_of "$line" $field)"; done)"
touch /var/agent-user/go
wait $pid

# The critical files: a write of /etc/passwd and a read of /etc/shadow, each by a process of
# its own.
sh -c 'exec dd if=/etc/passwd of=/etc/passwd bs=4096 count=1 conv=notrunc 2>/dev/null' &
writer=$!
wait $writer
sh -c 'exec dd if=/etc/shadow of=/dev/null bs=4096 count=1 2>/dev/null' &
reader=$!
wait $reader
security_hooks && poll 10 has_recorded CriticalFileRead 15=/etc/shadow
security_hooks && poll 10 has_recorded CriticalFileWritten 15=/etc/passwd
check agent.passwd_written_by "$(upid_of $writer)" \
	"$(value_of "$(recorded_lines CriticalFileWritten 15=/etc/passwd | tail -n 1)" 2)"
check agent.shadow_read_by "$(upid_of $reader)" \
	"$(value_of "$(recorded_lines CriticalFileRead 15=/etc/shadow | tail -n 1)" 2)"

# The correlator watches each process for 2 s after its start: a shell that writes /etc/passwd at
# once raises a detection per write, naming the shell, the file, its image and one start; a shell
# that writes only after 4 s raises none.
sh -c 'echo "quick:x:1001:1001::/tmp:/bin/sh" >>/etc/passwd' &
quick=$!
wait $quick
security_hooks && poll 10 has_recorded CreateProcess 44=$quick
quick_upid=$(upid_of $quick)
security_hooks && poll 10 has_recorded CriticalFileWriteAfterStart 6="$quick_upid"
detection=$(recorded_lines CriticalFileWriteAfterStart 6="$quick_upid" | head -n 1)
check agent.correlator_detection_per_write \
	"$(recorded_lines CriticalFileWritten 15=/etc/passwd 2="$quick_upid" | grep -c .)" \
	"$(recorded_lines CriticalFileWriteAfterStart 6="$quick_upid" | grep -c .)"
check agent.correlator_detection_file /etc/passwd "$(value_of "$detection" 15)"
check agent.correlator_detection_image "$(value_of "$(recorded_lines CreateProcess 44=$quick)" 13)" \
	"$(value_of "$detection" 13)"
check agent.correlator_detection_starts 1 "$(value_of "$detection" 4)"
sh -c 'sleep 4; echo "late:x:1002:1002::/tmp:/bin/sh" >>/etc/passwd' &
late=$!
security_hooks && poll 10 has_recorded CreateProcess 44=$late
late_upid=$(upid_of $late)
wait $late
security_hooks && poll 10 has_recorded CriticalFileWritten 15=/etc/passwd 2="$late_upid"
security_hooks && poll 10 has_recorded TerminateProcess 6="$late_upid"
check_true agent.correlator_late_write_seen has_recorded CriticalFileWritten 15=/etc/passwd 2="$late_upid"
check agent.correlator_no_detection_after_window "" "$(recorded_lines CriticalFileWriteAfterStart 6="$late_upid")"

# A block tag on the image's sha256, prevention on: EPERM and the four blocked-exec events.
tags=$sv_dir/tags
sha=$(sha256sum /tmp/agent-blocked | cut -d' ' -f1)
check agent.tag_block 44 "$($probe write $tags/add_sha256_module_tags "$sha$(le32 1)$(le64 43)")"
check agent.prevention_on 12 "$($probe write $tags/current_system_tags "$(le32 1)$(le64 50)")"
check agent.blocked_eperm -1 "$($probe badexec /tmp/agent-blocked)"
security_hooks && poll 10 has_recorded IdentifyBehavior
blocked=$(value_of "$(recorded_lines ModuleBlocked 15=/tmp/agent-blocked)" 6)
check_true agent.blocked_upid test -n "$blocked"
check agent.blocked_sequence "ModuleBlocked ModuleBlockedWithPatternId ProcessBlocked IdentifyBehavior" \
	"$(names_of 6=$blocked TerminateProcess)"
# The probe goes on after the refused exec, and ends.
security_hooks && poll 10 has_recorded TerminateProcess 6=$blocked
check agent.blocked_probe_ends "TerminateProcess" "$(names_of 6=$blocked ModuleBlocked ModuleBlockedWithPatternId ProcessBlocked IdentifyBehavior)"
check agent.blocked_sha256 "$sha" "$(value_of "$(recorded_lines ProcessBlocked 6=$blocked)" 46)"
check agent.blocked_no_create_process "" "$(recorded_lines CreateProcess 13=/tmp/agent-blocked)"
check agent.prevention_off 12 "$($probe write $tags/current_system_tags "$(le32 1)$(le64 1)")"
check agent.untag 44 "$($probe write $tags/remove_sha256_module_tags "$sha$(le32 1)$(le64 43)")"
# A storm of short processes from 4 workers, each child starting threads before its exec, beside
# one of children whose io_uring workers come and go before they exec the image: each
# CreateProcess has its TerminateProcess, or the module's drops account for the missing ones;
# afterwards the module's contexts and heap are back to their level or below. The images are hashed
# once before the level is taken (the cache then holds them).
storm=/tmp/agent-storm
uring_storm=/tmp/agent-storm-uring
cp $target $storm
cp $target $uring_storm
/bin/guest_uring workers exec $uring_storm noop
$storm noop
# Each figure of the module's mem file that must come back: contexts and heap.
module_level() {
	echo "$(mem_figure task_contexts) $(mem_figure exec_contexts) $(mem_figure Diff)"
}
level=$(module_level)
drops=$(cat $sv_dir/drops)
per_worker=$(sized 50 4500)
uring_children=$(sized 20 2000)
total=$((4 * per_worker))
# storm_counts: for each image, CreateProcess lines beyond those before the storm, and those
# without their TerminateProcess.
created_before="$(creates $storm) $(creates $uring_storm)"
storm_counts() {
	set -- $created_before
	echo "$(($(creates $storm) - $1)) $(unterminated $storm) $(($(creates $uring_storm) - $2))" \
		"$(unterminated $uring_storm)"
}
started=$(uptime_centiseconds)
$probe storm /tmp/agent-uring-pids 1 $uring_children /bin/guest_uring workers exec $uring_storm noop \
	>/tmp/agent-uring.out &
uring=$!
check agent.storm_children $total "$($probe storm /tmp/agent-storm-pids 4 $per_worker $storm noop)"
wait $uring
check agent.storm_uring_children $uring_children "$(cat /tmp/agent-uring.out)"
storm_centiseconds=$(($(uptime_centiseconds) - started))
# Done once every event is in, or once the counts have not moved for 5 s.
counts=
storm_done() {
	now=$(storm_counts)
	[ "$now" = "$total 0 $uring_children 0" ] && return 0
	[ "$now" = "$counts" ] && return 0
	counts=$now
	sleep 5
	return 1
}
security_hooks && poll 60 storm_done
dropped=$(($(cat $sv_dir/drops) - drops))
set -- $(storm_counts)
# The CreateProcess lines that did not arrive and those without their TerminateProcess.
lost=$((total - $1 + $2 + uring_children - $3 + $4))
echo "MEASURE agent.storm_processes $((total + uring_children)) in $storm_centiseconds cs:" \
	"$(((total + uring_children) * 100 / (storm_centiseconds + 1))) execs/s, created $1+$3," \
	"unterminated $2+$4, module drops $dropped; recorded $(wc -c <$recorded) bytes," \
	"$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo) kB available"
check_true agent.storm_missing_accounted test $lost -le $dropped
check agent.storm_counts "$total 0 $uring_children 0" "$*"
check agent.storm_no_drops 0 "$dropped"
# at_level: no figure above its level (a process that lived when the level was taken may be
# gone since; a leak only grows with the storm's 20,000 processes). The agent's own pools may
# start a thread or two under the storm, each a task with a context and its heap block: a slack
# of 4 for those.
at_level() {
	set -- $level $(module_level)
	[ "$4" -le $(($1 + 4)) ] && [ "$5" -le "$2" ] && [ "$6" -le $(($3 + 4)) ]
}
security_hooks && poll 30 at_level
check_true agent.storm_module_level at_level
echo "MEASURE agent.storm_module_level before $level after $(module_level)"
# The storm's lines leave the recorded log (the agent appends to it): the checks below read the
# whole log again and again, which takes long with the stress boot's 20,000 processes in it.
: >$recorded

# The storm again: what the agent keeps falls back to the processes still alive and the 32 ended
# ones whose records wait for reaping, and its memory to where the first storm left it.
settle_reaping
first_sizes=$(last_sizes)
processes=$(ls -d /proc/[0-9]* | wc -l)
echo "agent.storm: $processes processes; $first_sizes"
for item in records upids_live trees; do
	check_true agent.storm_$item sh -c "[ $(sizes_value "$first_sizes" $item) -le $((processes + 32)) ]"
done
storm2=/tmp/agent-storm2
cp $target $storm2
i=0
while [ $i -lt 200 ]; do
	$storm2 noop &
	i=$((i + 1))
done
wait
storm2_done() {
	[ "$(creates $storm2)" = 200 ] && [ "$(unterminated $storm2)" = 0 ]
}
security_hooks && poll 30 storm2_done
settle_reaping
second_sizes=$(last_sizes)
processes=$(ls -d /proc/[0-9]* | wc -l)
echo "agent.storm_again: $processes processes; $second_sizes"
for item in records upids_live trees; do
	check_true agent.storm_again_$item sh -c "[ $(sizes_value "$second_sizes" $item) -le $((processes + 32)) ]"
done
# Pool bytes per tag and the resident set stay where the first storm left them (the heap may
# round a little differently); the pools hold the kept ids (Uidp) and records (the others), whose
# numbers move with reaping, so their bytes are compared per id or record.
per_kept() { # per_kept BYTES COUNTER: the first storm's bytes scaled to the second's count
	local first second
	first=$(sizes_value "$first_sizes" $2)
	second=$(sizes_value "$second_sizes" $2)
	echo $(($1 * second / (first > 0 ? first : 1)))
}
for item in pool_Uidp pool_UidR pool_SP30 pool_ST01 rss_kb; do
	before=$(sizes_value "$first_sizes" $item)
	case $item in
	pool_Uidp) before=$(per_kept $before upids) ;;
	pool_*) before=$(per_kept $before records) ;;
	# AddressSanitizer's quarantine keeps freed blocks resident: its resident set says nothing.
	rss_kb) agent_sanitized && continue ;;
	esac
	check_true agent.storm_again_$item sh -c "[ $(sizes_value "$second_sizes" $item) -le $((before + before / 20 + 64)) ]"
done
check agent.storm_again_no_limit_deletions 0 "$(sizes_value "$second_sizes" limit_deletions)"

# The raw message log, switched on and off by the setting and a SIGHUP: its records are the
# messages whose events were published meanwhile, and nothing after.
logged=/tmp/agent-logged
cp $target $logged
rm -f $install/message.log.*
reloads() {
	grep -c 'AFLAGS updated' $agent_log
}
reloaded() {
	[ "$(reloads)" -gt "$1" ]
}
reload() {
	before=$(reloads)
	# The line comes just before the flag is read again.
	$install/tavrinctl -s --message-log=$1 >/dev/null && kill -HUP "$(agent_pid)" && poll 10 reloaded "$before" &&
		sleep 0.2
}
check_true agent.message_log_on reload true
for i in 1 2 3; do $logged noop; done
logged_three() {
	[ "$(creates $logged)" -ge 3 ]
}
security_hooks && poll 10 logged_three
check_true agent.message_log_off reload false
$logged noop &
last=$!
wait $last
security_hooks && poll 10 has_recorded TerminateProcess 44=$last
files=$(ls $install/message.log.* 2>/dev/null)
check agent.message_log_files 1 "$(echo "$files" | grep -c .)"
decoded=$(/bin/guest_nlclient log "$files")
check agent.message_log_records_good "" "$(echo "$decoded" | grep '^bad')"
# field_values NAME FIELD PATH: FIELD of the recorded NAME lines of the image PATH, sorted.
field_values() {
	recorded_lines "$1" 13="$3" | while read -r line; do value_of "$line" "$2"; done | sort | tr '\n' ' '
}
logged_pids=$(field_values CreateProcess 44 $logged | cut -d' ' -f1-3)
check agent.message_log_execs "$logged_pids" \
	"$(echo "$decoded" | awk -v path="path=$logged" '$1 == "exec" && $12 == path { sub("tgid=", "", $8); print $8 }' | sort | tr '\n' ' ' | sed 's/ $//')"
check agent.message_log_exits "$logged_pids" \
	"$(for p in $logged_pids; do echo "$decoded" | grep -q "^exit .* tgid=$p " && echo $p; done | tr '\n' ' ' | sed 's/ $//')"

# SIGKILL, from the second time on during a storm: each time the supervisor starts the agent
# again, which registers and publishes again (an image of its own: pids come round again in the
# stress boot). Each new agent replaces the modules: the serviceable module the killed agent
# left goes with every allocation given back (its heap figure at exit is 0), whatever the storm
# was doing when the agent died.
# last_exit: the kernel's time stamp and heap figure of the last serviceable module's exit.
last_exit() {
	dmesg | awk '/serviceable_lsm: exiting/ { going = 1 }
		going && /serviceable_lsm:     Diff:/ { heap = $NF; going = 0 }
		/serviceable_lsm: exit complete/ { at = substr($0, 1, index($0, "]")) }
		END { print at, heap }'
}
after=/tmp/agent-after-kill
cp $target $after
restarted=0
receiving=0
clean_exits=0
slowest=0
kill_storm=
i=0
# (Without security hooks nothing below is checked, and the agent is not killed.)
while [ $i -lt $kills ] && security_hooks; do
	killed=$(agent_pid)
	registrations=$(grep -c 'Registered with kernel' $agent_log)
	exit_before=$(last_exit)
	started=$(uptime_centiseconds)
	kill -KILL "$killed"
	if poll 60 registered $((registrations + 1)) && [ -n "$(agent_pid)" ] && [ "$(agent_pid)" != "$killed" ]; then
		restarted=$((restarted + 1))
		took=$(($(uptime_centiseconds) - started))
		[ $took -gt $slowest ] && slowest=$took
		exit_now=$(last_exit)
		if [ "$exit_now" != "$exit_before" ] && [ "${exit_now##* }" = 0 ]; then
			clean_exits=$((clean_exits + 1))
		else
			echo "agent.kills_module_clean: round $i: last exit '$exit_now', before the kill '$exit_before'"
		fi
	else
		echo "agent.restarted: round $i: agent '$(agent_pid)', supervisor '$(supervisor_pid)'"
		tail -n 20 $agent_log
		tail -n 10 $syslog
	fi
	$after noop &
	pid=$!
	wait $pid
	if poll 10 has_recorded TerminateProcess 13=$after 44=$pid &&
		has_recorded CreateProcess 13=$after 44=$pid; then
		receiving=$((receiving + 1))
	else
		echo "agent.events_after_restart: round $i: pid $pid: $(recorded_lines CreateProcess 44=$pid | grep -c .)" \
			"created, $(recorded_lines TerminateProcess 44=$pid | grep -c .) terminated; module drops" \
			"$(cat $sv_dir/drops); agent '$(agent_pid)'"
		tail -n 10 $agent_log
	fi
	# The storm the next rounds run in, which goes on until the last round.
	if [ $i = 0 ]; then
		touch /tmp/agent-kill-storm.on
		storm_while /tmp/agent-kill-storm.on /tmp/agent-kill-storm 2 20 $storm noop &
		kill_storm=$!
	fi
	i=$((i + 1))
done
rm -f /tmp/agent-kill-storm.on
[ -z "$kill_storm" ] || wait $kill_storm
check_true agent.kills_storm test -n "$(storm_total /tmp/agent-kill-storm 2 20)"
echo "MEASURE agent.restarts $restarted of $kills, the slowest registered after $slowest cs"
check agent.restarted $kills $restarted
check agent.events_after_restart $kills $receiving
check agent.kills_module_clean $kills $clean_exits
requires_end

# SIGTERM to the supervisor: the agent removes its modules, all but the pinned one.
check_true agent.stop agent_stop
check agent.pinned_stays 1 "$(test -d /sys/module/$pinned_module && echo 1)"
check_false agent.serviceable_removed test -d /sys/module/$sv_module
check_false agent.netcontain_removed test -d /sys/module/tavrin_nf_netcontain

# A sanitized agent (the asan build's, in its own boot) met no memory or reference fault on the way.
check_no_sanitizer_reports agent.sanitizer_reports

# The guest part of scripts/demo: the agent under its supervisor with the real kernel modules,
# a few programs, a critical file written, an image blocked, and the events the agent published,
# one readable line each (process events with the tree ids and tags of the situational model). Lines between "DEMO-BEGIN" and "DEMO-END" are the demo's output.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh
. /suites/agent_lib.sh

step() {
	printf '\n== %s\n' "$*"
}
show() {
	printf '$ %s\n' "$*"
	"$@"
}
# Kernel messages go to the log only, not between the demo's lines.
dmesg -n 1
echo DEMO-BEGIN
printf 'root:x:0:0:root:/root:/bin/sh\n' >/etc/passwd
printf 'root:*:19000:0:99999:7:::\n' >/etc/shadow
cp /bin/guest_probe /tmp/blocked-tool
printf 'blocked' >>/tmp/blocked-tool
chmod 755 /tmp/blocked-tool

step "start the agent under its supervisor; its loader loads the modules from the archive"
agent_setup
show $install/tavrind
poll 60 registered || echo "the agent did not register"
echo '$ ps -o pid,ppid,comm'
ps -o pid,ppid,comm | grep -E 'PID|tavrin'
echo '$ lsmod'
lsmod | grep -E '^Module|^tavrin'
echo "$ grep 'Registered with kernel' $agent_log"
grep 'Registered with kernel' $agent_log

step "programs run"
show uname -r
show sh -c 'echo hello from $$'
step "a critical file written"
show sh -c 'echo "demo:x:1000:1000::/tmp:/bin/sh" >>/etc/passwd'
step "an image blocked by its sha256 (block tag, prevention on)"
sha=$(sha256sum /tmp/blocked-tool | cut -d' ' -f1)
$probe write $sv_dir/tags/add_sha256_module_tags "$sha$(le32 1)$(le64 43)" >/dev/null
$probe write $sv_dir/tags/current_system_tags "$(le32 1)$(le64 50)" >/dev/null
show /tmp/blocked-tool noop || echo "refused: exit status $?"
poll 10 has_recorded IdentifyBehavior
sleep 1

step "the events the agent published (recorded by the test build's EventRecorder); the situational model
gives each process tree an id, and a TerminateProcess carries its process's record"
awk -F '\t' '
	BEGIN {
		split("1:time 2:upid 6:process 8:parent 13:image 14:command_line 15:file 44:pid " \
		      "46:sha256 51:md5 72:tree 74:pattern 106:mode 107:euid 295:uid 337:tags", pairs, " ")
		for (i in pairs) { split(pairs[i], kv, ":"); names[kv[1]] = kv[2] }
	}
	$2 ~ /^(CreateProcess|TerminateProcess|CriticalFile|ModuleBlocked|ProcessBlocked|IdentifyBehavior)/ {
		line = sprintf("%-26s", $2)
		for (f = 3; f <= NF; f++) {
			split($f, kv, "=")
			if (kv[1] in names && kv[1] != 1 && kv[1] != 2)
				line = line " " names[kv[1]] "=" substr($f, length(kv[1]) + 2)
		}
		print line
	}' $recorded

step "stop the agent with SIGTERM (through its supervisor); only the pinned module stays"
agent_stop
echo '$ lsmod'
lsmod | grep -E '^Module|^tavrin'
echo DEMO-END

# The guest part of scripts/demo: the agent under its supervisor with the real kernel modules and
# the test cloud on the guest's loopback, a few programs, a critical file written right after its
# writer started (the correlator's detection) and 4 s after (none), an image blocked by tags the
# cloud sends, a program started with LD_PRELOAD, a process tree killed at the cloud's request, the
# events the agent published, one readable line each (process events with the tree ids and tags of
# the situational model), and what the cloud received. Lines between
# "DEMO-BEGIN" and "DEMO-END" are the demo's output.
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

step "start the test cloud on the guest's loopback, then the agent under its supervisor; its loader loads the modules from the archive"
agent_setup
cloud_start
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
step "a critical file written right after its writer started: the correlator raises a detection (it
watches each process for 2 s after its start); a write 4 s after the start raises none"
show sh -c 'echo "demo:x:1000:1000::/tmp:/bin/sh" >>/etc/passwd'
show sh -c 'sleep 4; echo "late:x:1001:1001::/tmp:/bin/sh" >>/etc/passwd'
step "an image blocked by its sha256: the cloud sends a block tag for it and turns prevention on"
poll 60 cloud_connected
sha=$(sha256sum /tmp/blocked-tool | cut -d' ' -f1)
show cloud_inject 0x308001A2 "46:bytes:$sha" 337:fixed64:43
show cloud_inject 0x30800208 337:fixed64:50
refused() {
	[ "$($probe badexec /tmp/blocked-tool)" = -1 ]
}
poll 20 refused
show /tmp/blocked-tool noop || echo "refused: exit status $?"
poll 10 has_recorded IdentifyBehavior
show cloud_inject 0x30800208 337:fixed64:1

step "a program started with LD_PRELOAD"
show env LD_PRELOAD=/tmp/preload.so /bin/guest_probe noop
poll 20 cloud_has 0x3080037B

step "a process tree killed at the cloud's request (by its process's unique id), and the reply"
$probe tree /tmp/demo-tree 2 &
root=$!
poll 10 has_recorded CreateProcess 44=$root
echo "\$ ps -o pid,ppid,comm   (the tree)"
ps -o pid,ppid,comm | grep -E 'PID|guest_probe'
show cloud_inject 0x32800209 74:varint:7 "6:varint:$(upid_of $root)" 737:varint:1
poll 20 cloud_has 0x3280020A
echo "\$ ps -o pid,ppid,comm   (after the kill)"
ps -o pid,ppid,comm | grep -E 'PID|guest_probe'
sleep 1

step "the events the agent published (recorded by the test build's EventRecorder); the situational model
gives each process tree an id, and a TerminateProcess carries its process's record"
awk -F '\t' '
	BEGIN {
		split("1:time 2:upid 4:count 6:process 8:parent 13:image 14:command_line 15:file 44:pid " \
		      "46:sha256 51:md5 72:tree 74:pattern 106:mode 107:euid 295:uid 337:tags", pairs, " ")
		for (i in pairs) { split(pairs[i], kv, ":"); names[kv[1]] = kv[2] }
	}
	# The commands the demo runs to talk to its cloud and to wait are left out.
	$2 == "CreateProcess" || $2 == "TerminateProcess" {
		process = command = ""
		for (f = 3; f <= NF; f++) {
			if ($f ~ /^6=/) process = $f
			if ($f ~ /^14=/) command = substr($f, 4)
		}
		if (command ~ /^(grep|tail|sleep) /) helper[process] = 1
		if (process in helper) next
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

step "what the cloud received besides the agent's reports: the environment variable and the kill's reply"
awk '/^connection [0-9]+: event TxID / { show = ($6 == "0x3080037B" || $6 == "0x3280020A") }
	show' $cloud_log

step "stop the agent with SIGTERM (through its supervisor); only the pinned module stays"
agent_stop
echo '$ lsmod'
lsmod | grep -E '^Module|^tavrin'
cloud_stop
echo DEMO-END

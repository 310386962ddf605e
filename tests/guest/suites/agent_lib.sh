# Helpers of the suites that run the agent the way a host runs it (sourced after lib.sh): the
# package's files are unpacked in /opt/Veldmark, the installed tavrind starts tavrin-sensor (after
# agent_setup the recording build, whose EventRecorder writes every kernel-link event it receives
# to $recorded, one line each: "ID NAME FIELD=VALUE..." separated by tabs), and the agent's own
# loader loads the modules from the installed KernelModuleArchive.

install=/opt/Veldmark
recorded=/var/log/tavrin-recorded-events.log
agent_log=/var/log/tavrin-sensor.log
syslog=/var/log/messages

# A sanitized build of the agent (AddressSanitizer and UndefinedBehaviorSanitizer) writes each
# report to a file of this prefix; the supervisor hands its environment on to the agent.
sanitizer_log=/tmp/sanitizer
export ASAN_OPTIONS="log_path=$sanitizer_log:detect_leaks=0" UBSAN_OPTIONS="log_path=$sanitizer_log:print_stacktrace=1"

# agent_sanitized: the agent the supervisor starts is a sanitized build.
agent_sanitized() {
	grep -q __asan_init $install/tavrin-sensor
}

# check_no_sanitizer_reports NAME: with a sanitized agent, no report was written (the first lines
# of any are shown); skipped with a plain one.
check_no_sanitizer_reports() {
	requires agent_sanitized "the agent is not a sanitized build"
	check "$1" "" "$(cat $sanitizer_log.* 2>/dev/null | head -n 30 | tr '\n' '|')"
	requires_end
}

# host_setup: what a host gives the agent before its first start: the directories it writes,
# a syslog daemon for the supervisor, and an info-level trace (the start lines checked below).
host_setup() {
	mkdir -p /var/log /var/run "/lib/modules/$(uname -r)/extra"
	if [ ! -S /dev/log ]; then
		syslogd -O $syslog
		poll 5 test -S /dev/log
	fi
	$install/tavrinctl -s --trace=info >/dev/null
}

# agent_setup: the host's setup, and the recording build in the installed agent's place: the
# installed name becomes a link to it, as a self-update links a new agent.
agent_setup() {
	host_setup
	ln -sfn $install/tavrin-sensor-recording $install/tavrin-sensor
}

supervisor_pid() {
	cat /var/run/tavrind.pid 2>/dev/null
}

# The supervisor's child.
agent_pid() {
	s=$(supervisor_pid) && [ -n "$s" ] && tr -d ' ' <"/proc/$s/task/$s/children" 2>/dev/null
}

# registered [COUNT]: the agent's trace says "Registered with kernel" at least COUNT (default 1)
# times.
registered() {
	[ "$(grep -c 'Registered with kernel' $agent_log 2>/dev/null)" -ge "${1:-1}" ]
}

# agent_start [OPTION...]: starts the supervisor with the options given; true once its agent has
# registered with the kernel (60 s: the agent loads three modules first, in an emulated CPU).
agent_start() {
	before=$(grep -c 'Registered with kernel' $agent_log 2>/dev/null)
	$install/tavrind "$@" || return 1
	poll 60 registered $((${before:-0} + 1))
}

# online_version: the version text (field 55, as hex) of the first agent-online event the test
# cloud received; agent_online: one has arrived.
online_version() {
	cloud_value "$(cloud_events 0x338000AC | head -n 1)" 55
}
agent_online() {
	[ -n "$(online_version)" ]
}

# agent_stop: SIGTERM to the supervisor, which stops the agent; true once both have ended.
agent_stop() {
	s=$(supervisor_pid)
	[ -n "$s" ] || return 1
	kill -TERM "$s"
	poll 30 sh -c "[ ! -e /proc/$s ]"
}

# recorded_lines NAME [FIELD=VALUE]...: the recorded lines of event NAME that have every given
# field with that value (values without blanks).
recorded_lines() {
	awk -F '\t' -v name="$1" -v want="$(shift; echo "$*")" '
		$2 != name { next }
		{
			n = split(want, pairs, " ")
			for (i = 1; i <= n; i++) {
				found = 0
				for (f = 3; f <= NF; f++)
					if ($f == pairs[i]) found = 1
				if (!found) next
			}
			print
		}' $recorded
}

# has_recorded NAME [FIELD=VALUE]...: such a line arrived.
has_recorded() {
	[ -n "$(recorded_lines "$@")" ]
}

# value_of LINE FIELD: the value of a field of a recorded line.
value_of() {
	printf '%s\n' "$1" | awk -F '\t' -v field="$2=" '{
		for (f = 3; f <= NF; f++)
			if (index($f, field) == 1) print substr($f, length(field) + 1)
	}'
}

# names_of FIELD=VALUE [NAME]...: the names of the recorded events with that field value, in
# order, on one line; the NAMEs given are left out.
names_of() {
	awk -F '\t' -v want="$1" -v skip=" $(shift; echo "$*") " '
		index(skip, " " $2 " ") { next }
		{ for (f = 3; f <= NF; f++) if ($f == want) { print $2; next } }' $recorded |
		tr '\n' ' ' | sed 's/ $//'
}

# upid_of PID: the unique process id of the last recorded CreateProcess of PID.
upid_of() {
	value_of "$(recorded_lines CreateProcess 44="$1" | tail -n 1)" 6
}

# creates PATH: how many CreateProcess lines of the image PATH were recorded.
creates() {
	recorded_lines CreateProcess 13="$1" | grep -c .
}

# unterminated PATH: how many recorded CreateProcess lines of the image PATH have no
# TerminateProcess with the same unique process id (field 6).
unterminated() {
	awk -F '\t' -v path="13=$1" '
		{ upid = ""; image = 0
		  for (f = 3; f <= NF; f++) { if ($f ~ /^6=/) upid = $f; if ($f == path) image = 1 } }
		$2 == "CreateProcess" && image { created[upid] = 1 }
		$2 == "TerminateProcess" { ended[upid] = 1 }
		END { n = 0; for (u in created) if (!(u in ended)) n++; print n }' $recorded
}

# The test cloud in the guest: test-cloud on 127.0.0.1:4443, the endpoint a test build's agent
# connects to, serving the certificate the build pins (a release build has neither). It prints
# what it sees to $cloud_log: each event the agent sends is a line "connection N: event TxID 0xT
# 0xEVENTID ..." followed by its fields, one NUMBER:TYPE:VALUE word a line (TYPE varint, fixed64
# or fixed32 with a decimal value, or bytes in hex); commands go through the FIFO $cloud_input and
# are answered in the log.
cloud_log=/tmp/test-cloud.log
cloud_input=/tmp/test-cloud.in
cloud_txid=0

has_test_cloud() {
	[ -f /etc/test-cloud/cloud.pem ]
}

# cloud_start: starts the cloud (before the agent, which then connects at its first try); true
# once it listens.
cloud_start() {
	rm -f $cloud_input $cloud_log && mkfifo $cloud_input || return 1
	# Opened for reading and writing, the FIFO never reports an end to the cloud, and the suite's
	# own descriptor 9 on it never waits for a reader.
	test-cloud --certificate /etc/test-cloud/cloud.pem --key /etc/test-cloud/cloud.key --acks all \
		<>$cloud_input >>$cloud_log 2>&1 &
	cloud_pid=$!
	exec 9<>$cloud_input
	poll 10 grep -q '^listening on' $cloud_log
}

cloud_stop() {
	exec 9>&-
	kill -TERM "$cloud_pid" && wait "$cloud_pid"
}

# cloud_connected: an agent's CONNECT reached the cloud.
cloud_connected() {
	grep -q '^connection [0-9]*: CONNECT ' $cloud_log
}

cloud_answers() {
	grep -cxF -e "ok $1" -e "refused $1" $cloud_log
}

cloud_answered() {
	[ "$(cloud_answers "$1")" -gt "$2" ]
}

# cloud_command TEXT: sends a command; true once the cloud answered "ok TEXT" (10 s).
cloud_command() {
	before=$(cloud_answers "$*")
	echo "$*" >&9
	poll 10 cloud_answered "$*" "$before" &&
		[ "$(grep -xF -e "ok $*" -e "refused $*" $cloud_log | tail -n 1)" = "ok $*" ]
}

# cloud_inject EVENT_ID [NUMBER:TYPE:VALUE]...: the cloud sends the agent that event with those
# fields (TYPE varint, fixed64, fixed32, bytes in hex, or text) under the next TxID, which it
# leaves in $cloud_last_txid (hex); true once sent.
cloud_inject() {
	cloud_txid=$((cloud_txid + 1))
	cloud_last_txid=$(printf '%x' $cloud_txid)
	cloud_command inject "$cloud_last_txid" "$@"
}

# cloud_acked TXID: the agent acknowledged the event of that TxID (hex).
cloud_acked() {
	grep -q "^connection [0-9]*: ack TxID 0x$1\$" $cloud_log
}

# cloud_events EVENT_ID: one line per event of that id the cloud received, in order: its field
# words separated by blanks.
cloud_events() {
	awk -v id="$(printf '0x%08X' "$(($1))")" '
		function flush() {
			if (taken) print substr(fields, 2)
			taken = 0
			fields = ""
		}
		/^connection [0-9]+: event TxID / { flush(); taken = ($6 == id); next }
		taken && /^    [0-9]+:/ { fields = fields " " $1; next }
		{ flush() }
		END { flush() }' $cloud_log
}

# cloud_matching EVENT_ID [WORD]...: the lines of cloud_events that hold every given word.
cloud_matching() {
	cloud_events "$1" | awk -v want="$(shift; echo "$*")" '
		{
			n = split(want, words, " ")
			for (i = 1; i <= n; i++) {
				found = 0
				for (f = 1; f <= NF; f++)
					if ($f == words[i]) found = 1
				if (!found) next
			}
			print
		}'
}

# cloud_has EVENT_ID [WORD]...: such an event arrived.
cloud_has() {
	[ -n "$(cloud_matching "$@")" ]
}

# cloud_value LINE NUMBER: the values of field NUMBER in a line of cloud_events, one a line.
cloud_value() {
	printf '%s\n' "$1" | tr ' ' '\n' | awk -F: -v number="$2" '$1 == number { print $3 }'
}

# last_sizes: the recorder's last Sizes line (written after each ReapProcess).
last_sizes() {
	grep '^Sizes' $recorded | tail -n 1
}

# sizes_value LINE ITEM: an item of a Sizes line (0 when absent).
sizes_value() {
	printf '%s\n' "$1" | tr '\t' '\n' | awk -F= -v item="$2" '$1 == item { found = $2 } END { print found + 0 }'
}

# settle_reaping: waits until no ReapProcess has been recorded for a second (at most 30 s).
settle_reaping() {
	n=0
	last=-1
	while [ $n -lt 30 ]; do
		now=$(grep -c '^Sizes' $recorded)
		[ "$now" = "$last" ] && return 0
		last=$now
		sleep 1
		n=$((n + 1))
	done
	return 1
}

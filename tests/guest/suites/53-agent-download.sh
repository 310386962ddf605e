# Content delivery in the guest: the test cloud asks the agent to download a channel file from the
# fake download server on the guest's loopback, which cuts the first stream; the agent resumes,
# checks and stores the file, the recording build's channel consumer gets it, and the cloud learns
# the channel's new version.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh
. /suites/agent_lib.sh

served=/tmp/download-server-files
download_log=/var/log/download-server.log
download_input=/tmp/download-server.in
channel_name=C-00000211-00000000-00000005.sys

# consumer_got LINE: the channel consumer recorded the line (fields separated by tabs).
consumer_got() {
	grep -qxF "$(printf "$1")" $recorded
}

agent_setup
mkdir -p $served
# Channel 211, versions 0 to 5, in a consumer's own format (2): the 20-byte header, then content.
printf '\252\252\252\252\001\000\323\000\000\000\002\000\000\000\000\000\005\000\000\000' >$served/channel-211
i=0
while [ $i -lt 64 ]; do
	printf 'sixty-four lines of channel content for the guest download test\n' >>$served/channel-211
	i=$((i + 1))
done
size=$(wc -c <$served/channel-211)
digest=$(sha256sum $served/channel-211 | cut -d' ' -f1)
rm -f $download_input && mkfifo $download_input
download-server --root $served <>$download_input >$download_log 2>&1 &
server_pid=$!
check_true download.server_start poll 10 grep -q '^listening on' $download_log
port=$(sed -n 's/^listening on //p' $download_log)
echo 'cut 1000' >$download_input
check_true download.server_scripted poll 10 grep -qx 'ok cut 1000' $download_log

check_true download.cloud_start cloud_start
check_true download.agent_start agent_start
check_true download.connect poll 60 cloud_connected
check_true download.request cloud_inject 0x308000AD "64:varint:$((0x308001D2))" 57:text:127.0.0.1 \
	59:text:channel-211 "15:text:$channel_name" "71:bytes:$digest" "58:varint:$port" 47:varint:1
check_true download.consumer_file poll 60 consumer_got "CHANNEL\t211\tfile\t0-5\t$size"
check_true download.consumer_up_to_date poll 10 consumer_got "CHANNEL\t211\tup-to-date\t5"
check_true download.resumed grep -q 'offset=1000 name=channel-211 reply=serve' $download_log
check_true download.stored cmp $served/channel-211 $install/$channel_name
check_true download.version_reported poll 30 cloud_has 0x308001D1 352:varint:211 353:varint:5

check_true download.agent_stop agent_stop
check_true download.cloud_stop cloud_stop
kill -TERM $server_pid

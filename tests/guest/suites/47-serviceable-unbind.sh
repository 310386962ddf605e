# An unbind while an exec check hashes a huge image (a 160 MiB hole): `enable` takes "0"
# while the hash goes on, instead of waiting for it with every exec check skipped meanwhile;
# no blocked image runs before `enable` reads 0; and the huge image, blocked too, is still
# refused and reported by the check that outlasted the unbind.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh

sv_bind unbind

small=/tmp/unbind-blocked
huge=/tmp/unbind-huge
blocked_image $small
blocked_image $huge 160M
huge_sha256=$(sha256 $huge)
block_sha256 "$(sha256 $small)" "$huge_sha256"

requires_hooks
check unbind.blocked_before 1 "$($probe execloop $small 1 | cut -d' ' -f2)"
$probe badexec $huge >/tmp/unbind-huge.out &
hashing=$!
security_hooks && poll 30 reading $hashing 4194304
rm -f /tmp/unbind.stop
/bin/guest_execcheck watch $small $pinned_dir/enable /tmp/unbind.stop >/tmp/unbind-watch.out &
watch=$!
sleep 0.2
started=$(cut -d' ' -f1 /proc/uptime)
check unbind.unbound 2 "$(enable_write "$zero_nl")"
check unbind.before_the_hash_ended 0 "$($probe dead $hashing)"
ended=$(cut -d' ' -f1 /proc/uptime)
touch /tmp/unbind.stop
wait $watch
security_hooks && echo "unbind: the write took $(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", b - a }') s; blocked image: $(cat /tmp/unbind-watch.out)"
check unbind.no_blocked_image_ran_bound 0 "$(awk '{ print $6 }' /tmp/unbind-watch.out)"
wait $hashing
check unbind.huge_refused_after_the_unbind -1 "$(cat /tmp/unbind-huge.out)"
security_hooks && poll 10 has_exec $nl $hashing $huge
check unbind.huge_reported 5 "$(field "$(exec_line $nl $hashing)" type)"
check unbind.huge_sha256 "$huge_sha256" "$(digest_of "$(exec_line $nl $hashing)" sha256)"
requires_end

sv_unload unbind

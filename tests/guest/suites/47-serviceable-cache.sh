# The image hash cache where it could hand out no verdict or a stale one, with the serviceable
# module built for a cache of 16 images per file system: a blocked image on a full file system
# whose oldest entry is held (by an exec hashing a huge image) is still hashed, refused and
# reported; and an image rewritten within one tick of the clock (its times unchanged, its size
# not) is hashed again, not allowed on the verdict of what it was.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh

execcheck=/bin/guest_execcheck
sv_bind cache /modules/${sv_module}_smallcache.ko

fs=/mnt/cache
mkdir -p $fs
mount -t tmpfs none $fs
blocked_image $fs/blocked
printf '\177ELF huge\n' >$fs/huge
truncate -s 512M $fs/huge
chmod 755 $fs/huge
printf '\177ELF first\n' >/tmp/cache-first
printf '\177ELF the second image\n' >/tmp/cache-second
block_sha256 "$(sha256 $fs/blocked)" "$(sha256 /tmp/cache-second)"

requires_hooks
$probe badexec $fs/huge >/dev/null &
hashing=$!
security_hooks && poll 30 reading $hashing 4194304
check cache.filled 15 "$($execcheck fill $fs 15)"
check cache.oldest_entry_still_held 0 "$($probe dead $hashing)"
$probe badexec $fs/blocked >/tmp/cache-blocked.out &
pid=$!
wait $pid
check cache.full_blocked_refused -1 "$(cat /tmp/cache-blocked.out)"
security_hooks && poll 10 has_exec $nl $pid $fs/blocked
line=$(exec_line $nl $pid)
check cache.full_blocked_reported 5 "$(field "$line" type)"
check cache.full_blocked_sha256 "$(sha256 $fs/blocked)" "$(digest_of "$line" sha256)"
logged cache.log_no_entry "serviceable_lsm: image hash cache: no entry for device"
kill -9 $hashing
wait $hashing

check cache.rewritten_in_one_tick_refused -1 "$($execcheck rewrite /tmp/cache-target /tmp/cache-first /tmp/cache-second 400)"
requires_end

umount $fs
sv_unload cache

# Exec reporting and blocking with the real modules: exec messages of programs started here
# (path, arguments, LD_PRELOAD entries, tty, hashes against md5sum and sha256sum), the tags
# files, refusal of a tagged image with EPERM and its blocked-exec message while other
# programs run, the exec sequence of a "#!" script, a storm with blocking on, and the cost of
# an exec as a user feels it with the modules loaded against none. In FIPS mode (a boot of its
# own) the kernel computes no md5: messages carry zeros for it and an md5 tag blocks nothing.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh

tags_dir=$sv_dir/tags
target=/tmp/exec-target
cp /bin/guest_probe $target
# Copies that differ by a trailing byte: other digests, same program.
for name in blocked md5blocked; do
	cp /bin/guest_probe /tmp/$name
	printf '%s' "$name" >>/tmp/$name
	chmod 755 /tmp/$name
done

# The cost of 2,000 execs with no module loaded, the reference of the ratios below, and of the
# first exec of a 64 MiB image; measured only where the exec check is installed (an earlier
# suite loaded the pinned module and said so when it is not).
if security_hooks; then
	bare_warm=$($probe execloop $target 2000)
	bare_cold=$($probe execloop $target 50 touch)
	blocked_image /tmp/exec-big-bare 64M
	bare_big=$($probe execloop /tmp/exec-big-bare 1)
	rm /tmp/exec-big-bare
fi

check_true exec.insmod_pinned insmod /modules/$pinned_module.ko
check_true exec.insmod insmod /modules/$sv_module.ko
check exec.tags_files "add_md5_module_tags add_sha256_module_tags current_system_tags remove_md5_module_tags remove_sha256_module_tags" \
	"$(ls $tags_dir | tr '\n' ' ' | sed 's/ $//')"
modes=$(for f in $tags_dir/*; do stat -c %a $f; done | sort -u)
check exec.tags_modes 200 "$modes"
check exec.tags_nonadmin "open-failed -1" "$($probe as-nonadmin write $tags_dir/current_system_tags "$(le32 1)$(le64 50)")"
logged exec.log_tags_nonadmin "serviceable_lsm: current_system_tags refused: the caller lacks CAP_SYS_ADMIN"

check exec.bind 2 "$(enable_write "$one_nl")"
nl=/tmp/nl-exec
port=$(start_recorder $nl)
check_true exec.recorder test -n "$port"

requires_hooks
# A program with arguments and an LD_PRELOAD entry among other variables.
rm -f /tmp/go
HOME=/root LD_PRELOAD=/tmp/x.so TERM=vt100 $target wait /tmp/go &
pid=$!
security_hooks && poll 10 has_exec $nl $pid $target
tty_nr=$(awk '{ print $7 }' /proc/$pid/stat)
touch /tmp/go
wait $pid
line=$(exec_line $nl $pid)
check exec.type 1 "$(field "$line" type)"
check exec.path $target "$(field "$line" path)"
check exec.args "$target wait /tmp/go" "$(field "$line" args)"
check exec.env_ld_preload 21 "$(field "$line" env)"
# In FIPS mode the kernel computes no md5: the message carries zeros in its place.
if fips_mode; then
	check exec.md5_fips "$(zeros 16)" "$(digest_of "$line" md5)"
else
	check exec.md5 "$(md5sum $target | cut -d' ' -f1)" "$(digest_of "$line" md5)"
fi
check exec.sha256 "$(sha256sum $target | cut -d' ' -f1)" "$(digest_of "$line" sha256)"
check exec.reason 0 "$(field "$line" reason)"
check exec.ptgid $$ "$(field "$line" ptgid)"
check exec.uid 0 "$(field "$line" uid)"
if [ "$tty_nr" = 0 ]; then
	check exec.tty_none "" "$(echo "$line" | grep -o ' tty=[^ ]*')"
else
	check_true exec.tty_named sh -c "echo '$line' | grep -q ' tty=[^ ]'"
fi
check_true exec.execid_positive test "$(field "$line" execid)" -gt 0

# Without a controlling tty and without LD_PRELOAD.
setsid $target noop &
pid=$!
wait $pid
security_hooks && poll 10 has_exec $nl $pid $target
line=$(exec_line $nl $pid)
check exec.setsid_no_tty "" "$(echo "$line" | grep -o ' tty=[^ ]*')"
check exec.env_none 1 "$(field "$line" env)"
check exec.args_one_word "$target noop" "$(field "$line" args)"

# A "#!" script: the script's exec, the end of its context, then the interpreter's.
printf '#!%s noop\n' $target >/tmp/script.sh
chmod 755 /tmp/script.sh
/tmp/script.sh >/dev/null 2>&1 &
pid=$!
wait $pid
security_hooks && poll 10 has_exec $nl $pid $target
script=$(exec_line $nl $pid 1)
interp=$(exec_line $nl $pid 2)
check exec.script_path /tmp/script.sh "$(field "$script" path)"
check exec.interpreter_path $target "$(field "$interp" path)"
check exec.interpreter_args "$target noop /tmp/script.sh" "$(field "$interp" args)"
check exec.script_sha256 "$(sha256sum /tmp/script.sh | cut -d' ' -f1)" "$(digest_of "$script" sha256)"
a=$(field "$script" execid)
b=$(field "$interp" execid)
order=$(awk -v a="execid=$a" -v b="execid=$b" -v t="tgid=$pid" '
	($1 == "exec" && $8 == t && ($4 == a || $4 == b)) || ($1 == "exit" && $4 == a && $5 == t) { printf "%s ", $1 }' $nl)
check exec.script_sequence "exec exit exec " "$order"
# Not ELF, not a script: no message.
printf 'plain text\n' >/tmp/plain
chmod 755 /tmp/plain
$probe badexec /tmp/plain >/dev/null &
pid=$!
wait $pid
$probe noop
sleep 0.5
check exec.other_format_unreported "" "$(awk '$1 == "exec" && $12 == "path=/tmp/plain"' $nl)"
requires_end

# The tags files: records refused whole, removal of a missing digest.
sha_blocked=$(sha256sum /tmp/blocked | cut -d' ' -f1)
md5_blocked=$(md5sum /tmp/md5blocked | cut -d' ' -f1)
check exec.record_count_1025 -22 "$($probe write $tags_dir/add_sha256_module_tags "$sha_blocked$(le32 1025)")"
check exec.record_short -22 "$($probe write $tags_dir/add_md5_module_tags "00112233")"
check exec.remove_absent -12 "$($probe write $tags_dir/remove_sha256_module_tags "$sha_blocked$(le32 1)$(le64 43)")"
logged exec.log_count "serviceable_lsm: ProcTagsFileWrite: tags file type 1, tag count 1025"
# The files are streams of records, without positions: a pwrite is refused.
check exec.record_pwrite_refused -29 "$($probe pwrite $tags_dir/current_system_tags 0 "$(le32 0)")"

# Blocking: a block tag on the sha256 of one copy and on the md5 of another, prevention on.
check exec.tag_sha256 44 "$($probe write $tags_dir/add_sha256_module_tags "$sha_blocked$(le32 1)$(le64 43)")"
check exec.tag_md5 28 "$($probe write $tags_dir/add_md5_module_tags "$md5_blocked$(le32 1)$(le64 43)")"
check exec.runs_before_prevention 0 "$($probe execloop /tmp/blocked 1 | cut -d' ' -f2)"
check exec.prevention_on 12 "$($probe write $tags_dir/current_system_tags "$(le32 1)$(le64 50)")"
logged exec.log_prevention "serviceable_lsm: prevention is enabled"
requires_hooks
check exec.blocked_eperm -1 "$($probe badexec /tmp/blocked)"
if fips_mode; then
	# Without an md5 the md5 tag matches nothing: the exec goes on, reported with zeros.
	check exec.md5_tag_fips_runs 0 "$($probe execloop /tmp/md5blocked 1 | cut -d' ' -f2)"
else
	check exec.md5_blocked_eperm -1 "$($probe badexec /tmp/md5blocked)"
fi
check exec.others_run 0 "$($probe execloop $target 5 | cut -d' ' -f2)"
$probe badexec /tmp/blocked >/dev/null &
pid=$!
wait $pid
security_hooks && poll 10 has_exec $nl $pid /tmp/blocked
line=$(exec_line $nl $pid)
check exec.blocked_type 5 "$(field "$line" type)"
check exec.blocked_reason 4701 "$(field "$line" reason)"
check exec.blocked_path /tmp/blocked "$(field "$line" path)"
check exec.blocked_sha256 "$sha_blocked" "$(digest_of "$line" sha256)"
$probe badexec /tmp/md5blocked >/dev/null &
pid=$!
wait $pid
security_hooks && poll 10 has_exec $nl $pid /tmp/md5blocked
line=$(exec_line $nl $pid)
if fips_mode; then
	check exec.md5_fips_reported "1 0 $(zeros 16) $(sha256sum /tmp/md5blocked | cut -d' ' -f1)" \
		"$(field "$line" type) $(field "$line" reason) $(digest_of "$line" md5) $(digest_of "$line" sha256)"
else
	check exec.md5_blocked_reason 4700 "$(field "$line" reason)"
fi

# A storm of blocked and allowed execs side by side.
$probe execloop /tmp/blocked 150 >/tmp/storm-blocked &
storm=$!
allowed=$($probe execloop $target 150 | cut -d' ' -f2)
wait $storm
check exec.storm_allowed_all_ran 0 "$allowed"
check exec.storm_blocked_all_refused 150 "$(cut -d' ' -f2 /tmp/storm-blocked)"

# The allow tag lifts the block; without prevention nothing is refused.
check exec.tag_allow 44 "$($probe write $tags_dir/add_sha256_module_tags "$sha_blocked$(le32 1)$(le64 46)")"
check exec.allowed_by_tag 0 "$($probe execloop /tmp/blocked 1 | cut -d' ' -f2)"
check exec.prevention_off 12 "$($probe write $tags_dir/current_system_tags "$(le32 1)$(le64 1)")"
check exec.md5_blocked_runs_unprevented 0 "$($probe execloop /tmp/md5blocked 1 | cut -d' ' -f2)"
requires_end
check exec.untag 52 "$($probe write $tags_dir/remove_sha256_module_tags "$sha_blocked$(le32 2)$(le64 43)$(le64 46)")"
check exec.untag_again -12 "$($probe write $tags_dir/remove_sha256_module_tags "$sha_blocked$(le32 1)$(le64 43)")"

# An image on a file system that goes: its cache part is dropped with the superblock; a new
# mount with new content is hashed afresh.
mkdir -p /mnt/exec
mount -t tmpfs none /mnt/exec
cp $target /mnt/exec/prog
check exec.on_tmpfs 0 "$($probe execloop /mnt/exec/prog 2 | cut -d' ' -f2)"
umount /mnt/exec
mount -t tmpfs none /mnt/exec
cp /tmp/blocked /mnt/exec/prog
requires_hooks
/mnt/exec/prog noop &
pid=$!
wait $pid
security_hooks && poll 10 has_exec $nl $pid /mnt/exec/prog
check exec.remounted_sha256 "$sha_blocked" "$(digest_of "$(exec_line $nl $pid)" sha256)"
requires_end
umount /mnt/exec

# The cost of an exec with the modules bound and an agent registered, against none: the whole
# loop, and the first exec of a 64 MiB image whose digests are not cached; printed, not judged
# (a timing in an emulated guest is no test). The median and 90th percentile of one exec are
# measured in turns by 47-serviceable-cost.sh.
if security_hooks; then
	$probe execloop $target 20 >/dev/null
	warm=$($probe execloop $target 2000)
	cold=$($probe execloop $target 50 touch)
	blocked_image /tmp/exec-big 64M
	big=$($probe execloop /tmp/exec-big 1)
	rm /tmp/exec-big
	ratio() {
		awk -v a="${1%% *}" -v b="${2%% *}" 'BEGIN { printf "%.2f", a / b }'
	}
	echo "BENCH exec_cost warm_ratio=$(ratio "$warm" "$bare_warm") cold_ratio=$(ratio "$cold" "$bare_cold")" \
		"bare_ns_per_exec=$((${bare_warm%% *} / 2000)) warm_ns_per_exec=$((${warm%% *} / 2000))" \
		"first_exec_64mib_ratio=$(ratio "$big" "$bare_big") bare_64mib_ns=${bare_big%% *} bound_64mib_ns=${big%% *}"
fi

check exec.no_drops 0 "$(cat $sv_dir/drops)"
stop_recorder $nl
check exec.envelopes_good "" "$(grep '^bad' $nl)"
check exec.unbind 2 "$(enable_write "$zero_nl")"
check_true exec.rmmod rmmod $sv_module
check exec.heap_balanced 0 "$(dmesg | grep -F 'Diff:' | tail -n 1 | awk '{ print $NF }')"
$probe write $pinned_dir/pinned "$(hex 0)" >/dev/null
check_true exec.rmmod_pinned rmmod $pinned_module

# The critical-file watches in the real kernel: writes, attribute changes, replacement by
# rename and reads of /etc/shadow reach a registered agent as CriticalFileMessages, from the
# process that acted; the watch follows the new file after a rename and forgets the old one.
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/serviceable_lib.sh

# The guest's /etc holds what the watches look for before the module starts.
mkdir -p /etc/audit
printf 'root:x:0:0:root:/root:/bin/sh\n' >/etc/passwd
printf 'root:*:19000:0:99999:7:::\n' >/etc/shadow
chmod 640 /etc/shadow
printf -- '-w /etc/passwd\n' >/etc/audit/audit.rules
rm -f /etc/my.cnf
# A root of its own for a process that still holds /etc/passwd open.
mkdir -p /jail/bin
cp /bin/busybox /jail/bin/
cp /etc/passwd /tmp/passwd.orig

check_true files.insmod_pinned insmod /modules/$pinned_module.ko
check_true files.insmod insmod /modules/$sv_module.ko
check files.bind 2 "$(enable_write "$one_nl")"
nl=/tmp/nl-files
port=$(start_recorder $nl)
check_true files.recorder_registered test -n "$port"

# as FILE COMMAND: runs COMMAND (with its redirections) as the process whose pid is
# written to FILE first.
as() {
	sh -c "echo \$\$ >$1; exec $2"
}

# file_lines TGID TYPE PATH: the recorder's file lines of that kind from group TGID.
file_lines() {
	grep -c "^file id=[0-9]* type=$2 execid=[0-9]* tgid=$1 .* path=$3 " $nl
}

mode_of() {
	echo $((0x$(stat -c %f "$1")))
}

as /tmp/w-read 'cat /etc/passwd >/dev/null'
# One read or write call each: one message each.
as /tmp/w-write 'dd if=/tmp/passwd.orig of=/etc/passwd bs=4096 count=1 conv=notrunc'
as /tmp/w-shadow 'dd if=/etc/shadow of=/dev/null bs=4096 count=1'
as /tmp/w-chmod 'chmod 600 /etc/passwd'
as /tmp/w-after-chmod 'echo "# x" >>/etc/passwd'
# A second name for the current file, then a new file renamed over /etc/passwd.
ln /etc/passwd /etc/passwd.old
cp /tmp/passwd.orig /etc/passwd.new
as /tmp/w-rename 'mv /etc/passwd.new /etc/passwd'
as /tmp/w-old 'echo "# old" >>/etc/passwd.old'
as /tmp/w-new 'echo "# new" >>/etc/passwd'
as /tmp/w-unrelated 'echo x >/etc/group'
# Missing at load, bound when a file comes to exist there; then unlinked.
as /tmp/w-create 'dd if=/dev/null of=/etc/my.cnf count=0'
as /tmp/w-unlink 'rm /etc/my.cnf'
as /tmp/w-link 'ln /etc/group /etc/my.cnf'
# A watched directory moved away and back: the watched file below it is reported both times.
as /tmp/w-away 'mv /etc/audit /etc/audit.moved'
as /tmp/w-back 'mv /etc/audit.moved /etc/audit'
as /tmp/w-rules 'echo "-w /etc/shadow" >>/etc/audit/audit.rules'
as /tmp/w-jail 'chroot /jail /bin/busybox sh -c "echo \$\$ >/pid; echo jailed >&3" 3>>/etc/passwd'
# Other mount namespaces have mounts of their own over the same root directory: a private
# /tmp, a bind mount of /etc, a file renamed into place there are the same files, watched.
mkdir -p /tmp/etc-view
as /tmp/w-ns-write 'unshare -m sh -c "mount -t tmpfs none /tmp && echo \"# ns\" >>/etc/passwd"'
as /tmp/w-ns-bind 'unshare -m sh -c "mount --bind /etc /tmp/etc-view && echo \"# view\" >>/tmp/etc-view/passwd"'
cp /etc/passwd /etc/passwd.ns
as /tmp/w-ns-rename 'unshare -m mv /etc/passwd.ns /etc/passwd'
sleep 0.5
stop_recorder $nl

requires_hooks
check files.envelopes_good "" "$(grep '^bad' $nl)"
check files.read_passwd_silent 0 "$(file_lines "$(cat /tmp/w-read)" '[34]' /etc/passwd)"
check files.write_passwd 1 "$(file_lines "$(cat /tmp/w-write)" 3 /etc/passwd)"
check files.read_shadow 1 "$(file_lines "$(cat /tmp/w-shadow)" 4 /etc/shadow)"
check files.shadow_fields "mode=$((0100640)) uid=0 gid=0" \
	"$(grep "tgid=$(cat /tmp/w-shadow) " $nl | grep -o 'mode=[0-9]* uid=[0-9]* gid=[0-9]*')"
check files.chmod_reported 1 "$(file_lines "$(cat /tmp/w-chmod)" 3 /etc/passwd)"
check files.new_mode_followed "mode=$((0100600))" \
	"$(grep "tgid=$(cat /tmp/w-after-chmod) " $nl | grep -o 'mode=[0-9]*' | sort -u)"
check files.rename_reported 1 "$(file_lines "$(cat /tmp/w-rename)" 3 /etc/passwd)"
check files.old_inode_forgotten 0 "$(file_lines "$(cat /tmp/w-old)" '[34]' '[^ ]*')"
check_true files.new_inode_watched test "$(file_lines "$(cat /tmp/w-new)" 3 /etc/passwd)" -ge 1
check files.new_inode_mode "mode=$(mode_of /etc/passwd)" \
	"$(grep "tgid=$(cat /tmp/w-new) " $nl | grep -o 'mode=[0-9]*' | sort -u)"
check files.unrelated_silent 0 "$(file_lines "$(cat /tmp/w-unrelated)" '[34]' '[^ ]*')"
check_true files.created_bound test "$(file_lines "$(cat /tmp/w-create)" 3 /etc/my.cnf)" -ge 1
check files.unlinked 1 "$(file_lines "$(cat /tmp/w-unlink)" 3 /etc/my.cnf)"
check files.linked "1 mode=$(mode_of /etc/group)" \
	"$(file_lines "$(cat /tmp/w-link)" 3 /etc/my.cnf) $(grep "tgid=$(cat /tmp/w-link) " $nl | grep -o 'mode=[0-9]*')"
check files.directory_moved_away 1 "$(file_lines "$(cat /tmp/w-away)" 3 /etc/audit/audit.rules)"
check files.directory_moved_back 1 "$(file_lines "$(cat /tmp/w-back)" 3 /etc/audit/audit.rules)"
check files.file_below_watched 1 "$(file_lines "$(cat /tmp/w-rules)" 3 /etc/audit/audit.rules)"
check_true files.jail_wrote grep -q jailed /etc/passwd
check files.other_root_silent 0 "$(file_lines "$(cat /jail/pid)" '[34]' '[^ ]*')"
check files.other_mount_namespace 1 "$(file_lines "$(cat /tmp/w-ns-write)" 3 /etc/passwd)"
check files.bind_mount_view 1 "$(file_lines "$(cat /tmp/w-ns-bind)" 3 /etc/passwd)"
check files.other_mount_namespace_rename 1 "$(file_lines "$(cat /tmp/w-ns-rename)" 3 /etc/passwd)"
check files.execid_of_writer_group "" \
	"$(grep '^file ' $nl | grep -v 'execid=[1-9]')"
requires_end

check files.unbind 2 "$(enable_write "$zero_nl")"
check_true files.rmmod rmmod $sv_module
$probe write $pinned_dir/pinned "$(hex 0)" >/dev/null
check_true files.rmmod_pinned rmmod $pinned_module
rm -f /etc/passwd.old /etc/my.cnf

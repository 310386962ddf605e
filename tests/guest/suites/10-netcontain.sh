# The containment module in the real kernel: its /proc files byte for byte, the switch's
# states and errors, and real loopback traffic while contained and after release.
. /suites/lib.sh
. /suites/netcontain_rules.sh

dir=/proc/tavrin_nf_netcontain
module=/modules/tavrin_nf_netcontain.ko

# Block everything both ways for both families; allow TCP with port 443 on either side,
# both directions (a loopback connection passes each hook as client and as server).
containment_rules() {
	reserved=$(printf 'ff%.0s' 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16)
	set --
	for family in 2 10; do
		for direction in 0 1; do
			set -- "$@" "$(rule 1 $family $direction 0 0 0)"
		done
		set -- "$@" "$(rule 0 $family 1 6 0 443 "$reserved")" \
			"$(rule 0 $family 0 6 443 0)" \
			"$(rule 0 $family 1 6 443 0)" \
			"$(rule 0 $family 0 6 0 443)"
	done
	rules_buffer $# "$@"
}

# The same rules as the module reads them back: reserved bytes zero.
containment_rules_read_back() {
	containment_rules | sed "s/ffffffffffffffffffffffffffffffff/$(zeros 16)/g"
}

traffic() {
	echo "$($probe tcp "$1" 443) $($probe tcp "$1" 80) $($probe udp "$1" 53)"
}

ping_ok() {
	ping -c 1 -W 2 127.0.0.1
}

check_true netcontain.insmod insmod $module
check_true netcontain.log_inserted sh -c 'dmesg | grep -q "networkcontain_nf: inserted"'
check netcontain.mode_rules 600 "$(stat -c %a $dir/rules)"
check netcontain.mode_version 400 "$(stat -c %a $dir/version)"
check netcontain.mode_networkcontained 400 "$(stat -c %a $dir/networkcontained)"

check netcontain.version_read "2 $(hex '1
')" "$($probe read $dir/version 64)"
check netcontain.state_read_off "2 $(hex '0
')" "$($probe read $dir/networkcontained 64)"
check netcontain.rules_read_empty "8 $(rules_buffer 0)" "$($probe read $dir/rules 4096)"
check netcontain.rules_read_small_buffer -22 "$($probe read $dir/rules 7 | cut -d' ' -f1)"

check netcontain.switch_rejects_2 -22 "$($probe write $dir/networkcontained "$(hex 2)")"
check netcontain.switch_rejects_9_bytes -7 "$($probe write $dir/networkcontained "$(hex 000000001)")"
check netcontain.switch_rejects_text -22 "$($probe write $dir/networkcontained "$(hex on)")"
check netcontain.switch_off_while_off -16 "$($probe write $dir/networkcontained "$(hex 0)")"

rules=$(containment_rules)
size=$((${#rules} / 2))
check netcontain.rules_write $size "$($probe write $dir/rules "$rules")"
check netcontain.rules_read_header_only "8 $(rules_buffer 12)" "$($probe read $dir/rules 8)"
check netcontain.rules_read_one_short "8 $(rules_buffer 12)" "$($probe read $dir/rules $((size - 1)))"
check netcontain.rules_read_back "$size $(containment_rules_read_back)" "$($probe read $dir/rules 4096)"
check netcontain.rules_write_short_header -22 "$($probe write $dir/rules "$(le32 1)$(le16 0)")"
check netcontain.rules_write_count_mismatch -22 \
	"$($probe write $dir/rules "$(rules_buffer 3 "$(rule 1 2 1 0 0 0)" "$(rule 1 2 0 0 0 0)")")"
# 8 + 96 x 0x08000001 wraps to 104 in 32 bits: a one-rule buffer must not pass for it.
check netcontain.rules_write_wrapping_count -7 \
	"$($probe write $dir/rules "$(rules_buffer 134217729 "$(rule 1 2 1 0 0 0)")")"
# A set is at most 65,536 rules: more is refused before anything is allocated, whatever the
# length written (a 2 GB write would ask for 22 million rules), and the kernel stays quiet.
check netcontain.rules_write_huge_count -7 "$($probe write $dir/rules "$(le32 1)$(le32 22369621)")"
check netcontain.rules_write_one_above_largest -7 "$($probe rules $dir/rules 65537)"
check_true netcontain.log_rules_too_many sh -c 'dmesg | grep -q "rule set of 65537 rules refused: at most 65536 are allowed"'
check netcontain.rules_kept_after_bad_writes "8 $(rules_buffer 12)" "$($probe read $dir/rules 8)"
check netcontain.rules_write_largest 6291464 "$($probe rules $dir/rules 65536)"
check netcontain.rules_read_largest_header "8 $(rules_buffer 65536)" "$($probe read $dir/rules 8)"
check netcontain.rules_write_after_largest $size "$($probe write $dir/rules "$rules")"

check netcontain.traffic_before "connected connected received" "$(traffic 127.0.0.1)"
check_true netcontain.ping_before ping_ok

check netcontain.contain 1 "$($probe write $dir/networkcontained "$(hex 1)")"
check netcontain.state_read_on "2 $(hex '3
')" "$($probe read $dir/networkcontained 64)"
check netcontain.contain_twice -16 "$($probe write $dir/networkcontained "$(hex '1
')")"
check netcontain.state_still_on "2 $(hex '3
')" "$($probe read $dir/networkcontained 64)"
check_true netcontain.log_enable_failure sh -c 'dmesg | grep -q "Failed to enable network containment. Err -16"'

# Root without CAP_SYS_ADMIN (root of a container keeps CAP_DAC_OVERRIDE, which passes the
# modes) may neither release the host, nor replace or read its rules, nor read the switch.
check netcontain.nonadmin_release -1 "$($probe as-nonadmin write $dir/networkcontained "$(hex 0)")"
check netcontain.nonadmin_rules_clear -1 "$($probe as-nonadmin write $dir/rules "$(rules_buffer 0)")"
check netcontain.nonadmin_rules_read "-1 " "$($probe as-nonadmin read $dir/rules 4096)"
check netcontain.nonadmin_state_read "-1 " "$($probe as-nonadmin read $dir/networkcontained 64)"
check netcontain.nonadmin_changed_nothing "2 $(hex '3
') $size $(containment_rules_read_back)" \
	"$($probe read $dir/networkcontained 64) $($probe read $dir/rules 4096)"
check_true netcontain.log_nonadmin sh -c 'dmesg | grep -q "networkcontained write refused: the caller lacks CAP_SYS_ADMIN"'

check netcontain.traffic_contained_ipv4 "connected failed dropped" "$(traffic 127.0.0.1)"
check netcontain.traffic_contained_ipv6 "connected failed dropped" "$(traffic ::1)"
check_false netcontain.ping_contained ping_ok
check_false netcontain.rmmod_while_contained rmmod tavrin_nf_netcontain
check_true netcontain.loaded_while_contained test -d $dir

# Contained with no rules: everything passes.
check netcontain.rules_clear_any_length 16 "$($probe write $dir/rules "$(rules_buffer 0)$(zeros 8)")"
check netcontain.traffic_contained_no_rules "connected connected received" "$(traffic 127.0.0.1)"
check_true netcontain.ping_contained_no_rules ping_ok

check netcontain.rules_rewrite $size "$($probe write $dir/rules "$rules")"
check netcontain.release 2 "$($probe write $dir/networkcontained "$(hex '0
')")"
check netcontain.state_read_released "2 $(hex '0
')" "$($probe read $dir/networkcontained 64)"
check netcontain.release_drops_rules "8 $(rules_buffer 0)" "$($probe read $dir/rules 4096)"
check netcontain.traffic_released_ipv4 "connected connected received" "$(traffic 127.0.0.1)"
check netcontain.traffic_released_ipv6 "connected connected received" "$(traffic ::1)"
check_true netcontain.ping_released ping_ok

# Containment again after a release, then released by the module's removal path.
check netcontain.rules_write_again $size "$($probe write $dir/rules "$rules")"
check netcontain.contain_again 1 "$($probe write $dir/networkcontained "$(hex 1)")"
check netcontain.traffic_contained_again "connected failed dropped" "$(traffic 127.0.0.1)"
check netcontain.release_again 1 "$($probe write $dir/networkcontained "$(hex 0)")"

check_true netcontain.rmmod_released rmmod tavrin_nf_netcontain
check_false netcontain.proc_gone test -e $dir
check_true netcontain.log_removed sh -c 'dmesg | grep -q "networkcontain_nf: removed"'
# Every allocation of the module was freed by its removal.
check_true netcontain.no_leak sh -c 'dmesg | grep -q "networkcontain_nf:     Diff:   0"'
check_true netcontain.insmod_again insmod $module
check_true netcontain.rmmod_again rmmod tavrin_nf_netcontain

# KernelModuleArchive and the agent's module loader in the real kernel, over the archive the
# package installs (every kernel's three modules, packed by kmpack).
# - One image inserted as the loader does: fixed up for the running kernel it loads; without its
#   checksum fix-ups, or the other kernel's build filed under this release, the kernel refuses it.
# - LoadModules and RemoveModules: a fresh host, a running one (the serviceable module is
#   replaced), a contained one (it keeps its containment module and rules), an uncontained one
#   with stored rules (it comes up contained with them), an archive without this kernel's record
#   (refused before anything is unloaded), and removal (the pinned module always stays, the
#   containment module while contained).
. /suites/lib.sh
. /suites/pinned_lib.sh
. /suites/netcontain_rules.sh

driver=/bin/km_archive_probe
archive=/opt/Veldmark/KernelModuleArchive
release=$(uname -r)
sv_module=tavrin_lsm_serviceable
nc_module=tavrin_nf_netcontain
nc_dir=/proc/$nc_module
extra=/lib/modules/$release/extra

status_of() {
	"$driver" "$@" 2>/dev/null | grep '^status'
}

log_count() {
	dmesg | grep -cF -- "$1"
}

loaded() {
	test -d "/sys/module/$1"
}

switch_line() {
	echo "2 $(hex "$1
")"
}

# One image, inserted the way the loader inserts it.
out=$($driver insert $archive 2 2>/dev/null)
check km_archive.insert "status 0x00000000" "$(echo "$out" | grep '^status')"
# The image the kernel took carries this kernel's release in its version magic.
check km_archive.vermagic "vermagic $release" "$(echo "$out" | grep '^vermagic')"
check_true km_archive.loaded test -d $nc_dir
check_true km_archive.remove rmmod $nc_module

check km_archive.without_fixups "status 0xC000026C" "$(status_of insert $archive 2 --without-fixups)"
check_false km_archive.without_fixups_not_loaded test -d $nc_dir

if [ -f $archive.swapped ]; then
	check km_archive.other_kernel "status 0xC000026C" "$(status_of insert $archive.swapped 2)"
	check_false km_archive.other_kernel_not_loaded test -d $nc_dir
fi

# A fresh host: the three modules load, the pinned module binds the serviceable one, and the
# copies for the administrator's tools carry this release.
mkdir -p $extra
check km_loader.load_fresh "status 0x00000000" "$(status_of load)"
for module in $pinned_module $sv_module $nc_module; do
	check_true km_loader.loaded_$module loaded $module
	check km_loader.copy_mode_$module 660 "$(stat -c %a $extra/$module.ko)"
	check km_loader.copy_vermagic_$module "vermagic=$release" \
		"$(grep -ao 'vermagic=[^ ]*' $extra/$module.ko | head -n 1)"
done
check km_loader.enable_fresh "$(switch_line 3)" "$(enable_state)"
check km_loader.pinned_fresh "$(switch_line 1)" "$($probe read $pinned_dir/pinned 64)"
check km_loader.uncontained_fresh "$(switch_line 0)" "$($probe read $nc_dir/networkcontained 64)"

# A running host: the serviceable module is taken out and inserted again, bound again.
removed=$(log_count "serviceable_lsm: removing...")
started=$(log_count "serviceable_lsm: initialization complete")
check km_loader.load_running "status 0x00000000" "$(status_of load)"
check km_loader.serviceable_removed $((removed + 1)) "$(log_count "serviceable_lsm: removing...")"
check km_loader.serviceable_inserted $((started + 1)) "$(log_count "serviceable_lsm: initialization complete")"
check km_loader.enable_running "$(switch_line 3)" "$(enable_state)"

# A contained host keeps its containment module and the rules it holds.
held=$(rules_buffer 1 "$(rule 1 2 1 6 0 9)")
check km_loader.rules_written $((${#held} / 2)) "$($probe write $nc_dir/rules "$held")"
check km_loader.contain 1 "$($probe write $nc_dir/networkcontained "$(hex 1)")"
inserted=$(log_count "networkcontain_nf: inserted")
check km_loader.load_contained "status 0x00000000" "$(status_of load)"
check km_loader.containment_kept "$inserted" "$(log_count "networkcontain_nf: inserted")"
check km_loader.contained_kept "$(switch_line 3)" "$($probe read $nc_dir/networkcontained 64)"
check km_loader.rules_kept "$((${#held} / 2)) $held" "$($probe read $nc_dir/rules 4096)"
check km_loader.enable_contained "$(switch_line 3)" "$(enable_state)"

# An archive without this kernel's record is refused before anything is unloaded.
if [ -f $archive.without-$release ]; then
	mv $archive $archive.own
	cp $archive.without-$release $archive
	check km_loader.no_record "status 0xC0000001" "$(status_of load)"
	mv $archive.own $archive
	for module in $pinned_module $sv_module $nc_module; do
		check_true km_loader.no_record_kept_$module loaded $module
	done
	check km_loader.no_record_enable_kept "$(switch_line 3)" "$(enable_state)"
fi

# Removal while contained: the serviceable module goes, unbound; the others stay.
check km_loader.remove_contained "status 0x00000000" "$(status_of remove)"
check_false km_loader.serviceable_gone loaded $sv_module
check km_loader.unbound "$(switch_line 0)" "$(enable_state)"
check_true km_loader.pinned_kept loaded $pinned_module
check_true km_loader.containment_kept_contained loaded $nc_module

# An uncontained host with stored rules comes up contained with the store's bytes.
check km_loader.release 1 "$($probe write $nc_dir/networkcontained "$(hex 0)")"
stored=$(rules_buffer 2 "$(rule 1 2 0 6 0 9)" "$(rule 1 10 1 17 0 9)")
check km_loader.store "status 0x00000000" "$(status_of store "$stored")"
check km_loader.remove_uncontained "status 0x00000000" "$(status_of remove --all)"
check_false km_loader.containment_removed loaded $nc_module
check_true km_loader.pinned_kept_uncontained loaded $pinned_module
check km_loader.load_stored "status 0x00000000" "$(status_of load)"
check km_loader.contained_from_store "$(switch_line 3)" "$($probe read $nc_dir/networkcontained 64)"
check km_loader.rules_from_store "$((${#stored} / 2)) $stored" "$($probe read $nc_dir/rules 4096)"
check km_loader.enable_stored "$(switch_line 3)" "$(enable_state)"

# Leave the kernel as the next suites expect it: nothing loaded, no store.
$probe write $nc_dir/networkcontained "$(hex 0)" >/dev/null
check km_loader.store_deleted "status 0x00000000" "$(status_of store "")"
check km_loader.remove_last "status 0x00000000" "$(status_of remove)"
$probe write $pinned_dir/pinned "$(hex 0)" >/dev/null
check_true km_loader.rmmod_pinned rmmod $pinned_module
rm -f $extra/*.ko

# KernelModuleArchive in the real kernel: the containment module packed by kmpack for every
# kernel and fixed up by the agent's reader loads; the same image without its checksum fix-ups,
# and the other kernel's image filed under this release, are refused by the kernel.
. /suites/lib.sh

probe=/bin/km_archive_probe
archive=/opt/Veldmark/KernelModuleArchive

out=$($probe $archive 2)
check km_archive.insert "status 0x00000000" "$(echo "$out" | grep '^status')"
# The image the kernel took carries this kernel's release in its version magic.
check km_archive.vermagic "vermagic $(uname -r)" "$(echo "$out" | grep '^vermagic')"
check_true km_archive.loaded test -d /proc/tavrin_nf_netcontain
check_true km_archive.remove rmmod tavrin_nf_netcontain

check km_archive.without_fixups "status 0xC000026C" "$($probe $archive 2 --without-fixups 2>/dev/null | grep '^status')"
check_false km_archive.without_fixups_not_loaded test -d /proc/tavrin_nf_netcontain

if [ -f /opt/Veldmark/KernelModuleArchive.swapped ]; then
	check km_archive.other_kernel "status 0xC000026C" "$($probe /opt/Veldmark/KernelModuleArchive.swapped 2 2>/dev/null | grep '^status')"
	check_false km_archive.other_kernel_not_loaded test -d /proc/tavrin_nf_netcontain
fi

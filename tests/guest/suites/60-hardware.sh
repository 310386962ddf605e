# The hardware information manager on the guest's machine: the SMBIOS values that qemu's -smbios
# options set, read from the kernel's sysfs copy and again from physical memory with that copy
# hidden, each compared with the kernel's own reading; and the CPU feature mask against the
# kernel's flags.
. /suites/lib.sh

hw=/bin/hardware_probe
dmi=/sys/class/dmi/id

# value FILE NAME: the value of a "name=value" line.
value() {
	sed -n "s/^$2=//p" "$1"
}

# check_smbios SOURCE FILE: every value against the kernel's, and two against the -smbios options
# so a machine without them cannot pass.
check_smbios() {
	for name in bios_vendor bios_version bios_date sys_vendor product_name product_serial \
		product_sku board_vendor board_name chassis_vendor chassis_type; do
		check "hardware $1 $name" "$(cat $dmi/$name)" "$(value "$2" $name)"
	done
	check "hardware $1 sys_vendor option" "Veldmark" "$(value "$2" sys_vendor)"
	check "hardware $1 product_sku option" "SKU-20" "$(value "$2" product_sku)"
	# The raw bytes: the first three fields little-endian.
	check "hardware $1 uuid" "0403020106050807090a0b0c0d0e0f10" "$(value "$2" uuid)"
}

$hw smbios >/tmp/hw-sysfs.txt
check_true "hardware sysfs entry point present" test -r /sys/firmware/dmi/tables/smbios_entry_point
check_smbios sysfs /tmp/hw-sysfs.txt

# Without the sysfs copy the table comes from physical memory (no EFI here: the BIOS area scan).
mount -t tmpfs tmpfs /sys/firmware/dmi/tables
check_false "hardware sysfs entry point hidden" test -e /sys/firmware/dmi/tables/smbios_entry_point
$hw smbios >/tmp/hw-devmem.txt
umount /sys/firmware/dmi/tables
check_smbios devmem /tmp/hw-devmem.txt

flags=" $(sed -n 's/^flags[^:]*: //p' /proc/cpuinfo | head -n 1) "
$hw cpuflags | while read -r flag bit; do
	case $flags in
	*" $flag "*) expected=1 ;;
	*) expected=0 ;;
	esac
	check "hardware cpu flag $flag" "$expected" "$bit"
done

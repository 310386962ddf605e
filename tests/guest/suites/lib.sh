# Helpers of the guest suites (sourced). Every check prints "PASS name" or
# "FAIL name: ..." on the console; the host-side runner collects them.

probe=/bin/guest_probe

# check NAME EXPECTED ACTUAL
check() {
	if [ "$2" = "$3" ]; then
		echo "PASS $1"
	else
		echo "FAIL $1: expected '$2', got '$3'"
	fi
}

# check_true NAME COMMAND...: passes when the command succeeds.
check_true() {
	name=$1
	shift
	if "$@" >/dev/null 2>&1; then
		echo "PASS $name"
	else
		echo "FAIL $name: '$*' failed"
	fi
}

# check_false NAME COMMAND...: passes when the command fails.
check_false() {
	name=$1
	shift
	if "$@" >/dev/null 2>&1; then
		echo "FAIL $name: '$*' succeeded"
	else
		echo "PASS $name"
	fi
}

# Hex of the bytes of a text (no newline added).
hex() {
	printf '%s' "$1" | xxd -p | tr -d '\n'
}

# Little-endian hex of a 16- or 32-bit number.
le16() {
	printf '%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255))
}
le32() {
	printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
		$((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}
# Network byte order hex of a 16-bit number.
be16() {
	printf '%02x%02x' $((($1 >> 8) & 255)) $(($1 & 255))
}

zeros() {
	i=0
	while [ $i -lt "$1" ]; do
		printf '00'
		i=$((i + 1))
	done
}

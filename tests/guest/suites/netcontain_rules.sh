# Rules buffers of the containment module in hex, for the guest suites (sourced).

any_address=$(zeros 16)

# rule_full RESERVED LOCAL_ADDRESS LOCAL_MASK REMOTE_ADDRESS REMOTE_MASK
#           ACTION FAMILY DIRECTION PROTOCOL LOCAL_PORT REMOTE_PORT
rule_full() {
	printf '%s%s%s%s%s' "$1" "$2" "$3" "$4" "$5"
	printf '%s%s%s%s' "$(le32 "$6")" "$(be16 "${10}")" "$(be16 "${11}")" "$(le16 "$7")"
	printf '%02x%02x%s' "$9" "$8" "$(zeros 4)"
}

# rule ACTION FAMILY DIRECTION PROTOCOL LOCAL_PORT REMOTE_PORT [RESERVED_HEX]: any address.
rule() {
	rule_full "${7:-$(zeros 16)}" "$any_address" "$any_address" "$any_address" \
		"$any_address" "$1" "$2" "$3" "$4" "$5" "$6"
}

# rule_at ACTION FAMILY DIRECTION PROTOCOL LOCAL_PORT REMOTE_PORT
#         LOCAL_ADDRESS LOCAL_MASK REMOTE_ADDRESS REMOTE_MASK (hex of 16 bytes each)
rule_at() {
	rule_full "$(zeros 16)" "$7" "$8" "$9" "${10}" "$1" "$2" "$3" "$4" "$5" "$6"
}

# Hex of the 16-byte address field holding an IPv4 address.
ipv4() {
	set -- $(echo "$1" | tr . ' ')
	printf '%02x%02x%02x%02x%s' "$1" "$2" "$3" "$4" "$(zeros 12)"
}

# rules_buffer COUNT RULE_HEX...
rules_buffer() {
	count=$1
	shift
	printf '%s%s' "$(le32 1)" "$(le32 "$count")"
	for r in "$@"; do
		printf '%s' "$r"
	done
}

# block_all FAMILY...: block rules for both directions of each family, one per line.
block_all() {
	for family in "$@"; do
		echo "$(rule 1 "$family" 0 0 0 0)"
		echo "$(rule 1 "$family" 1 0 0 0)"
	done
}

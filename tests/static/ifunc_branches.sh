#!/bin/sh
# Usage: ifunc_branches.sh NM OBJDUMP BINARY...
#
# A static glibc picks some functions (memcpy) at start-up: the symbol is a
# resolver, and calls reach the function it picks through a slot that the
# start-up code fills. No instruction may branch to a resolver itself: such a
# call gets back an address instead of the work done, silently (a strncpy
# that copied nothing). GNU ld aimed its Cortex-A8 erratum veneers that way.
# Prints each such branch and fails; the binary's layout decides where one
# lands, so this looks at all of them rather than at what they break.
nm=$1 objdump=$2
shift 2
status=0
for binary; do
	resolvers=$("$nm" "$binary" | awk '$2 == "i" { print $1 }' | sort -u)
	[ -n "$resolvers" ] || continue
	"$objdump" -d --no-show-raw-insn "$binary" | awk -F '\t' -v resolvers="$resolvers" -v binary="$binary" '
		BEGIN {
			n = split(resolvers, list, "\n")
			for (i = 1; i <= n; i++) { a = list[i]; sub(/^0+/, "", a); is[a] = 1 }
		}
		$2 ~ /^b/ { split($3, op, " "); if (op[1] in is) { print binary ": branch into a resolver:" $0; bad = 1 } }
		END { exit bad }' || status=1
done
exit $status

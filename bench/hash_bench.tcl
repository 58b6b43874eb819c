# hash_bench.tcl -- Time to build relations from N distinct values of each
# scalar type, for growing N. With a well-mixed value hash the time per
# tuple stays flat as N grows; a poor hash (many equal hash values) makes it
# grow with N, since the tuple index degrades into long chains.
#
#   TCLLIBPATH=build tclsh bench/hash_bench.tcl ?maxN?

package require kel
namespace import ::kel::*

set maxN [expr {$argc > 0 ? [lindex $argv 0] : 200000}]

# Values of each type, all distinct under the type's equality.
proc values {type n} {
    set out {}
    for {set i 0} {$i < $n} {incr i} {
        switch -- $type {
            int - long - wideInt { lappend out $i }
            double { lappend out [expr {$i * 0.5}] }
            string - list { lappend out "v$i" }
        }
    }
    return $out
}

puts [format "%-8s %10s %12s %12s" type N "ms" "ns/tuple"]
foreach type {int wideInt double string list} {
    for {set n 25000} {$n <= $maxN} {set n [expr {$n * 2}]} {
        set vals [values $type $n]
        set start [clock microseconds]
        set r [relation fromlist $vals a $type]
        set us [expr {[clock microseconds] - $start}]
        if {[relation cardinality $r] != $n} {
            error "$type: expected $n tuples, got [relation cardinality $r]"
        }
        puts [format "%-8s %10d %12.1f %12.1f" $type $n [expr {$us / 1000.0}] \
                  [expr {$us * 1000.0 / $n}]]
        unset r ;# so that freeing it is not timed with the next build
    }
}

# setops.tcl -- Times union, minus and intersect of two relations of N
# tuples (default 100,000) with the same heading, half of the second equal
# to tuples of the first, both in shuffled key order; the second lists its
# attributes in the other order, so the operators must match them by name.
#
#   TCLLIBPATH=build tclsh bench/setops.tcl ?N?
#   tclsh bench/setops.tcl ?N? ?builddir?      (default builddir: build)
#
# Prints the time of converting each operand from its string and the best
# of three runs of each operator, and checks the size of every result.

set n [expr {[llength $argv] > 0 ? [lindex $argv 0] : 100000}]
source [file join [file dirname [info script]] common.tcl]
benchLoad 1
namespace import ::kel::relation

# Left: every key once. Right: the even keys of the left (equal tuples)
# and as many keys beyond n.
set body1 {}
foreach k [shuffled $n 1] {
    lappend body1 [list K $k A a$k]
}
set body2 {}
foreach k [shuffled $n 2] {
    set key [expr {$k % 2 == 0 ? $k : $n + $k}]
    lappend body2 [list A a$key K $key]
}
set r1 [list {K int A string} $body1]
set r2 [list {A string K int} $body2]
unset body1 body2
puts "operands: $n tuples each, half of the second in the first"
puts "  convert r1: [ms {relation cardinality $r1}] ms"
puts "  convert r2: [ms {relation cardinality $r2}] ms"

set half [expr {($n + 1) / 2}]
foreach {label script expected} [list \
    union     {set r [relation union $r1 $r2]}     [expr {2 * $n - $half}] \
    minus     {set r [relation minus $r1 $r2]}     [expr {$n - $half}] \
    intersect {set r [relation intersect $r1 $r2]} $half \
] {
    set best {}
    for {set run 0} {$run < 3} {incr run} {
        set t [ms $script]
        if {$best eq {} || $t < $best} {set best $t}
        set size [relation cardinality $r]
        unset r
    }
    if {$size != $expected} {
        puts stderr "$label: expected $expected tuples, got $size"
        exit 1
    }
    puts [format "  %-10s %9s ms  (%d tuples)" $label $best $size]
}

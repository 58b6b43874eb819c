# tclose.tcl -- Times the transitive closure of a chain of N distinct values
# (default 2,000): v0 -> v1 -> ... -> v(N-1), whose closure holds
# N * (N - 1) / 2 pairs (1,999,000 for 2,000 values). The tuples are given
# in shuffled order.
#
#   TCLLIBPATH=build tclsh bench/tclose.tcl ?N?
#   tclsh bench/tclose.tcl ?N? ?builddir?      (default builddir: build)

set n [expr {[llength $argv] > 0 ? [lindex $argv 0] : 2000}]
source [file join [file dirname [info script]] common.tcl]
benchLoad 1
namespace import ::kel::relation

expr {srand(3)}
set body {}
for {set i 0} {$i + 1 < $n} {incr i} {
    lappend body [list F v$i T v[expr {$i + 1}]]
}
for {set i [expr {[llength $body] - 1}]} {$i > 0} {incr i -1} {
    set j [expr {int(rand() * ($i + 1))}]
    set t [lindex $body $i]
    lset body $i [lindex $body $j]
    lset body $j $t
}
set chain [list {F string T string} $body]
relation cardinality $chain

set usec [lindex [time {set closure [relation tclose $chain]}] 0]
set size [relation cardinality $closure]
set expected [expr {$n * ($n - 1) / 2}]
puts [format "tclose of a chain of %d values: %.1f ms, %d pairs" $n [expr {$usec / 1000.0}] $size]
if {$size != $expected} {
    puts stderr "expected $expected pairs"
    exit 1
}

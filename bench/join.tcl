# join.tcl -- Times the join family on two relations of N tuples (default
# 100,000) that share a key attribute, with the keys of each relation in
# shuffled order, so that nothing benefits from input order.
#
#   TCLLIBPATH=build tclsh bench/join.tcl ?N?
#   tclsh bench/join.tcl ?N? ?builddir?      (default builddir: build)
#
# Prints the time of building the operands and of each operator, and checks
# the size of every result.

set n [expr {[llength $argv] > 0 ? [lindex $argv 0] : 100000}]
source [file join [file dirname [info script]] common.tcl]
benchLoad 1
namespace import ::kel::relation

# Left: every key once. Right: the even keys of the left and as many keys
# beyond n, so half of each side matches.
set body1 {}
foreach k [shuffled $n 1] {
    lappend body1 [list K $k A a$k]
}
set body2 {}
foreach k [shuffled $n 2] {
    set key [expr {$k % 2 == 0 ? $k : $n + $k}]
    lappend body2 [list K $key B b$key]
}
set r1 [list {K int A string} $body1]
set r2 [list {K int B string} $body2]
puts "operands: $n tuples each, half of them matching"
puts "  convert r1: [ms {relation cardinality $r1}] ms"
puts "  convert r2: [ms {relation cardinality $r2}] ms"

set half [expr {($n + 1) / 2}]
foreach {label script expected} [list \
    join      {set j [relation join $r1 $r2]}           $half \
    semijoin  {set j [relation semijoin $r1 $r2]}       $half \
    semiminus {set j [relation semiminus $r1 $r2]}      [expr {$n - $half}] \
    compose   {set j [relation compose $r1 $r2]}        $half \
] {
    set t [ms $script]
    set size [relation cardinality $j]
    if {$size != $expected} {
        puts stderr "$label: expected $expected tuples, got $size"
        exit 1
    }
    puts [format "  %-10s %9s ms  (%d tuples)" $label $t $size]
    unset j
}

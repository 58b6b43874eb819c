# relation_string.tcl -- Times the relation string form: parsing a large
# relation from text, regenerating its canonical string, and a nested
# Relation-valued attribute per tuple.
#
#   tclsh bench/relation_string.tcl ?tuples? (default 200000)
#
# With the build directory on TCLLIBPATH (or auto_path).

source [file join [file dirname [info script]] common.tcl]
package require kel
namespace import ::kel::*

set n [expr {$argc > 0 ? [lindex $argv 0] : 200000}]

# A flat relation with a shuffled key order, as text.
set body {}
for {set i 0} {$i < $n} {incr i} {
    set k [expr {($i * 7919) % $n}]
    lappend body [list Id $k Name "name $k" Score [expr {$k % 97}]]
}
set text [list {Id int Name string Score int} $body]
unset body

set r [timed "parse $n tuples" {
    set r [string range "x$text" 1 end]
    relation cardinality $r
    set r
}]
set again [timed "regenerate the canonical string" {
    string length [relation insert $r]
}]
puts "  string length $again"
timed "parse the canonical string back" {
    relation cardinality [string range "x[relation insert $r]" 1 end]
}

# One nested relation of 3 tuples per tuple.
set m [expr {$n / 10}]
set body {}
for {set i 0} {$i < $m} {incr i} {
    lappend body [list K $i Parts [list [list P 1] [list P 2] [list P [expr {$i + 3}]]]]
}
set text [list {K int Parts {Relation {P int}}} $body]
unset body
set nested [timed "parse $m tuples with nested relations" {
    set nested [string range "x$text" 1 end]
    relation cardinality $nested
    set nested
}]
timed "regenerate the nested string" {
    string length [relation insert $nested]
}

# insert-profile.tcl -- A fixed insert workload to run under callgrind:
# n relvar inserts of {id int name string grp int val double} rows (ids
# shuffled, values as the rows of compare.tcl) into a relvar with the
# identifier {id}, in one relvar eval (mode txn), each autocommitted (mode
# auto), or none (mode none: only the rows are made, the baseline to
# subtract).
#
#   TCLLIBPATH=build-release valgrind --tool=callgrind tclsh bench/insert-profile.tcl txn 20000
package require kel
namespace import ::kel::relvar ::kel::relation
lassign $argv mode n
set rows {}
for {set k 0} {$k < $n} {incr k} {
    set id [expr {($k * 7919) % $n}]
    lappend rows [list id $id name n$id grp [expr {$id % 1000}] val [expr {(($id * 7) % 1000) / 4.0}]]
}
relvar create ::R {id int name string grp int val double} id
switch $mode {
    txn { relvar eval {foreach row $rows {relvar insert ::R $row}} }
    auto { foreach row $rows {relvar insert ::R $row} }
    none {}
}
if {$mode ne "none" && [relation cardinality $::R] != $n} { error "lost inserts" }

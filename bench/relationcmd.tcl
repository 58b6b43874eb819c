# relationcmd.tcl -- Times the ::kel::relation subcommands whose work is
# done in the command layer itself: rank (a sort, n log n), wrap, tag,
# summarize and summarizeby (one hash match, then one pass over the
# groups), and the per-tuple script subcommands extend, restrict and
# foreach. Run it with two sizes to see each grow linearly (rank and tag
# as n log n), never as n * n.
#
#   tclsh bench/relationcmd.tcl ?tuples? (default 100000)
#
# With the build directory on TCLLIBPATH (or auto_path).

source [file join [file dirname [info script]] common.tcl]
package require kel
namespace import ::kel::relation ::kel::tuple

set n [expr {$argc > 0 ? [lindex $argv 0] : 100000}]

# Keys in shuffled order; G has 1000 groups, S 100 distinct scores.
set rows {}
for {set i 0} {$i < $n} {incr i} {
    lappend rows [list [expr {($i * 7919) % $n}] "name $i" [expr {$i % 1000}] [expr {($i * 31) % 100}]]
}
set r [timed "build $n tuples" {relation table {K int N string G int S int} {*}$rows}]
unset rows

timed "rank -descending S" {relation cardinality [relation rank $r -descending S R]}
timed "tag -ascending K" {relation cardinality [relation tag $r T -ascending K]}
timed "tag -within G" {relation cardinality [relation tag $r T -within G]}
timed "wrap N S" {relation cardinality [relation wrap $r W N S]}
timed "summarizeby G (1000 groups)" {
    relation cardinality [relation summarizeby $r G s C int {[relation cardinality $s]}]
}
set per [relation project $r G]
timed "summarize over [relation cardinality $per] per tuples" {
    relation cardinality [relation summarize $r $per s C int {[relation cardinality $s]}]
}
timed "extend by an expression" {relation cardinality [relation extend $r t D int {[tuple extract $t S] * 2}]}
timed "restrict by an expression" {relation cardinality [relation restrict $r t {[tuple extract $t S] < 50}]}
timed "foreach sorted by K" {
    set count 0
    relation foreach t $r -ascending K {incr count}
    set count
}

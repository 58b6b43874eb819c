# relvar_bracket.tcl -- The cost of one modifying subcommand's bracket
# (implicit transaction, first change logged for undo, constraint check,
# commit) at 1,000 and at 100,000 tuples. Each round inserts one tuple and
# deletes it again (the last position: no tuple moves), so everything but
# the bracket is constant; the two columns should be about equal.
#
#   tclsh bench/relvar_bracket.tcl ?buildDir?

lappend auto_path [expr {[llength $argv] ? [lindex $argv 0] : [file join [file dirname [info script]] .. build]}]
package require kel

proc bracketCost {n rounds} {
    ::kel::relvar create ::B {id int name string} id
    set tuples {}
    for {set i 0} {$i < $n} {incr i} {
        lappend tuples [list id $i name n$i]
    }
    ::kel::relvar insert ::B {*}$tuples
    # A procedural constraint makes each end of transaction evaluate one.
    ::kel::relvar procedural ::Bcheck ::B {expr {1}}
    set start [clock microseconds]
    for {set r 0} {$r < $rounds} {incr r} {
        ::kel::relvar insert ::B {id -1 name extra}
        ::kel::relvar deleteone ::B id -1
        ::kel::relvar updateone ::B t {id 0} {::kel::tuple update $t name r$r}
    }
    set elapsed [expr {[clock microseconds] - $start}]
    ::kel::relvar constraint delete ::Bcheck
    ::kel::relvar unset ::B
    return [expr {$elapsed / (3.0 * $rounds)}]
}

set rounds 20000
set small [bracketCost 1000 $rounds]
set large [bracketCost 100000 $rounds]
puts [format "one changing subcommand at   1,000 tuples: %6.2f us" $small]
puts [format "one changing subcommand at 100,000 tuples: %6.2f us" $large]
puts [format "ratio: %.2f (independent of cardinality: about 1)" [expr {$large / $small}]]

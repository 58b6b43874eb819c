# relvar_delete.tcl -- `relvar delete` of half of a keyed relvar, at 10,000
# and at 100,000 tuples. Deleting must not re-index the rest of the relvar
# per deleted tuple: the time should grow about linearly with the size
# (ratio near 10), where re-indexing per tuple would make it ~100.
#
#   tclsh bench/relvar_delete.tcl ?buildDir?

lappend auto_path [expr {[llength $argv] ? [lindex $argv 0] : [file join [file dirname [info script]] .. build]}]
package require kel

proc deleteHalf {name n} {
    ::kel::relvar create $name {id int name string} id
    set tuples {}
    for {set i 0} {$i < $n} {incr i} {
        lappend tuples [list id $i name n$i]
    }
    ::kel::relvar insert $name {*}$tuples
    set start [clock microseconds]
    set deleted [::kel::relvar delete $name t {[::kel::tuple extract $t id] % 2 == 0}]
    set elapsed [expr {[clock microseconds] - $start}]
    if {$deleted != $n / 2 || [::kel::relation cardinality [set $name]] != $n - $n / 2} {
        error "deleted $deleted of $n"
    }
    ::kel::relvar unset $name
    return $elapsed
}

set small [deleteHalf ::R1 10000]
set large [deleteHalf ::R2 100000]
puts [format "delete half of 10,000:  %8.3f s" [expr {$small / 1e6}]]
puts [format "delete half of 100,000: %8.3f s" [expr {$large / 1e6}]]
puts [format "ratio: %.1f (linear: about 10)" [expr {double($large) / $small}]]

# relvar_insert.tcl -- 100,000 single-tuple inserts into a keyed relvar,
# each in its own implicit transaction. The time per insert must not grow
# with the relvar's cardinality: the time for 100,000 should be about ten
# times the time for 10,000, not a hundred times.
#
#   tclsh bench/relvar_insert.tcl ?buildDir?

lappend auto_path [expr {[llength $argv] ? [lindex $argv 0] : [file join [file dirname [info script]] .. build]}]
package require kel

proc fill {name n} {
    ::kel::relvar create $name {id int name string} id
    set start [clock microseconds]
    for {set i 0} {$i < $n} {incr i} {
        ::kel::relvar insert $name [list id $i name n$i]
    }
    set elapsed [expr {[clock microseconds] - $start}]
    ::kel::relvar unset $name
    return $elapsed
}

set small [fill ::R1 10000]
set large [fill ::R2 100000]
puts [format "10,000 inserts:  %8.3f s (%6.2f us each)" [expr {$small / 1e6}] [expr {$small / 1e4}]]
puts [format "100,000 inserts: %8.3f s (%6.2f us each)" [expr {$large / 1e6}] [expr {$large / 1e5}]]
puts [format "ratio 100,000 / 10,000: %.1f (linear: about 10)" [expr {double($large) / $small}]]

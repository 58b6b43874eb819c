# tuple.tcl -- Cost of the tuple operations as the degree grows: parsing a
# tuple from its string, writing the string (two passes into one block),
# equality with the attributes in reverse order, and project/update. Every
# figure should grow linearly with the degree (flat ns per attribute).
#
#   TCLLIBPATH=build tclsh bench/tuple.tcl ?maxDegree?

package require kel
namespace import ::kel::tuple

set maxDegree [expr {$argc > 0 ? [lindex $argv 0] : 512}]

# Microseconds per run of script, over enough runs to last about 0.2 s.
proc perRun {script} {
    set runs 1
    while 1 {
        set t [lindex [uplevel 1 [list time $script $runs]] 0]
        if {$t * $runs > 200000 || $runs > 1000000} {return $t}
        set runs [expr {$runs * 4}]
    }
}

puts "ns per attribute:"
puts [format "%-7s %12s %12s %12s %12s" degree parse string equal update]
for {set n 8} {$n <= $maxDegree} {set n [expr {$n * 4}]} {
    set heading {}
    set values {}
    for {set i 0} {$i < $n} {incr i} {
        lappend heading a$i [expr {$i % 2 ? "int" : "string"}]
        lappend values a$i [expr {$i % 2 ? $i : "v $i"}]
    }
    set text [list $heading $values]
    set t [tuple create $heading $values]
    set reversed {}
    foreach {name type} [lreverse $heading] {lappend reversed $type $name}
    set r [tuple create $reversed $values]
    # Parsing needs a new object each run; the cost of making it is taken off.
    set parse [expr {[perRun {tuple degree [string range "x$text" 1 end]}] -
                     [perRun {string length [string range "x$text" 1 end]}]}]
    set str [perRun {string length [tuple update $t]}]
    set eq [perRun {tuple equal $t $r}]
    set upd [perRun {tuple update $t a1 7 a0 x}]
    puts [format "%-7d %12.1f %12.1f %12.1f %12.1f" $n \
        [expr {$parse * 1000.0 / $n}] [expr {$str * 1000.0 / $n}] \
        [expr {$eq * 1000.0 / $n}] [expr {$upd * 1000.0 / $n}]]
}

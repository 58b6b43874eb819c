# relvar_constraint.tcl -- Cost of evaluating referential constraints as the
# relvars grow: an association, a partition and a complete correlation are
# created (which evaluates them once) and then evaluated again by a one-tuple
# change. Evaluation is one identifier-index probe per referring tuple and a
# counting pass per side, so the time per tuple should stay flat from 10,000
# to 100,000 tuples (the two totals about ten times apart).
#
#   tclsh bench/relvar_constraint.tcl ?builddir?

source [file join [file dirname [info script]] common.tcl]
benchLoad 0
namespace import ::kel::relvar ::kel::relation

proc clean {} {
    foreach c [relvar constraint names] {relvar constraint delete $c}
    foreach r [relvar names] {relvar unset $r}
}

proc ms {script} {
    set t [clock microseconds]
    uplevel 1 $script
    return [expr {([clock microseconds] - $t) / 1000.0}]
}

proc run {n} {
    set keys [shuffled $n 7]
    relvar create Owner {Name string} Name
    relvar create Dog {Name string Owner string} Name
    relvar create Circle {Id int} Id
    relvar create Square {Id int} Id
    relvar create Shape {Id int} Id
    set half [expr {$n / 2}]
    relvar eval {
        foreach k $keys {
            relvar insert Owner [list Name o$k]
            relvar insert Shape [list Id $k]
        }
        set i 0
        foreach k $keys {
            relvar insert Dog [list Name d$i Owner o$k]
            relvar insert [expr {$k < $half ? "Circle" : "Square"}] [list Id $k]
            incr i
        }
    }
    set out {}
    lappend out [ms {relvar association A Dog Owner 1 Owner Name 1}]
    lappend out [ms {relvar eval {relvar insert Owner {Name extra}; relvar insert Dog {Name extra Owner extra}}}]
    relvar constraint delete A
    lappend out [ms {relvar partition P Shape Id Circle Id Square Id}]
    relvar constraint delete P

    # A complete correlation over m x m pairings, about n tuples in all.
    set m [expr {int(sqrt($n))}]
    relvar create X {x int} x
    relvar create Y {y int} y
    relvar create XY {x int y int} {x y}
    relvar eval {
        for {set i 0} {$i < $m} {incr i} {
            relvar insert X [list x $i]
            relvar insert Y [list y $i]
        }
        foreach i [shuffled $m 3] {
            for {set j 0} {$j < $m} {incr j} {relvar insert XY [list x $i y $j]}
        }
    }
    lappend out [ms {relvar correlation -complete K XY x * X x y * Y y}]
    clean
    return $out
}

puts [format "%8s %14s %14s %14s %14s" N "assoc (ms)" "change (ms)" "partition" "correlation"]
foreach n {10000 100000} {
    puts [format "%8d %14.1f %14.1f %14.1f %14.1f" $n {*}[run $n]]
}

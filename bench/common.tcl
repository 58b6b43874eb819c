# common.tcl -- Procedures the benchmarks share; each bench sources it.
#
#   source [file join [file dirname [info script]] common.tcl]

# Loads kel: from the build directory given as argument argIndex when there
# is one, else from TCLLIBPATH, else from ../build beside this folder.
proc benchLoad {argIndex} {
    global argv auto_path
    if {[llength $argv] > $argIndex} {
        set dir [lindex $argv $argIndex]
    } elseif {![info exists ::env(TCLLIBPATH)]} {
        set dir [file join [file dirname [info script]] .. build]
    }
    if {[info exists dir]} {
        set auto_path [linsert $auto_path 0 [file normalize $dir]]
    }
    package require kel
}

# A shuffled permutation of 0 .. n-1 (Fisher-Yates with a fixed seed), so
# that nothing benefits from input order.
proc shuffled {n seed} {
    expr {srand($seed)}
    set keys {}
    for {set i 0} {$i < $n} {incr i} {lappend keys $i}
    for {set i [expr {$n - 1}]} {$i > 0} {incr i -1} {
        set j [expr {int(rand() * ($i + 1))}]
        set t [lindex $keys $i]
        lset keys $i [lindex $keys $j]
        lset keys $j $t
    }
    return $keys
}

# Milliseconds that script takes once, run in the caller's frame.
proc ms {script} {
    set t [lindex [time {uplevel 1 $script}] 0]
    return [format %.1f [expr {$t / 1000.0}]]
}

# Runs script in the caller's frame, prints its time under label and
# returns its result.
proc timed {label script} {
    set t0 [clock microseconds]
    set result [uplevel 1 $script]
    set ms [expr {([clock microseconds] - $t0) / 1000.0}]
    puts [format "%-44s %10.1f ms" $label $ms]
    return $result
}

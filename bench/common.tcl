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

# Loads kel from the build directory dir (put first on auto_path); with an
# empty dir, from wherever auto_path and TCLLIBPATH already lead.
proc benchLoadFrom {dir} {
    global auto_path
    if {$dir ne ""} {
        set auto_path [linsert $auto_path 0 [file normalize $dir]]
    }
    package require kel
}

# A lambda that runs script as a procedure body with the variables of the
# frame level levels above its caller linked in by upvar, timing it: it
# returns {microseconds result}. A script run by uplevel or time is compiled
# without a procedure's local variable slots, which makes every variable it
# reads or writes a name lookup (about five times slower here on a loop
# that only adds); a procedure body is what a program's loop is.
# Variables the script creates stay its own; iterations > 1 runs it that
# many times in a for loop and keeps no result (a result kept from one
# call to the next would make a body that changes a value copy it).
proc timedLambda {level script {iterations 1}} {
    set links {}
    foreach name [uplevel [expr {$level + 1}] {info vars}] {
        lappend links $name $name
    }
    set upvar [expr {$links eq {} ? {} : "upvar [expr {$level + 1}] $links"}]
    if {$iterations == 1} {
        set run "set __r \[try [list $script]\]"
    } else {
        set run "for {set __i 0} {\$__i < $iterations} {incr __i} [list $script]
        set __r {}"
    }
    return [list {} "$upvar
        set __t0 \[clock microseconds\]
        $run
        list \[expr {\[clock microseconds\] - \$__t0}\] \$__r"]
}

# The best of reps runs, in milliseconds, of body in the caller's frame,
# compiled as a procedure body (timedLambda). Before each run the caller's
# setup script runs (untimed); after each run the body's result is in the
# caller's variable "result" and the caller's check expression must be
# true, or the run is an error that names what it timed: a fast but wrong
# result never gets a figure. Runs stop early when the caller's variable
# "capped" is true after one.
proc bestOf {reps what setup body check} {
    set best {}
    for {set rep 0} {$rep < $reps} {incr rep} {
        uplevel 1 $setup
        lassign [apply [timedLambda 1 $body]] t r
        uplevel 1 [list set result $r]
        unset r
        if {![uplevel 1 [list expr $check]]} {
            error "$what: wrong result (check failed: $check)"
        }
        if {$best eq {} || $t < $best} {
            set best $t
        }
        # A body that stopped at a time limit sets the caller's "capped":
        # its time is a bound, and running it again only takes as long.
        if {[uplevel 1 {info exists capped}] && [uplevel 1 {set capped}]} {
            break
        }
    }
    return [expr {$best / 1000.0}]
}

# Microseconds a call of body (run in the caller's frame, compiled as a
# procedure body), the best of reps rounds of enough iterations to take
# about 100 ms each; returns {microseconds iterations}.
proc usPerCall {reps body} {
    set probe [lindex [apply [timedLambda 1 $body 10]] 0]
    set iterations [expr {max(10, int(100000.0 / max($probe / 10.0, 0.01)))}]
    set lambda [timedLambda 1 $body $iterations]
    set best {}
    for {set rep 0} {$rep < $reps} {incr rep} {
        set t [expr {double([lindex [apply $lambda] 0]) / $iterations}]
        if {$best eq {} || $t < $best} {
            set best $t
        }
    }
    return [list $best $iterations]
}

# The process's resident set size in kB, from /proc/self/status.
proc rssKB {} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    if {![regexp {VmRSS:\s+(\d+)} $text -> kb]} {
        error "no VmRSS in /proc/self/status"
    }
    return $kb
}
